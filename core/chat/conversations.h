#pragma once
// The chat conversations: the records (Conversation, Message, MessageAttachment, ImageRef,
// GenStats), their one JSON form, and the ConversationStore that mirrors every conversation in
// "conversations.json".
//
// JSON: every record has `read` (the strict reader: object or list form, a declared key twice is
// an error, null only where a field is optional-nullable, whole numbers in range) and `write`
// (declaration order, optional members left out). The pretty writer gives the file, the compact
// writer the command replies and events. Timestamps read any RFC 3339 offset and are written in
// UTC with 0, 3, 6 or 9 fraction digits.
//
// The store is a plain value; AppState keeps it behind one lock of its own and every caller holds
// that lock around upsert_conversation and save_conversations. load_conversations never fails: a
// missing or damaged file gives an empty store, and a damaged file is moved aside to
// "conversations.json.bad" before the first save overwrites it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/files.h"
#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/platform/time.h"

namespace zovodevado::chat {

// An instant in UTC with nanoseconds. Read from RFC 3339 text with any offset; written in UTC
// with "Z" and 0, 3, 6 or 9 fraction digits (the fewest that keep the value).
using Timestamp = platform::UtcTime;
std::string format_timestamp(Timestamp t);
std::optional<Timestamp> parse_timestamp(std::string_view text);

enum class MessageRole : std::uint8_t { User, Assistant };
enum class ConversationCategory : std::uint8_t { Personal, Work, Creative, Research };

std::string_view role_name(MessageRole r);
std::string_view category_name(ConversationCategory c);
// The category text rule: trimmed, ASCII lower-cased; "work", "creative", "research" select that
// category, every other text is personal.
ConversationCategory parse_category(std::string_view text);

struct ImageRef {
  std::string file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string prompt;
  std::int64_t seed = 0;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

struct GenStats {
  double time_to_first_token = 0;
  double tokens_per_second = 0;
  std::uint32_t token_count = 0;
  bool is_estimate = false;
  friend bool operator==(const GenStats&, const GenStats&) = default;
};

struct MessageAttachment {
  std::string name;
  std::string text;
  std::optional<std::string> photo;  // stored photo file name; none for files that are not pictures
  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct Message {
  std::string id;
  MessageRole role = MessageRole::User;
  std::string content;
  Timestamp created_at;
  std::optional<std::string> model_display_name;
  bool failed = false;
  std::vector<ImageRef> images;
  bool image_setup = false;
  std::optional<GenStats> stats;
  std::optional<std::string> served_by;
  std::vector<MessageAttachment> attachments;
  bool imported = false;

  // A fresh message: random version 4 UUID id, created now, nothing else set.
  static Message create(MessageRole role, std::string content);
  friend bool operator==(const Message&, const Message&) = default;
};

struct Conversation {
  std::string id;
  std::string title;
  ConversationCategory category = ConversationCategory::Personal;
  bool is_pinned = false;
  Timestamp updated_at;
  std::vector<Message> messages;

  // A fresh conversation: random version 4 UUID id, "New conversation", personal, updated now.
  static Conversation create();
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

inline constexpr std::string_view NEW_CONVERSATION_TITLE = "New conversation";

// The timestamp member reads and writes (std::chrono types are not found by the record
// helpers' argument-dependent lookup, so records call these directly).
json::Status read_timestamp(json::Reader& r, Timestamp& t);
void write_timestamp(json::Writer& w, std::string_view key, const Timestamp& t);

json::Status read(json::Reader& r, MessageRole& v);
json::Status read(json::Reader& r, ConversationCategory& v);
json::Status read(json::Reader& r, ImageRef& v);
json::Status read(json::Reader& r, GenStats& v);
json::Status read(json::Reader& r, MessageAttachment& v);
json::Status read(json::Reader& r, Message& v);
json::Status read(json::Reader& r, Conversation& v);

void write(json::Writer& w, MessageRole v);
void write(json::Writer& w, ConversationCategory v);
void write(json::Writer& w, const ImageRef& v);
void write(json::Writer& w, const GenStats& v);
void write(json::Writer& w, const MessageAttachment& v);
void write(json::Writer& w, const Message& v);
void write(json::Writer& w, const Conversation& v);

// The whole file: a JSON array of conversations, then only white space.
json::Read<std::vector<Conversation>> parse_conversations(std::string_view text);
// The pretty file form (no line feed after the closing bracket).
std::string conversations_file_text(const std::vector<Conversation>& conversations);
void append_conversations_file_text(std::string& out,
                                    const std::vector<Conversation>& conversations);

struct ConversationStore {
  std::filesystem::path path;
  std::vector<Conversation> conversations;
  // Set by load_conversations when the file existed but could not be used; the next save moves
  // it aside first.
  bool keep_aside_before_save = false;
  // The writer's buffer of save_conversations, kept between saves (emptied, capacity kept). The
  // text goes to the file in pieces of a few hundred KiB, so this stays far smaller than the file.
  std::string save_buffer;
};

ConversationStore load_conversations(const std::filesystem::path& path);
// Replaces the conversation with the same id (first match, same place) or appends it.
void upsert_conversation(ConversationStore& store, Conversation conversation);
// Writes the whole list through the atomic writer ("conversations.json.tmp" beside the file),
// streaming the text into the temporary file as it is made; the file is renamed into place only
// once all of it is written and synced.
[[nodiscard]] base::IoStatus save_conversations(ConversationStore& store);
// The title of a conversation from the user's first message.
std::string conversation_title(std::string_view text);

// Looks a conversation up by id (first match); null when absent.
Conversation* find_conversation(ConversationStore& store, std::string_view id);

}  // namespace zovodevado::chat
