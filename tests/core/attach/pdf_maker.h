#pragma once
// Small, valid PDF files made in memory for the attachment tests, the PDF-text mode's end-to-end
// tests and the benchmark: pages of Helvetica text lines, or pages with a raw content stream
// (optionally run-length encoded, for a stream that expands far beyond its size).

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zovodevado::testing {

struct PdfPage {
  std::string content;  // the page's content stream as stored
  std::string filter;   // e.g. "/RunLengthDecode"; empty for none
};

// A text string operand: backslashes and parentheses escaped.
inline std::string pdf_string(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

// A page showing `lines` top to bottom in 11-point Helvetica.
inline PdfPage text_page(const std::vector<std::string>& lines) {
  std::string c = "BT /F1 11 Tf 13 TL 56 790 Td\n";
  for (const auto& l : lines)
    c += pdf_string(l) + " Tj T*\n";
  c += "ET\n";
  return {c, {}};
}

inline std::string make_pdf(const std::vector<PdfPage>& pages) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, then a page and its content per page.
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < n; ++i)
    kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < n; ++i) {
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 "
        "R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    const auto& p = pages[i];
    std::string dict = "<< /Length " + std::to_string(p.content.size());
    if (!p.filter.empty()) dict += " /Filter " + p.filter;
    object(dict + " >>\nstream\n" + p.content + "\nendstream");
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string make_text_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<PdfPage> ps;
  for (const auto& lines : pages)
    ps.push_back(text_page(lines));
  return make_pdf(ps);
}

// A page whose run-length encoded content shows one string of `repeats` × 128 letters: a few
// megabytes that expand to `repeats` × 128 bytes inside the extractor.
inline std::string run_length_bomb_pdf(std::size_t repeats) {
  std::string c;
  auto literal = [&c](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += 128) {
      const std::string_view part = s.substr(i, 128);
      c.push_back(static_cast<char>(part.size() - 1));
      c.append(part);
    }
  };
  literal("BT /F1 11 Tf 56 790 Td (");
  c.reserve(c.size() + repeats * 2 + 16);
  for (std::size_t i = 0; i < repeats; ++i) {
    c.push_back(static_cast<char>(129));  // the next byte 128 times
    c.push_back('A');
  }
  literal(") Tj ET\n");
  c.push_back(static_cast<char>(128));  // end of data
  return make_pdf({{c, "/RunLengthDecode"}});
}

// `pages` pages of `lines` lines of numbered words each.
inline std::string numbered_pdf(int pages, int lines) {
  std::vector<std::vector<std::string>> doc;
  for (int p = 0; p < pages; ++p) {
    std::vector<std::string> page;
    for (int l = 0; l < lines; ++l) {
      page.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) +
                     ": the quick brown fox jumps over the lazy dog (" +
                     std::to_string(p * lines + l) + ")");
    }
    doc.push_back(std::move(page));
  }
  return make_text_pdf(doc);
}

}  // namespace zovodevado::testing
