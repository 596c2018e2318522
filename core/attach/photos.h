#pragma once
// The photo store: pictures of chat messages kept as JPEG files in "photos" inside the data
// folder, named by a random UUID as 32 hexadecimal digits and ".jpg". Every name that comes from
// outside (the conversation file, the page) is checked by is_photo_file_name before any path is
// built from it, so nothing outside the folder can be read or deleted through here.
//
// A photo is written to "<name>.tmp" and renamed, so readers never see a partial one; the
// start-up sweep removes photos no conversation refers to (and leftover temporary files) once
// they are old enough.
//
// Free functions with no shared state; any thread. Reads and decodes fail as "nothing", saving
// answers the system error of the failed step, deletions ignore errors.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.h"

namespace zovodevado::chat {
struct Conversation;
}

namespace zovodevado::attach {

inline constexpr int MAX_PHOTO_SIDE = 768;
inline constexpr std::chrono::seconds PHOTO_SWEEP_AGE{86'400};

// The data folder joined with "photos".
std::filesystem::path photos_dir();

// Exactly 36 bytes: 32 hexadecimal digits of either case, then ".jpg".
bool is_photo_file_name(std::string_view name);

// The picture (PNG, JPEG, GIF or WebP by its bytes) fitted into 768 × 768 with Lanczos3, alpha
// dropped (not blended), as a JPEG of quality 80; nothing when it cannot be decoded or encoded.
std::optional<std::string> decode_photo(std::string_view picture);

// Writes the JPEG under a fresh name (creating the folder) and answers the name.
expected<std::string, std::error_code> save_photo(const std::filesystem::path& dir,
                                                  std::string_view jpeg);
// The photo's bytes; nothing for an invalid name or a failed read.
std::optional<std::string> read_photo(const std::filesystem::path& dir, std::string_view name);
// Deletes a validly named photo; failures ignored.
void remove_photo(const std::filesystem::path& dir, std::string_view name);
// Deletes the photos the conversation's messages refer to; failures ignored.
void remove_conversation_photos(const std::filesystem::path& dir,
                                const chat::Conversation& conversation);
// Deletes photos (and leftover "<photo>.tmp" files) that none of `conversations` refers to and
// whose modification time is at least `min_age` ago; answers how many were deleted.
std::size_t remove_unreferenced_photos(
    const std::filesystem::path& dir, const std::vector<chat::Conversation>& conversations,
    std::chrono::seconds min_age,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zovodevado::attach
