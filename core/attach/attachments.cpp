/*
 * Turns one file path into an attachment or a problem word, then keeps pending attachments and
 * builds the JSON sent to the page and to agents. A path is checked with stat, opened, and sniffed
 * from a single first read for a PDF signature. That result picks the size limit, and the rest is
 * read up to one byte past it. The file then goes to the PDF helper, the picture re-encoder or the
 * text reader. Pictures are flattened on white, fitted into 1280 pixels, and encoded down a
 * quality ladder, shrinking by quarters until the JPEG fits its budget; a 160-pixel thumbnail
 * follows.
 */
#include "core/attach/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/attach/pdf_tidy.h"
#include "core/attach/picture.h"
#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/platform/ids.h"
#include "core/platform/process.h"

namespace zovodevado::attach {

namespace {

// Tried in order and the first encoding within the budget wins; when none fits, the quality-40
// result is kept for the shrinking loop to judge.
constexpr int QUALITY_LADDER[] = {80, 65, 50, 40};
// A picture whose longest side is at or below this is never shrunk further (3 × 683 ≥ 2048).
constexpr int SMALLEST_SHRINK_SIDE = 683;

// Closes the descriptor on every return from the reading function, including the early problem
// returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `want` bytes with as many reads as needed; false on a read error.
bool read_upto(int fd, std::string& out, std::size_t want) {
  // Appends after the bytes already held (the sniffed first read); the string is grown first so
  // read writes into its own buffer, and the final resize trims to what arrived.
  const std::size_t start = out.size();
  out.resize(start + want);
  std::size_t got = 0;
  // Each turn reads at least one byte or ends; bounded by `want`.
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + start + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file before `want` bytes is not an error; the shorter content is kept.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return true;
}

// One JPEG ladder run: qualities 80, 65, 50, 40 until one fits. Nothing when an encoding failed.
std::optional<std::string> encode_ladder(const Picture& pic, std::size_t max_bytes) {
  std::optional<std::string> last;
  for (int q : QUALITY_LADDER) {
    last = pic.encode_jpeg(q);
    // One failed encoding abandons the ladder instead of trying a lower quality.
    if (!last) return std::nullopt;
    if (last->size() <= max_bytes) break;
  }
  return last;
}

std::optional<Picture> fit_into(const Picture& pic, int box, Resample filter) {
  // A picture already inside the box is returned as a copy with no resampling.
  if (pic.longest_side() <= box) return pic;
  const auto [w, h] = fit_within(pic.width(), pic.height(), box, box);
  return pic.resized(w, h, filter);
}

}  // namespace

std::string_view problem_word(AttachmentProblem p) {
  switch (p) {
    case AttachmentProblem::Unreadable:
      return "unreadable";
    case AttachmentProblem::TooLarge:
      return "too_large";
    case AttachmentProblem::Unsupported:
      return "unsupported";
    case AttachmentProblem::NoText:
      return "no_text";
    case AttachmentProblem::Photo:
      return "photo";
    case AttachmentProblem::Busy:
      return "busy";
  }
  // Reached only for a value outside the enumerators, which reads as "unreadable".
  return "unreadable";
}

std::string attachment_display_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // "." and ".." name no file; the empty result makes the caller refuse the path as unreadable.
  if (name.empty() || name == "." || name == "..") return {};
  return platform::lossy_utf8(name);
}

AttachResult sniff_and_read_attachment(const std::filesystem::path& path, bool pictures_allowed,
                                       const ReadOptions& options) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted; directories, devices and missing
  // paths are Unreadable.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return AttachmentProblem::Unreadable;
  std::string name = attachment_display_name(path);
  if (name.empty()) return AttachmentProblem::Unreadable;

  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return AttachmentProblem::Unreadable;
  // The first bytes come from a single read, as the signature check is defined on it.
  std::string bytes(8, '\0');
  ssize_t first;
  do {
    first = ::read(f.fd, bytes.data(), 8);
  } while (first < 0 && errno == EINTR);
  if (first < 0) return AttachmentProblem::Unreadable;
  // Holds just what the first read returned, possibly fewer than 8 bytes, and the signature check
  // sees exactly that.
  bytes.resize(static_cast<std::size_t>(first));

  const bool pdf = has_pdf_signature(bytes);
  const std::uint64_t limit = pdf ? MAX_PDF_ATTACHMENT_BYTES : MAX_ATTACHMENT_BYTES;
  // The size from stat is checked first, so an oversized file is refused without reading its
  // content.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return AttachmentProblem::TooLarge;
  // One byte past the limit tells a file that grew since it was examined.
  if (!read_upto(f.fd, bytes, limit + 1 - bytes.size())) return AttachmentProblem::Unreadable;
  // Example for a non-PDF: limit 4,194,304; after an 8-byte first read, read_upto asks for
  // 4,194,297 more, and a total of 4,194,305 means the file grew past the limit.
  if (bytes.size() > limit) return AttachmentProblem::TooLarge;

  if (pdf) return read_pdf_attachment(bytes, std::move(name), options);
  if (sniff_picture(bytes)) {
    if (!pictures_allowed) return AttachmentProblem::Photo;
    return prepare_attachment_picture(bytes, std::move(name));
  }
  // Anything neither PDF nor picture goes to the text reader, which refuses non-text content as
  // Unsupported.
  return read_text_attachment(bytes, std::move(name));
}

AttachResult read_text_attachment(std::string_view bytes, std::string name) {
  auto text = text_attachment_content(bytes);
  if (!text) return AttachmentProblem::Unsupported;
  return AttachedFile{AttachedFileKind::Text, std::move(*text), std::move(name), std::nullopt};
}

AttachResult read_pdf_attachment(std::string_view bytes, std::string name,
                                 const ReadOptions& options) {
  // A null slots pointer falls back to PdfHelperSlots::global().
  PdfHelperSlots& slots = options.slots != nullptr ? *options.slots : PdfHelperSlots::global();
  // When no slot is free the file is refused as Busy at once; nothing waits for a slot.
  if (!slots.try_take()) return AttachmentProblem::Busy;
  std::optional<std::string> text;
  try {
    text = run_pdf_text_child(bytes, options.pdf_deadline, options.helper);
  } catch (...) {
    // Any exception counts as a failed extraction, so give_back below runs on every path and the
    // slot is always returned.
    text.reset();
  }
  slots.give_back();
  if (!text) return AttachmentProblem::Unreadable;
  std::string tidy = normalize_extracted_text(*text);
  // Text that is blank after normalising is reported as NoText, apart from a helper failure
  // (Unreadable).
  if (base::is_blank(tidy)) return AttachmentProblem::NoText;
  return AttachedFile{AttachedFileKind::Text, truncate_attachment_text(tidy), std::move(name),
                      std::nullopt};
}

AttachResult prepare_attachment_picture(std::string_view bytes, std::string name,
                                        std::size_t max_bytes) {
  const auto format = sniff_picture(bytes);
  // Sniffed again because this reader can be called directly with bytes that
  // sniff_and_read_attachment never examined.
  if (!format) return AttachmentProblem::Unreadable;
  auto decoded = Picture::decode(bytes, *format, PICTURE_DECODE_LIMIT, MAX_PICTURE_SIDE);
  if (!decoded) return AttachmentProblem::Unreadable;
  // Transparency is flattened onto white before fitting, since the output is JPEG.
  auto pic = fit_into(decoded->flattened_on_white(), MAX_PICTURE_SIDE, Resample::Lanczos3);
  // The full-size decode is released before encoding, lowering peak memory.
  decoded.reset();
  if (!pic) return AttachmentProblem::Unreadable;

  auto jpeg = encode_ladder(*pic, max_bytes);
  // At most four sizes from a 1280-pixel side (1280, 960, 720, 540): each turn shrinks the
  // longest side by a quarter and stops below 683.
  while (jpeg && jpeg->size() > max_bytes && pic->longest_side() >= SMALLEST_SHRINK_SIDE) {
    // Each turn aims at three quarters of each side, at least 1; for example 1280x720 gives a
    // 960x540 box.
    const int bw = std::max(1, 3 * pic->width() / 4);
    const int bh = std::max(1, 3 * pic->height() / 4);
    const auto [w, h] = fit_within(pic->width(), pic->height(), bw, bh);
    pic = pic->resized(w, h, Resample::Linear);
    if (!pic) return AttachmentProblem::Unreadable;
    jpeg = encode_ladder(*pic, max_bytes);
  }
  // After the loop the JPEG may still exceed max_bytes once the side is below 683; only a failed
  // encoding or resize is refused.
  if (!jpeg) return AttachmentProblem::Unreadable;

  // The thumbnail is cut from the final, possibly shrunk picture and always encoded at quality 80.
  auto thumb_pic = fit_into(*pic, THUMBNAIL_SIDE, Resample::Lanczos3);
  if (!thumb_pic) return AttachmentProblem::Unreadable;
  auto thumb = thumb_pic->encode_jpeg(80);
  if (!thumb) return AttachmentProblem::Unreadable;
  return AttachedFile{AttachedFileKind::Picture, std::move(*jpeg), std::move(name),
                      std::move(*thumb)};
}

// ---- pending lists ----

std::optional<AddedAttachment> AttachmentList::push(AttachedFile file) {
  // The full check comes first, so a refused push creates no id.
  if (items_.size() >= MAX_PENDING_ATTACHMENTS) return std::nullopt;
  AddedAttachment added;
  added.id = platform::uuid_v4();
  added.name = file.name;
  added.image = file.kind == AttachedFileKind::Picture;
  if (file.thumbnail) {
    // Turned into a data URL here so the page can show it directly; text files have no thumbnail
    // and keep none.
    added.thumbnail = "data:image/jpeg;base64," + platform::to_base64(*file.thumbnail);
  }
  items_.push_back(PendingAttachment{added.id, std::move(file)});
  return added;
}

std::optional<std::pair<std::uint64_t, std::vector<PendingAttachment>>>
AttachmentList::take_attachments(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::pair{generation_, std::vector<PendingAttachment>{}};
  for (const auto& id : ids) {
    // Every id is checked before any entry is removed, so one unknown id leaves the list
    // untouched.
    if (std::none_of(items_.begin(), items_.end(), [&](const auto& e) { return e.id == id; })) {
      return std::nullopt;
    }
  }
  return std::pair{generation_, take_attachments_by_id(ids)};
}

std::vector<PendingAttachment> AttachmentList::take_attachments_by_id(
    const std::vector<std::string>& ids) {
  std::vector<PendingAttachment> out;
  for (const auto& id : ids) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.id == id; });
    // An id repeated in `ids` yields one entry: the first match erases it, so the later lookup
    // misses and is skipped.
    if (it == items_.end()) continue;
    out.push_back(std::move(*it));
    items_.erase(it);
  }
  return out;
}

void AttachmentList::add_unique_id(std::vector<PendingAttachment> entries) {
  for (auto& e : entries) {
    const bool present =
        std::any_of(items_.begin(), items_.end(), [&](const auto& x) { return x.id == e.id; });
    // Entries whose id is already present are dropped, not merged.
    if (!present) items_.push_back(std::move(e));
  }
}

void AttachmentList::clear() {
  items_.clear();
  // Also asks the vector to release its storage, which may hold large JPEGs and texts.
  items_.shrink_to_fit();
  // Raised on every clear, even of an empty list, so any add begun earlier sees a changed
  // generation.
  ++generation_;
}

AttachOutcome add_attachments(LockedAttachmentList& list, const std::vector<std::string>& paths,
                              bool pictures_allowed, const FileReader& read) {
  AttachOutcome outcome;
  std::uint64_t generation;
  {
    std::lock_guard lock(list.lock);
    generation = list.list.generation();
  }
  for (const auto& path : paths) {
    {
      std::lock_guard lock(list.lock);
      // Checked before reading, so no file is read once the list is full; the lock is released
      // before the blocking read.
      if (list.list.items().size() >= MAX_PENDING_ATTACHMENTS) {
        outcome.problems.push_back({"limit", attachment_display_name(path)});
        break;
      }
    }
    AttachResult result =
        read ? read(path, pictures_allowed) : sniff_and_read_attachment(path, pictures_allowed);
    if (auto* problem = std::get_if<AttachmentProblem>(&result)) {
      outcome.problems.push_back(
          {std::string(problem_word(*problem)), attachment_display_name(path)});
      // A refused file does not stop the loop; later paths are still tried.
      continue;
    }
    std::lock_guard lock(list.lock);
    if (list.list.generation() != generation) break;  // cleared meanwhile: the file is dropped
    auto added = list.list.push(std::move(std::get<AttachedFile>(result)));
    if (!added) {
      // The push can still fail when another caller filled the list during this read.
      outcome.problems.push_back({"limit", attachment_display_name(path)});
      break;
    }
    outcome.added.push_back(std::move(*added));
  }
  return outcome;
}

std::vector<std::string> take_recent_drop(DroppedFiles& drop,
                                          std::chrono::steady_clock::time_point now) {
  std::vector<std::string> paths = std::move(drop.paths);
  const auto at = drop.at;
  // Cleared explicitly because a moved-from vector's contents are unspecified.
  drop.paths.clear();
  drop.at.reset();
  if (!at) return {};
  const auto elapsed = now > *at ? now - *at : std::chrono::steady_clock::duration::zero();
  // Elapsed exactly RECENT_DROP_WINDOW (60 s) still counts as recent; only more is refused.
  if (elapsed > RECENT_DROP_WINDOW) return {};
  return paths;
}

void write(json::Writer& w, const AddedAttachment& a) {
  w.begin_object()
      .member("id", a.id)
      .member("name", a.name)
      .member("image", a.image)
      .member("thumbnail", a.thumbnail)
      .end_object();
}

void write(json::Writer& w, const AttachProblem& p) {
  w.begin_object().member("kind", p.kind).member("name", p.name).end_object();
}

void write(json::Writer& w, const AttachOutcome& o) {
  w.begin_object().member("added", o.added).member("problems", o.problems).end_object();
}

// ---- agent prompt content ----

std::string attachment_uri(std::string_view name) {
  std::string out = "attachment:///";
  if (name.empty()) return out + "file";
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    }
  }
  return out;
}

std::string escape_attachment_name(std::string_view name, std::string_view text) {
  std::string out = "[Attached file: ";
  for (const char ch : name) {
    // A ']' would end the header bracket early and a line feed would split it; every other byte,
    // carriage return included, passes through.
    out.push_back(ch == ']' ? '_' : ch == '\n' ? ' ' : ch);
  }
  out.append("]\n");
  out.append(text);
  out.append("\n[End of attached file]");
  return out;
}

nlohmann::json attachment_content_block(const AttachedFile& file) {
  if (file.kind == AttachedFileKind::Picture) {
    // The picture's JPEG bytes go inline as base64.
    return {
        {"type", "image"}, {"data", platform::to_base64(file.data)}, {"mimeType", "image/jpeg"}};
  }
  return {{"type", "resource"},
          {"resource",
           {{"uri", attachment_uri(file.name)},
            {"mimeType", "text/plain"},
            {"text", escape_attachment_name(file.name, file.data)}}}};
}

std::vector<nlohmann::json> agent_prompt_content(std::string_view text,
                                                 const std::vector<AttachedFile>& files) {
  std::string trimmed(base::trim_unicode_space(text));
  // Without files an empty text stays empty; the text block is still sent.
  if (trimmed.empty() && !files.empty()) trimmed = "See attached.";
  std::vector<nlohmann::json> blocks;
  blocks.reserve(files.size() + 1);
  // The text block always comes first, followed by the file blocks in the given order.
  blocks.push_back({{"type", "text"}, {"text", std::move(trimmed)}});
  for (const auto& f : files)
    blocks.push_back(attachment_content_block(f));
  return blocks;
}

std::string write_json_value_array(const std::vector<nlohmann::json>& blocks) {
  json::Writer w(json::Style::Compact);
  w.begin_array();
  for (const auto& b : blocks)
    w.value(b);
  w.end_array();
  return w.take();
}

bool agent_prompt_fits(const std::vector<nlohmann::json>& blocks) {
  try {
    // Measures the compact serialisation; an array of exactly 9,961,472 bytes still fits.
    return write_json_value_array(blocks).size() <= MAX_AGENT_PROMPT_BYTES;
  } catch (...) {
    return false;  // writing failed (memory): the prompt does not fit
  }
}

}  // namespace zovodevado::attach
