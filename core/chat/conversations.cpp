/*
 * Defines the conversation records' JSON reading and writing and the store that keeps them in one
 * file. Readers go through json::read_record with a field table whose positions match the
 * callback's case numbers, and writers emit the same keys in the same order. The file text is
 * produced in pieces handed to a sink, so saving streams into the atomic writer without building
 * the whole file. The store's keep_aside_before_save flag is set by load_conversations and
 * consumed by the first save, and save_buffer lends its capacity to each save's writer.
 */
#include "core/chat/conversations.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/chat/chat_text.h"
#include "core/platform/ids.h"

namespace zovodevado::chat {

std::string format_timestamp(Timestamp t) {
  return platform::format_rfc3339_z(t);
}
std::optional<Timestamp> parse_timestamp(std::string_view text) {
  return platform::parse_rfc3339(text);
}

// ---------------------------------------------------------------------------------------------
// Enumerations and fresh records

std::string_view role_name(MessageRole r) {
  // Any role other than User is written as "assistant".
  return r == MessageRole::User ? "user" : "assistant";
}

std::string_view category_name(ConversationCategory c) {
  switch (c) {
    case ConversationCategory::Work:
      return "work";
    case ConversationCategory::Creative:
      return "creative";
    case ConversationCategory::Research:
      return "research";
    case ConversationCategory::Personal:
      // Personal breaks out of the switch, so it and any value outside the enumeration both give
      // "personal".
      break;
  }
  return "personal";
}

ConversationCategory parse_category(std::string_view text) {
  // For example "  Work " becomes "work" and selects Work, while "works" or an empty text gives
  // Personal.
  std::string word = ascii_lower(trim_white(text));
  if (word == "work") return ConversationCategory::Work;
  if (word == "creative") return ConversationCategory::Creative;
  if (word == "research") return ConversationCategory::Research;
  return ConversationCategory::Personal;
}

Message Message::create(MessageRole role, std::string content) {
  Message m;
  m.id = platform::uuid_v4();
  m.role = role;
  m.content = std::move(content);
  m.created_at = platform::utc_now();
  return m;
}

Conversation Conversation::create() {
  Conversation c;
  c.id = platform::uuid_v4();
  c.title = std::string(NEW_CONVERSATION_TITLE);
  c.updated_at = platform::utc_now();
  return c;
}

// ---------------------------------------------------------------------------------------------
// Reading

json::Status read_timestamp(json::Reader& r, Timestamp& t) {
  std::string text;
  ZV_CHECK(r.read_string(text));
  auto parsed = parse_timestamp(text);
  // A string that is not RFC 3339 becomes an error from the reader at its current position, which
  // fails the whole record.
  if (!parsed) return unexpected(r.error("invalid RFC 3339 timestamp"));
  t = *parsed;
  return {};
}

json::Status read(json::Reader& r, MessageRole& v) {
  static constexpr std::array<std::string_view, 2> names = {"user", "assistant"};
  ZV_TRY(std::size_t i, r.read_variant(names));
  // Index 0 and 1 follow the order of `names`, so the two must change together.
  v = i == 0 ? MessageRole::User : MessageRole::Assistant;
  return {};
}

json::Status read(json::Reader& r, ConversationCategory& v) {
  // Any value is accepted: texts go through the category rule, everything else is personal.
  ZV_TRY(json::Kind kind, r.peek());
  if (kind == json::Kind::String) {
    std::string text;
    ZV_CHECK(r.read_string(text));
    v = parse_category(text);
    return {};
  }
  // Numbers, null, arrays and objects are skipped whole so the reader ends past the value, and the
  // category becomes personal instead of failing the record.
  ZV_CHECK(r.skip());
  v = ConversationCategory::Personal;
  return {};
}

json::Status read(json::Reader& r, ImageRef& v) {
  // The callback's index is the position in this table, and the default case takes the last field,
  // so a new field needs both a table entry and a case.
  static constexpr json::Field fields[] = {{"file"}, {"width"}, {"height"}, {"prompt"}, {"seed"}};
  return json::read_record(r, "ImageRef", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.file);
      case 1:
        return json::read_into(r, v.width);
      case 2:
        return json::read_into(r, v.height);
      case 3:
        return json::read_into(r, v.prompt);
      default:
        return json::read_into(r, v.seed);
    }
  });
}

json::Status read(json::Reader& r, GenStats& v) {
  static constexpr json::Field fields[] = {
      {"timeToFirstToken"}, {"tokensPerSecond"}, {"tokenCount"}, {"isEstimate"}};
  return json::read_record(r, "GenStats", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.time_to_first_token);
      case 1:
        return json::read_into(r, v.tokens_per_second);
      case 2:
        return json::read_into(r, v.token_count);
      default:
        return json::read_into(r, v.is_estimate);
    }
  });
}

json::Status read(json::Reader& r, MessageAttachment& v) {
  // Only photo is marked json::Default, the member the writer leaves out when it is empty.
  static constexpr json::Field fields[] = {{"name"}, {"text"}, {"photo", json::Default}};
  return json::read_record(r, "MessageAttachment", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.name);
      case 1:
        return json::read_into(r, v.text);
      default:
        return json::read_into(r, v.photo);
    }
  });
}

json::Status read(json::Reader& r, Message& v) {
  static constexpr json::Field fields[] = {
      {"id"},
      {"role"},
      {"content"},
      {"createdAt"},
      {"modelDisplayName", json::Default},
      {"failed", json::Default},
      {"images", json::Default},
      {"imageSetup", json::Default},
      {"stats", json::Default},
      {"servedBy", json::Default},
      {"attachments", json::Default},
      {"imported", json::Default},
  };
  // Role and createdAt go through this file's own readers; the role's read is called directly and
  // the timestamp's needs its own helper, as the header explains.
  return json::read_record(r, "Message", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.id);
      case 1:
        return read(r, v.role);
      case 2:
        return json::read_into(r, v.content);
      case 3:
        return read_timestamp(r, v.created_at);
      case 4:
        return json::read_into(r, v.model_display_name);
      case 5:
        return json::read_into(r, v.failed);
      case 6:
        return json::read_into(r, v.images);
      case 7:
        return json::read_into(r, v.image_setup);
      case 8:
        return json::read_into(r, v.stats);
      case 9:
        return json::read_into(r, v.served_by);
      case 10:
        return json::read_into(r, v.attachments);
      default:
        return json::read_into(r, v.imported);
    }
  });
}

json::Status read(json::Reader& r, Conversation& v) {
  static constexpr json::Field fields[] = {
      {"id"},        {"title"},    {"category", json::Default}, {"isPinned", json::Default},
      {"updatedAt"}, {"messages"},
  };
  return json::read_record(r, "Conversation", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.id);
      case 1:
        return json::read_into(r, v.title);
      case 2:
        // The category uses the tolerant reader above, so a wrong value never rejects a
        // conversation.
        return read(r, v.category);
      case 3:
        return json::read_into(r, v.is_pinned);
      case 4:
        return read_timestamp(r, v.updated_at);
      default:
        return json::read_into(r, v.messages);
    }
  });
}

json::Read<std::vector<Conversation>> parse_conversations(std::string_view text) {
  return json::parse_record<std::vector<Conversation>>(text);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// format_timestamp into a buffer on the stack: a save writes one timestamp per message, and the
// text is longer than a std::string holds without a heap allocation. Answers the length.
std::size_t format_timestamp_into(std::array<char, 32>& buf, Timestamp t) {
  using namespace std::chrono;
  // floor<days> rounds toward the earlier midnight, so in_day is never negative. in_day counts
  // nanoseconds since midnight; for 12:34:56.5 it is 45296500000000, giving secs 45296 (hours 12,
  // minutes 34, seconds 56) and ns 500000000.
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const std::int64_t in_day = (t - day_point).count();
  const std::int64_t secs = in_day / 1'000'000'000;
  const std::int64_t ns = in_day % 1'000'000'000;
  char* d = buf.data();
  // Writes exactly `width` decimal digits right to left, zero-padded on the left, and advances d.
  auto put = [&d](std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      d[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    d += width;
  };
  put(static_cast<int>(ymd.year()), 4);
  *d++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *d++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *d++ = 'T';
  put(secs / 3600, 2);
  *d++ = ':';
  put(secs / 60 % 60, 2);
  *d++ = ':';
  put(secs % 60, 2);
  // The fewest of 0, 3, 6 or 9 fraction digits that keep the value.
  if (ns != 0) {
    *d++ = '.';
    // 500000000 is a whole number of milliseconds, so it is written as ".500"; 500001000 gives six
    // digits and 500000001 nine.
    if (ns % 1'000'000 == 0) {
      put(ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      put(ns / 1'000, 6);
    } else {
      put(ns, 9);
    }
  }
  *d++ = 'Z';
  // The longest form with a four-digit year is 30 characters, within the 32-byte buffer.
  return static_cast<std::size_t>(d - buf.data());
}

}  // namespace

void write_timestamp(json::Writer& w, std::string_view key, const Timestamp& t) {
  // Left uninitialised; only the first n bytes written by format_timestamp_into are used.
  std::array<char, 32> buf;
  const std::size_t n = format_timestamp_into(buf, t);
  w.key(key).string(std::string_view(buf.data(), n));
}
void write(json::Writer& w, MessageRole v) {
  w.string(role_name(v));
}
void write(json::Writer& w, ConversationCategory v) {
  w.string(category_name(v));
}

void write(json::Writer& w, const ImageRef& v) {
  w.begin_object()
      .member("file", v.file)
      .member("width", v.width)
      .member("height", v.height)
      .member("prompt", v.prompt)
      .member("seed", v.seed)
      .end_object();
}

void write(json::Writer& w, const GenStats& v) {
  w.begin_object()
      .member("timeToFirstToken", v.time_to_first_token)
      .member("tokensPerSecond", v.tokens_per_second)
      .member("tokenCount", v.token_count)
      .member("isEstimate", v.is_estimate)
      .end_object();
}

void write(json::Writer& w, const MessageAttachment& v) {
  // The photo member is written only when it holds a value.
  w.begin_object().member("name", v.name).member("text", v.text).member_if("photo", v.photo);
  w.end_object();
}

void write(json::Writer& w, const Message& v) {
  w.begin_object().member("id", v.id).member("role", v.role).member("content", v.content);
  write_timestamp(w, "createdAt", v.created_at);
  // failed is written even when false, unlike images, imageSetup, attachments and imported below,
  // which are left out when empty or false.
  w.member_if("modelDisplayName", v.model_display_name).member("failed", v.failed);
  if (!v.images.empty()) w.member("images", v.images);
  if (v.image_setup) w.member("imageSetup", true);
  w.member_if("stats", v.stats).member_if("servedBy", v.served_by);
  if (!v.attachments.empty()) w.member("attachments", v.attachments);
  if (v.imported) w.member("imported", true);
  w.end_object();
}

void write(json::Writer& w, const Conversation& v) {
  w.begin_object()
      .member("id", v.id)
      .member("title", v.title)
      .member("category", v.category)
      .member("isPinned", v.is_pinned);
  write_timestamp(w, "updatedAt", v.updated_at);
  w.member("messages", v.messages).end_object();
}

namespace {

// The file text goes out in pieces of about this size (plus at most one conversation), so the
// writer's buffer stays small and warm instead of growing to the size of the file.
constexpr std::size_t FILE_PIECE = 256 * 1024;

// Writes the pretty file text with `w`, handing the writer to `hand_on` whenever it holds a
// piece (which takes the text out of it); stops at the first piece that `hand_on` refuses and
// answers its error.
template <class HandOn>
base::IoStatus write_file_text(json::Writer& w, const std::vector<Conversation>& conversations,
                               HandOn&& hand_on) {
  w.begin_array();
  for (const auto& c : conversations) {
    write(w, c);
    // The size is checked only after a whole conversation, so a piece can exceed FILE_PIECE by up
    // to one conversation. hand_on empties the writer, so the next piece starts from zero.
    if (w.str().size() >= FILE_PIECE) {
      // On a refused piece the array is left unclosed; the caller's atomic write discards the
      // partial file.
      if (base::IoStatus st = hand_on(w); !st) return st;
    }
  }
  w.end_array();
  // The closing bracket and whatever remains go out in a final piece, which is handed on even when
  // it holds only the bracket.
  return hand_on(w);
}

}  // namespace

void append_conversations_file_text(std::string& out,
                                    const std::vector<Conversation>& conversations) {
  json::Writer w(json::Style::Pretty);
  (void)write_file_text(w, conversations, [&out](json::Writer& full) -> base::IoStatus {
    full.append_to(out);
    return {};
  });
}

std::string conversations_file_text(const std::vector<Conversation>& conversations) {
  std::string out;
  append_conversations_file_text(out, conversations);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The store

ConversationStore load_conversations(const std::filesystem::path& path) {
  ConversationStore store;
  store.path = path;
  auto bytes = base::read_whole_file(path);
  if (!bytes) {
    // A missing file is the normal first start; anything else may still hold the user's data.
    store.keep_aside_before_save =
        bytes.error() != std::make_error_code(std::errc::no_such_file_or_directory);
    return store;
  }
  auto parsed = parse_conversations(*bytes);
  if (!parsed) {
    // Text that does not parse as the conversations array is treated the same way.
    store.keep_aside_before_save = true;
    return store;
  }
  store.conversations = std::move(*parsed);
  return store;
}

void upsert_conversation(ConversationStore& store, Conversation conversation) {
  // Linear search by id; only the first match is replaced, in its place, so the order of the list
  // is kept.
  for (auto& c : store.conversations) {
    if (c.id == conversation.id) {
      c = std::move(conversation);
      return;
    }
  }
  store.conversations.push_back(std::move(conversation));
}

base::IoStatus save_conversations(ConversationStore& store) {
  if (store.keep_aside_before_save) {
    base::keep_aside(store.path);
    // The flag is cleared at once, so only the first save after a failed load moves the file
    // aside.
    store.keep_aside_before_save = false;
  }
  // The text goes from the writer's buffer into the temporary file piece by piece, written by
  // the sink's helper thread while the next piece is made: the whole file is never held in
  // memory, and the disk starts writing while the rest is still being made. Serialising cannot
  // fail, so only the file's own errors end the save.
  json::Writer w(json::Style::Pretty, std::move(store.save_buffer));
  std::string spare;
  auto written = base::write_file_atomic_streamed(store.path, [&](base::FileSink& sink) {
    return write_file_text(w, store.conversations, [&](json::Writer& full) {
      // swap_text trades the finished piece into `spare` for write_behind, and the writer
      // continues in the storage `spare` held before.
      full.swap_text(spare);
      return sink.write_behind(spare);
    });
  });
  store.save_buffer = w.take();
  // Taking the text back and clearing it keeps the capacity for the next save.
  store.save_buffer.clear();
  return written;
}

Conversation* find_conversation(ConversationStore& store, std::string_view id) {
  for (auto& c : store.conversations) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::string conversation_title(std::string_view text) {
  constexpr std::size_t MAX_CHARS = 48;
  std::string_view line;
  bool found = false;
  std::size_t pos = 0;
  // Scans line by line for the first line that is not blank after trimming; `<=` lets a final line
  // without a line feed be checked, and pos becomes size + 1 after the last line, which ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = trim_white(text.substr(pos, end - pos));
    if (!candidate.empty()) {
      line = candidate;
      found = true;
      break;
    }
    pos = end + 1;
  }
  // An empty or all-blank text gives the default title.
  if (!found) return std::string(NEW_CONVERSATION_TITLE);
  if (char_count(line) <= MAX_CHARS) return std::string(line);
  // A line longer than 48 characters is cut at a character boundary to 48 and followed by an
  // ellipsis, 49 characters in all; "\n  Hello  \nmore" gives "Hello".
  std::string out(take_chars(line, MAX_CHARS));
  out += "\u2026";
  return out;
}

}  // namespace zovodevado::chat
