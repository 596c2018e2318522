#pragma once
// The text tidying of the PDF-text helper, shared by the helper process and the parent: form
// feeds become paragraph breaks, trailing white space goes, runs of blank lines become one empty
// line, and the helper's output is cut at a character boundary below its byte cap.
//
// Self-contained on purpose (no ICU, no other library of ours): the helper executable is also
// built without sanitizers for the allocation-cap tests, and it must link this file on its own.
//
// Pure functions; safe on any thread; never fail. Bytes that are not valid UTF-8 are kept as they
// are and are never white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace zovodevado::attach {

// Largest text the helper writes: 4 MiB.
inline constexpr std::size_t PDF_TEXT_OUTPUT_LIMIT = 4 * 1024 * 1024;

// Whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Form feeds become two line feeds; every line loses its trailing white space (carriage returns
// included); blank lines at the start and end go and every inner run of them becomes one empty
// line; leading white space of a line is kept; no final line feed.
std::string normalize_extracted_text(std::string_view text);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// character (continuation bytes at the cut are stepped back over).
std::string_view cut_at_char_boundary(std::string_view text,
                                      std::size_t limit = PDF_TEXT_OUTPUT_LIMIT);

}  // namespace zovodevado::attach
