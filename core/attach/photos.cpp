/*
 * Turns incoming pictures into JPEG files in a folder and manages their lifetime there.
 * decode_photo does the picture work through Picture, and save_photo writes the result to a
 * temporary name and then renames it, returning the new file name. read_photo and remove_photo
 * accept only names that pass is_photo_file_name before joining them to the folder.
 * remove_unreferenced_photos collects the names every message attachment refers to, then deletes
 * other photo-named files and leftover temporary files once they are old enough.
 */
#include "core/attach/photos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/attach/picture.h"
#include "core/base/files.h"
#include "core/base/paths.h"
#include "core/chat/conversations.h"
#include "core/platform/ids.h"
#include "core/platform/process.h"

namespace zovodevado::attach {

namespace {

// save_photo appends TEMP_EXT to a name ending in PHOTO_EXT, which is why the sweep looks for
// ".jpg.tmp".
constexpr std::string_view PHOTO_EXT = ".jpg";
constexpr std::string_view TEMP_EXT = ".tmp";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Writes all bytes to a new or truncated file; the error of the failed step.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail on a symbolic link at the path instead of writing through it; a
  // new file gets owner-only permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  std::error_code ec;
  // Each turn writes at least one byte or ends; bounded by the size.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as an I/O error rather than a stale
      // code.
      ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the caller renames the file; a close error is kept only when no
  // earlier step failed.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace

std::filesystem::path photos_dir() {
  return base::data_dir() / "photos";
}

bool is_photo_file_name(std::string_view name) {
  // 36 bytes are the 32 hexadecimal digits plus the 4 of ".jpg"; a name with a path separator or
  // "." can never pass.
  if (name.size() != 36 || !name.ends_with(PHOTO_EXT)) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!is_hex(name[i])) return false;
  }
  return true;
}

std::optional<std::string> decode_photo(std::string_view picture) {
  const auto format = sniff_picture(picture);
  if (!format) return std::nullopt;
  // For JPEG the fit box may shrink during loading, but the result can still be larger, hence the
  // check below.
  auto pic = Picture::decode(picture, *format, PICTURE_DECODE_LIMIT, MAX_PHOTO_SIDE);
  if (!pic) return std::nullopt;
  if (pic->longest_side() > MAX_PHOTO_SIDE) {
    // For example, 2000 × 1000 gives a ratio of 768 / 2000 = 0.384 and so a size of 768 × 384.
    const auto [w, h] = fit_within(pic->width(), pic->height(), MAX_PHOTO_SIDE, MAX_PHOTO_SIDE);
    pic = pic->resized(w, h, Resample::Lanczos3);
    if (!pic) return std::nullopt;
  }
  return pic->without_alpha().encode_jpeg(80);
}

expected<std::string, std::error_code> save_photo(const std::filesystem::path& dir,
                                                  std::string_view jpeg) {
  if (auto made = base::create_private_dirs(dir); !made) return unexpected(made.error());
  // With the dashes erased, the UUID's hexadecimal digits plus ".jpg" form a name that
  // is_photo_file_name accepts.
  std::string name = platform::uuid_v4();
  std::erase(name, '-');
  name += PHOTO_EXT;
  const std::filesystem::path final_path = dir / name;
  std::filesystem::path temp = final_path;
  temp += TEMP_EXT;
  // A partly written temporary file is removed; the unlink's own error is ignored.
  if (auto ec = write_new_file(temp, jpeg); ec) {
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  // The rename replaces the final path in one step within the folder, so the photo name appears
  // only with complete contents.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  return name;
}

std::optional<std::string> read_photo(const std::filesystem::path& dir, std::string_view name) {
  if (!is_photo_file_name(name)) return std::nullopt;
  auto bytes = base::read_whole_file(dir / name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void remove_photo(const std::filesystem::path& dir, std::string_view name) {
  if (!is_photo_file_name(name)) return;
  std::error_code ec;
  std::filesystem::remove(dir / name, ec);
}

void remove_conversation_photos(const std::filesystem::path& dir,
                                const chat::Conversation& conversation) {
  for (const auto& m : conversation.messages) {
    for (const auto& a : m.attachments) {
      if (a.photo) remove_photo(dir, *a.photo);
    }
  }
}

std::size_t remove_unreferenced_photos(const std::filesystem::path& dir,
                                       const std::vector<chat::Conversation>& conversations,
                                       std::chrono::seconds min_age,
                                       std::chrono::system_clock::time_point now) {
  // The transparent comparator lets string names be looked up without building a new key.
  std::set<std::string, std::less<>> referenced;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      for (const auto& a : m.attachments) {
        if (a.photo) referenced.insert(*a.photo);
      }
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  // One turn per directory entry; an entry that cannot be read ends the listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::lossy_utf8(it->path().filename().string());
    const bool photo = is_photo_file_name(name);
    // Dropping the last 4 bytes (".tmp") must leave a valid photo name, so only save_photo's own
    // leftovers match.
    const bool temp = name.ends_with(".jpg.tmp") &&
                      is_photo_file_name(std::string_view(name).substr(0, name.size() - 4));
    if (!photo && !temp) continue;
    if (referenced.contains(name)) continue;
    struct stat st {};
    // lstat reads the entry's own time, so a symbolic link's target is not consulted.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future is kept rather than counted as old.
    if (mtime > now) continue;
    // With min_age 86400 s, a file modified one hour before `now` is kept.
    if (now - mtime < min_age) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace zovodevado::attach
