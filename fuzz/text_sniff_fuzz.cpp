// The content sniffing of attached files on arbitrary bytes: the PDF and picture signatures and
// the text rules. Text answers are valid UTF-8 within the character budget (plus the cut note),
// and a file is never both a PDF and a picture.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/attach/sniff.h"
#include "core/base/text.h"

using namespace zovodevado;

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += base::decode_utf8(s, i).len)
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool pdf = attach::has_pdf_signature(in.substr(0, 8));
  const auto picture = attach::sniff_picture(in);
  if (pdf && picture) std::abort();
  const auto text = attach::text_attachment_content(in);
  if (text) {
    if (!base::is_valid_utf8(*text)) std::abort();
    if (text->find('\0') != std::string::npos) std::abort();
    const std::size_t budget = attach::MAX_ATTACHMENT_CHARS + chars(attach::CUT_NOTE);
    if (chars(*text) > budget) std::abort();
    if (*text != in && !text->ends_with(attach::CUT_NOTE)) std::abort();
  } else if (base::is_valid_utf8(in) && in.find('\0') == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
