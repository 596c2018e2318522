#include "core/attach/pdf_tidy.h"

#include <cstdint>

namespace zovodevado::attach {

namespace {

// The character at byte `i` when it is white space: its length in bytes; otherwise 0. Only the
// valid encodings of the White_Space code points count, so an invalid byte is never space.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<std::uint8_t>(s[i + k]) & 0xC0) == 0x80;
  };
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    const char32_t cp = (char32_t{b0 & 0x1Fu} << 6) | (static_cast<std::uint8_t>(s[i + 1]) & 0x3F);
    return is_white_space(cp) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t cp = (char32_t{b0 & 0x0Fu} << 12) |
                        (char32_t{static_cast<std::uint8_t>(s[i + 1]) & 0x3Fu} << 6) |
                        (static_cast<std::uint8_t>(s[i + 2]) & 0x3F);
    // Overlong three-byte forms encode values below U+0800, none of which is matched here
    // except by their proper shorter forms.
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;  // four-byte characters are never white space
}

// The byte length of `line` without its trailing white space.
std::size_t end_without_space(std::string_view line) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t sp = space_len_at(line, i);
    if (sp != 0) {
      i += sp;
    } else {
      ++i;
      // Step over the rest of a multi-byte character so its continuation bytes stay with it.
      while (i < line.size() && (static_cast<std::uint8_t>(line[i]) & 0xC0) == 0x80)
        ++i;
      end = i;
    }
  }
  return end;
}

void tidy_line(std::string_view line, std::string& out, std::size_t& blanks) {
  const std::size_t end = end_without_space(line);
  if (end == 0) {
    ++blanks;
    return;
  }
  if (!out.empty()) {
    out.push_back('\n');
    if (blanks > 0) out.push_back('\n');
  }
  out.append(line.substr(0, end));
  blanks = 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string normalize_extracted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t blanks = 0;
  // A form feed is two line feeds: it ends the current line and adds one blank line. Lines are
  // cut at both, so no copy of the input with the form feeds replaced is needed.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\f') continue;
    tidy_line(text.substr(start, i - start), out, blanks);
    if (i < text.size() && text[i] == '\f') ++blanks;  // the empty line between the two feeds
    start = i + 1;
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // The byte at `cut` starts the part left out; while it is a continuation byte, the character
  // it belongs to began earlier and must go too. At most three steps for valid UTF-8.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}

}  // namespace zovodevado::attach
