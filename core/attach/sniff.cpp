/*
 * Classifies attachment bytes by fixed prefixes: one for PDF and one or two for each of the four
 * picture formats. Any other file counts as text only when it is UTF-8 with no NUL byte, and is
 * then cut to the character budget.
 */
#include "core/attach/sniff.h"

#include "core/base/text.h"

namespace zovodevado::attach {

bool has_pdf_signature(std::string_view first_bytes) {
  return first_bytes.starts_with("%PDF-");
}

std::optional<PictureFormat> sniff_picture(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureFormat::Gif;
  // The size check keeps substr(8, 4) from throwing on input shorter than eight bytes, and a RIFF
  // header cut before its format tag is refused.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    return PictureFormat::Webp;
  }
  return std::nullopt;
}

std::optional<std::string> text_attachment_content(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  // NUL is valid UTF-8, so it needs its own test.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return truncate_attachment_text(bytes);
}

std::string truncate_attachment_text(std::string_view text) {
  std::string out = base::take_chars(text, MAX_ATTACHMENT_CHARS);
  if (out.size() < text.size()) out.append(CUT_NOTE);
  return out;
}

}  // namespace zovodevado::attach
