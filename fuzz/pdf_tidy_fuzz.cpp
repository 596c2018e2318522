// The PDF-text mode's tidying and output cut on arbitrary bytes: no crash, and the promised shape
// (no blank line at either end, no run of two blank lines, no trailing white space on a line, no
// final line feed, idempotent; the cut never splits a character of valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/attach/pdf_tidy.h"
#include "core/base/text.h"

using namespace zovodevado;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = attach::normalize_extracted_text(in);
  if (out.size() > in.size() * 2) std::abort();
  if (!out.empty() && (out.front() == '\n' || out.back() == '\n')) std::abort();
  if (out.find("\n\n\n") != std::string::npos) std::abort();
  if (out.find('\f') != std::string::npos) std::abort();
  if (attach::normalize_extracted_text(out) != out) std::abort();
  // Every line ends in something other than white space.
  std::size_t start = 0;
  while (start <= out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line = std::string_view(out).substr(start, end - start);
    if (!line.empty() && base::trim_unicode_space_end(line).size() != line.size()) std::abort();
    start = end + 1;
  }
  if (base::is_valid_utf8(in)) {
    if (!base::is_valid_utf8(out)) std::abort();
    for (std::size_t limit : {std::size_t{0}, size / 2, size > 0 ? size - 1 : 0}) {
      const auto cut = attach::cut_at_char_boundary(in, limit);
      if (cut.size() > limit || !base::is_valid_utf8(cut)) std::abort();
      if (limit >= 4 && cut.size() + 4 <= limit) std::abort();  // never steps back a whole char
    }
  }
  return 0;
}
