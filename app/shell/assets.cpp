/*
 * Serves the page's files out of an embedded table of Brotli streams. A request path is cut down
 * and percent-decoded, then tried against up to four keys by binary search, and the first key
 * whose stream decodes fully becomes the answer. The content type is sniffed from the decoded
 * bytes' signature and otherwise taken from the request path's extension. HTML answers get the
 * fixed security policy, with every script hash plus that document's inline hashes added to
 * script-src. The table is never written, so each call works with its own decoder and buffers.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zovodevado::shell {

namespace {

// Size of the stack buffer each decoder pass writes into; output grows by at most this much per
// pass.
constexpr std::size_t WINDOW = 4096;

// Returns -1 for anything but a hex digit, so percent_decode can tell a real %XX escape from a
// stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the last path segment counts, and the dot is kept: "/a.b/c" has no extension, while
// "/x/app.min.js" gives ".js".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

// Unknown or missing extensions fall through to text/html. So "/settings", answered by
// "/settings.html", is typed by this default because its request path has no extension.
std::string_view type_by_extension(std::string_view path) {
  const std::string_view ext = extension_of(path);
  if (ext == ".html") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  return "text/html";
}

// Checking the size first keeps substr from throwing on short input, so a 3-byte file never
// matches a 4-byte signature.
bool starts_with_bytes(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// The binary formats a page carries, by their file signatures. Text (HTML, scripts, styles, SVG)
// is not recognised here and goes by the extension.
std::optional<std::string_view> type_by_bytes(std::string_view b) {
  using namespace std::string_view_literals;
  // Checks run in this order and the first match wins.
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  // WebP needs both the container tag at the start and the format tag at offset 8, since other
  // formats share the container.
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(b, "\x1a\x45\xdf\xa3"sv)) {
    // Matroska's EBML header names its document type; WebM is the one the page carries.
    const std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 64));
    return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // A two-letter ASCII signature could also start a text file, so a bitmap is only claimed past
  // the 14-byte file header.
  if (starts_with_bytes(b, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
  return std::nullopt;
}

// Table keys always start with '/', and serve_asset strips the request's leading slash; this puts
// it back, so "about" and "/about" both give "/about".
std::string with_slash(std::string_view key) {
  if (key.starts_with('/')) return std::string(key);
  std::string out = "/";
  out.append(key);
  return out;
}

}  // namespace

// Binary search, which needs entries_ sorted as the constructor requires. An absent key and a
// stream that fails to decode both give none, so callers cannot tell them apart.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;

  // A fresh decoder per call keeps the table free of mutable state.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(it->stored.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->stored.data());
  std::size_t avail_in = it->stored.size();
  std::array<std::uint8_t, WINDOW> window{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass either consumes input or produces output; a stream that does neither has ended
  // (finished, damaged or cut short), so the loop is bounded by the stream's own size.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // window.size() - avail_out is the number of bytes this pass produced.
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but a finished stream (an error, or input that ends mid-stream) is damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// The views point into the table's own storage. Every document stored under this key contributes
// its hashes, and any other key gets only the script hashes.
std::vector<std::string_view> AssetTable::policy_hashes(std::string_view key) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& doc : documents_) {
    if (doc.key == key) out.insert(out.end(), doc.hashes.begin(), doc.hashes.end());
  }
  return out;
}

// An escape needs two following characters that are both hex digits. So "%41" becomes "A", while
// "%zz" and a "%4" at the end stay literal. Decoded bytes are not scanned again, so "%2541" gives
// "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Splits on ';', trims spaces, drops empty directives and rejoins with "; ". Only "script-src"
// itself, or a directive starting "script-src ", gets the hashes, so "script-src-elem" is left
// alone. Example: "default-src 'self';script-src 'self'" with hashes h1 and h2 gives "default-src
// 'self'; script-src 'self' h1 h2".
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The <= lets the last directive, which has no ';' after it, be read; end + 1 then passes the
  // size and ends the loop.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ')
      directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ')
      directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!first) out.append("; ");
      first = false;
      out.append(directive);
      const bool is_script_src = directive == "script-src" || directive.starts_with("script-src ");
      if (is_script_src) {
        for (auto h : hashes)
          out.append(" ").append(h);
      }
    }
    start = end + 1;
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  // SVG is text with no signature, so it skips sniffing and goes by its extension.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = type_by_bytes(bytes)) return std::string(*sniffed);
  }
  return std::string(type_by_extension(path));
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Only one trailing slash is dropped, and before decoding, so "/docs/" is looked up as "docs"
  // but a trailing "%2F" stays part of the key.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // Example: "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html".
  // The answer is none only when the page document is missing or damaged too.
  const std::string candidates[] = {with_slash(path), with_slash(path + ".html"),
                                    with_slash(path + "/index.html"), "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = table.get(key);
    if (!bytes) continue;
    ServedAsset served;
    served.key = key;
    // Typed from the decoded request path, not from the key that answered.
    served.content_type = content_type_for(path, *bytes);
    // The policy goes by the answering key, so only HTML documents carry one.
    if (key.ends_with(".html")) {
      const auto hashes = table.policy_hashes(key);
      served.security_policy = policy_with_hashes(SECURITY_POLICY, hashes);
    }
    served.bytes = std::move(*bytes);
    return served;
  }
  return std::nullopt;
}

}  // namespace zovodevado::shell
