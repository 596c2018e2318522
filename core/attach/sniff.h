#pragma once
// Deciding what an attached file is by its bytes (never by its name) and the text rules that need
// no decoder: the PDF signature, the four picture signatures, UTF-8 text without NUL bytes, and
// the character budget with its cut note. No image or PDF library here, so the fuzz targets and
// the attachment reader share exactly these rules.
//
// Pure functions; safe on any thread; never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zovodevado::attach {

inline constexpr std::size_t MAX_ATTACHMENT_CHARS = 120'000;
inline constexpr std::string_view CUT_NOTE = "\n[\u2026the rest of the file was left out]";

enum class PictureFormat : std::uint8_t { Png, Jpeg, Gif, Webp };

// Whether the first bytes (one read of up to 8) begin with "%PDF-".
bool has_pdf_signature(std::string_view first_bytes);

// The format whose signature begins `bytes`; nothing for anything else (BMP, TIFF, text, ...).
std::optional<PictureFormat> sniff_picture(std::string_view bytes);

// The text of a file that is neither a PDF nor a picture: valid UTF-8 without any NUL byte, cut
// to the character budget; nothing when the file is unsupported.
std::optional<std::string> text_attachment_content(std::string_view bytes);

// At most MAX_ATTACHMENT_CHARS characters; a longer text is cut and gets CUT_NOTE.
std::string truncate_attachment_text(std::string_view text);

}  // namespace zovodevado::attach
