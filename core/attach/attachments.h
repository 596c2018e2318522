#pragma once
// Attached files: reading one picked or dropped file into an attachment (a picture re-encoded as
// JPEG with a thumbnail, or the text of a PDF or a UTF-8 text file), the pending lists that keep
// them until their chat message or agent prompt is sent, and the content blocks an agent prompt
// carries to the gateway.
//
// Reading (sniff_and_read_attachment) decides by content, never by extension, checks the size
// limits before reading, reads PDFs through the PDF-text helper process and pictures through the
// picture module. It is blocking and runs on the blocking pool, never under a list lock.
//
// AttachmentList is a plain value behind one lock that its owner holds (the chat's pending files
// and the agents' list are two instances). Its generation grows by one at every clear: files read
// or taken under an older generation are never merged back, so a clear wins over every add or
// send that began before it. The lock is held only for in-memory work.
//
//     add_attachments:  lock, note generation, unlock
//       per path:       lock, full? -> "limit", stop | unlock, read file (no lock)
//                       lock, generation changed? -> discard, stop | push (full? "limit", stop)
//
// Errors: every refused file is a problem word for the page; nothing is logged or retried.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attach/pdf_helper.h"
#include "core/attach/sniff.h"

namespace zovodevado::json {
class Writer;
}

namespace zovodevado::attach {

inline constexpr std::uint64_t MAX_ATTACHMENT_BYTES = 4'194'304;
inline constexpr std::uint64_t MAX_PDF_ATTACHMENT_BYTES = 16'777'216;
inline constexpr int MAX_PICTURE_SIDE = 1280;
inline constexpr std::size_t MAX_PICTURE_BYTES = 1'500'000;
inline constexpr int THUMBNAIL_SIDE = 160;
inline constexpr std::chrono::milliseconds PDF_TEXT_DEADLINE{20'000};
inline constexpr std::size_t MAX_PENDING_ATTACHMENTS = 4;
inline constexpr std::chrono::seconds RECENT_DROP_WINDOW{60};
inline constexpr std::size_t MAX_AGENT_PROMPT_BYTES = 9'961'472;

enum class AttachedFileKind : std::uint8_t { Picture, Text };

struct AttachedFile {
  AttachedFileKind kind = AttachedFileKind::Text;
  std::string data;                      // Picture: the JPEG; Text: the UTF-8 text after cutting
  std::string name;                      // final path component, lossy UTF-8
  std::optional<std::string> thumbnail;  // Picture: a JPEG of at most 160 pixels a side
};

// Why a file was not attached; the order is the internal code order.
enum class AttachmentProblem : std::uint8_t {
  Unreadable,
  TooLarge,
  Unsupported,
  NoText,
  Photo,
  Busy
};
// "unreadable", "too_large", "unsupported", "no_text", "photo", "busy".
std::string_view problem_word(AttachmentProblem p);

using AttachResult = std::variant<AttachedFile, AttachmentProblem>;

// How PDFs are read: which helper program, its deadline, and the count of running helpers.
struct ReadOptions {
  PdfHelperOptions helper;
  std::chrono::milliseconds pdf_deadline = PDF_TEXT_DEADLINE;
  PdfHelperSlots* slots = nullptr;  // none: the application's one counter
};

// The final path component as UTF-8 (invalid sequences become U+FFFD); empty when there is none.
std::string attachment_display_name(const std::filesystem::path& path);

// The entry point: examines, size-checks, reads and dispatches one file. Blocking.
AttachResult sniff_and_read_attachment(const std::filesystem::path& path, bool pictures_allowed,
                                       const ReadOptions& options = {});

// The three readers, given the whole file.
AttachResult read_pdf_attachment(std::string_view bytes, std::string name,
                                 const ReadOptions& options = {});
AttachResult read_text_attachment(std::string_view bytes, std::string name);
// `max_bytes` is the JPEG budget (MAX_PICTURE_BYTES; smaller in tests of the shrinking steps).
AttachResult prepare_attachment_picture(std::string_view bytes, std::string name,
                                        std::size_t max_bytes = MAX_PICTURE_BYTES);

// ---- pending lists ----

struct PendingAttachment {
  std::string id;  // version 4 UUID, 36 lower-case characters
  AttachedFile file;
};

// One added file as the page sees it.
struct AddedAttachment {
  std::string id;
  std::string name;
  bool image = false;
  std::optional<std::string> thumbnail;  // "data:image/jpeg;base64,..." for pictures
  friend bool operator==(const AddedAttachment&, const AddedAttachment&) = default;
};

// One refused file: the problem word (or "limit") and the display name.
struct AttachProblem {
  std::string kind;
  std::string name;
  friend bool operator==(const AttachProblem&, const AttachProblem&) = default;
};

struct AttachOutcome {
  std::vector<AddedAttachment> added;
  std::vector<AttachProblem> problems;
};

// {"added": [{"id","name","image","thumbnail"}...], "problems": [{"kind","name"}...]} in these
// key orders, "thumbnail" null when absent.
void write(json::Writer& w, const AttachOutcome& outcome);
void write(json::Writer& w, const AddedAttachment& added);
void write(json::Writer& w, const AttachProblem& problem);

class AttachmentList {
 public:
  const std::vector<PendingAttachment>& items() const { return items_; }
  std::uint64_t generation() const { return generation_; }

  // Appends a new entry with a fresh id unless the list holds MAX_PENDING_ATTACHMENTS entries.
  std::optional<AddedAttachment> push(AttachedFile file);
  // All or nothing: the generation and the entries of `ids` in their order; nothing (and the list
  // unchanged) when any id has no entry. No ids: the generation and no entries.
  std::optional<std::pair<std::uint64_t, std::vector<PendingAttachment>>> take_attachments(
      const std::vector<std::string>& ids);
  // Takes what it finds, in the order of `ids`.
  std::vector<PendingAttachment> take_attachments_by_id(const std::vector<std::string>& ids);
  // Puts entries back at the end, skipping ids already present; no count limit. Callers do this
  // only while the generation still equals the one they took the entries under.
  void add_unique_id(std::vector<PendingAttachment> entries);
  // Removes every entry and raises the generation.
  void clear();

 private:
  std::vector<PendingAttachment> items_;
  std::uint64_t generation_ = 0;
};

// A list with its lock, as the chat and the agents hold them.
struct LockedAttachmentList {
  std::mutex lock;
  AttachmentList list;
};

using FileReader = std::function<AttachResult(const std::filesystem::path&, bool)>;

// Reads `paths` in order into `list` (see the header comment for the three stops). `read` is the
// file reader (sniff_and_read_attachment by default). Blocking.
AttachOutcome add_attachments(LockedAttachmentList& list, const std::vector<std::string>& paths,
                              bool pictures_allowed, const FileReader& read = {});

// The paths of the last drag-and-drop and when it happened (monotonic clock).
struct DroppedFiles {
  std::vector<std::string> paths;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// The dropped paths when the drop is at most RECENT_DROP_WINDOW old (a future instant counts as
// no time), else none; either way the record is emptied, so a drop is taken once.
std::vector<std::string> take_recent_drop(
    DroppedFiles& drop,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- agent prompt content ----

// "attachment:///" and the name percent-encoded byte by byte (unreserved characters kept,
// upper-case hex); "file" for an empty name.
std::string attachment_uri(std::string_view name);
// "[Attached file: <name with ']'->'_' and LF->' '>]\n<text>\n[End of attached file]".
std::string escape_attachment_name(std::string_view name, std::string_view text);
// One content block: an image block for a picture, an embedded text resource for a text.
nlohmann::json attachment_content_block(const AttachedFile& file);
// The trimmed prompt text block ("See attached." when empty and files are given), then one block
// per file.
std::vector<nlohmann::json> agent_prompt_content(std::string_view text,
                                                 const std::vector<AttachedFile>& files);
// The compact JSON array of the blocks.
std::string write_json_value_array(const std::vector<nlohmann::json>& blocks);
// Whether the compact array is at most MAX_AGENT_PROMPT_BYTES.
bool agent_prompt_fits(const std::vector<nlohmann::json>& blocks);

}  // namespace zovodevado::attach
