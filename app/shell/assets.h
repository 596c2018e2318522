#pragma once
// The page's embedded asset table and how the app's own origin is served from it.
//
// The table is generated when the program is built (tools/pack_ui packs every file of ui/ and the
// fonts): each file is one Brotli stream under its key ("/index.html", "/icons/send.svg"), every
// script file has its hash for the security policy, and each HTML document has the list of its
// inline-script hashes (empty for our page). Nothing is read from disk at run time; every request
// decompresses its asset anew.
//
// serve_asset() maps a request path to the answer: one trailing "/" dropped, percent-decoding,
// then the path itself, the path with ".html", the path with "/index.html" and "index.html", so a
// path that names no asset gets the page document. Documents carry the security policy with the
// script hashes appended to script-src. Content types come from the bytes (picture, video and font
// signatures) and otherwise from the request path's extension.
//
// Immutable; safe on any thread without a lock. Nothing here fails: a damaged stream reads as a
// missing asset.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zovodevado::shell {

// The policy of the page, before the script hashes are added.
inline constexpr std::string_view SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src ipc: http://ipc.localhost";

struct AssetEntry {
  std::string_view key;     // "/index.html"
  std::string_view stored;  // the file as one Brotli stream
};

struct DocumentHashes {
  std::string_view key;                      // an HTML document's key
  std::span<const std::string_view> hashes;  // the hashes of its inline scripts
};

class AssetTable {
 public:
  // `entries` must be sorted by key in byte order; `script_hashes` sorted ascending.
  constexpr AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> script_hashes,
                       std::span<const DocumentHashes> documents)
      : entries_(entries), script_hashes_(script_hashes), documents_(documents) {}

  // The file's bytes for an exact key; none when absent or when its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // Every (key, stored bytes) pair, in table order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // Every script hash, then the hashes of the document stored under `key` (none for other keys).
  std::vector<std::string_view> policy_hashes(std::string_view key) const;
  // The provider's start-up hook; there is nothing to prepare.
  void setup() const {}

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const DocumentHashes> documents_;
};

// The table built from ui/ into this program.
const AssetTable& ui_assets();

// One answer of the asset server.
struct ServedAsset {
  std::string key;                             // the key that answered
  std::string bytes;                           // the file
  std::string content_type;                    // "text/html", "image/png", ...
  std::optional<std::string> security_policy;  // the Content-Security-Policy of a document
};

// Answers a request path of the app's own origin (the URL's path, still percent-encoded, without
// query or fragment). None only when even the page document is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Percent-decoding of a path: valid %XX escapes become their byte, anything else stays as it is.
std::string percent_decode(std::string_view text);

// The policy with the hashes appended to its script-src directive, directives kept in order.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// The content type of an answer: by the bytes' signature for paths not ending in ".svg", else (or
// when the bytes are not recognised) by the path's extension; unknown extensions are text/html.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace zovodevado::shell
