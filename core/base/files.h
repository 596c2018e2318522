#pragma once
// The one way data files are read and written.
//
// write_file_atomic: creates the parent folders (mode 0700), writes the bytes to a temporary file
// beside the target (opened O_NOFOLLOW|O_CLOEXEC), fsyncs it, renames it over the target and
// fsyncs the folder, so the target always holds either the old or the new bytes. Writes to one
// target are serialised inside the process. write_file_atomic_streamed does the same with bytes
// that a producer hands over in pieces as it makes them, so a large file is never held whole in
// memory. Both ask the kernel to start writing each few MiB out as soon as they are in the file,
// so the final fsync waits only for the tail instead of the whole file. Where two processes may
// write the same file, the temporary name is made unique ("<name>.<pid>.<random>.tmp") and stale
// ones are swept by sweep_stale_temps at start.
//
// keep_aside: a data file that could not be read is renamed to "<name>.bad" (one copy, replacing
// an older one, mode kept) before the program first overwrites it, so nothing the user had is
// silently destroyed. One warning is logged, never the content. A loader that finds its file
// damaged calls mark_damaged; write_file_atomic then keeps the old file aside right before its
// rename, and code that removes a data file calls set_aside_if_damaged first.
//
// Paths inside a temporary data folder that belongs to someone else (see paths.h) are refused
// with permission_denied by create_private_dirs, read_whole_file and so write_file_atomic.
//
// Thread-safe. Errors are the system's error codes; callers map them to their own PublicError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.h"

namespace zovodevado::base {

struct AtomicWriteOptions {
  // Permission bits of the new file; none means 0666 less the umask.
  std::optional<unsigned> mode;
  // The temporary file's path; none means the target with its extension replaced by "json.tmp"
  // ("app-settings.json" -> "app-settings.json.tmp").
  std::optional<std::filesystem::path> temp_path;
  // For files two processes write: "<name>.<pid>.<random>.tmp" beside the target.
  bool unique_temp = false;
};

using IoStatus = expected<void, std::error_code>;
template <class T>
using IoResult = expected<T, std::error_code>;

// The target with its extension replaced by "json.tmp".
std::filesystem::path json_temp_path(const std::filesystem::path& target);

[[nodiscard]] IoStatus write_file_atomic(const std::filesystem::path& target,
                                         std::string_view bytes,
                                         const AtomicWriteOptions& options = {});

// The temporary file of a streamed atomic write: takes the bytes in order. Made only by
// write_file_atomic_streamed and valid only during its producer's call.
class FileSink {
 public:
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  // Appends the bytes to the temporary file; an error is the system's write error.
  [[nodiscard]] IoStatus write(std::string_view bytes);
  // Hands a whole piece over to be appended by a helper thread while the caller makes the next
  // one; `piece` comes back empty (an earlier piece's buffer, capacity kept, for reuse). Pieces
  // land in the file in the order given, after anything written before. The first failed write
  // is answered by this call or a later one, and always by the end of the write, so the target is
  // never replaced by a short file. Small pieces (below 64 KiB) are written at once until a big
  // one comes, and so is every piece where no thread can be started.
  [[nodiscard]] IoStatus write_behind(std::string& piece);

 private:
  friend IoStatus write_file_atomic_streamed(const std::filesystem::path&,
                                             const std::function<IoStatus(FileSink&)>&,
                                             const AtomicWriteOptions&);
  struct Behind;

  explicit FileSink(int fd);
  IoStatus write_now(std::string_view bytes);
  // Waits until every handed-over piece is written, stops the helper thread and answers the
  // first write error.
  IoStatus finish();

  int fd_;
  std::uint64_t written_ = 0;
  // Bytes below this offset were already handed to the kernel's write-back.
  std::uint64_t started_ = 0;
  // The helper thread of write_behind, started by its first call.
  std::unique_ptr<Behind> behind_;
};

// The atomic write of write_file_atomic with the bytes coming from `produce`, which writes them
// to the sink in pieces. The file is renamed over the target only when `produce` succeeds; its
// error (or the sink's) ends the write, the temporary file is removed and the target keeps its
// old bytes. The target's lock is held while `produce` runs, so it must not write data files
// itself.
[[nodiscard]] IoStatus write_file_atomic_streamed(const std::filesystem::path& target,
                                                  const std::function<IoStatus(FileSink&)>& produce,
                                                  const AtomicWriteOptions& options = {});

// Creates the folder and its missing ancestors with mode 0700 (existing ones are left as they are).
[[nodiscard]] IoStatus create_private_dirs(const std::filesystem::path& dir);

// Reads a whole file. A missing file is std::errc::no_such_file_or_directory.
[[nodiscard]] IoResult<std::string> read_whole_file(const std::filesystem::path& path);

// Moves an unreadable data file aside to "<name>.bad"; answers whether it did. Only a regular
// file is moved; missing: false.
bool keep_aside(const std::filesystem::path& path);
// Remembers that the file at `path` could not be read, so it is kept aside before it is first
// overwritten or removed.
void mark_damaged(const std::filesystem::path& path);
// Keeps the file aside when it was marked damaged (and clears the mark); answers whether it did.
bool set_aside_if_damaged(const std::filesystem::path& path);

// Removes "<name>.*.tmp" files left beside `target` by writers that died.
void sweep_stale_temps(const std::filesystem::path& target);

}  // namespace zovodevado::base
