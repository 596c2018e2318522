/*
 * Tests AssetTable, serve_asset, percent_decode and policy_with_hashes. SmallTable lays out a
 * table the way the packer does: sorted keys with Brotli-compressed bytes, a sorted list of script
 * hashes, and one entry for the /index.html document. get decompresses an exact key. serve_asset
 * maps a request path to a key, falling back to /index.html, picks a content type, and gives only
 * the page document a security policy carrying the script hashes. The EmbeddedAssets tests compare
 * the built-in table against the ui/ source folder and recompute its hashes.
 */
#include "app/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::shell {
namespace {

using namespace std::string_literals;

// Compresses at quality 5 with the default window into a buffer sized for the worst case plus
// slack, then trims the buffer to the real output size.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

// libsodium's SHA-256 followed by standard padded base64. For 32 digest bytes that gives 44
// characters, and the buffer also holds the NUL that ends the C string returned here.
std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

// The s suffix makes std::string literals, so the embedded NUL bytes stay in the string.
const std::string PNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string WOFF2 = "wOF2\0\1\0\0"s;
const std::string WEBM = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s;

// A small table laid out the way the packer lays one out: sorted keys, Brotli streams.
class SmallTable {
 public:
  // std::map iterates in key order, so entries_ comes out sorted, as in the packer's layout.
  SmallTable() {
    files_ = {
        {"/agent-shell/banned-words.json", "[\"x\"]"},
        {"/app.js", "console.log(1);\n"},
        {"/broken.css", ""},  // replaced by a damaged stream below
        {"/data.bin", "plain words"},
        {"/fonts/Inter-OFL.txt", "Open Font License"},
        {"/fonts/inter.woff2", WOFF2},
        {"/i18n.js", "var a = 2;\n"},
        {"/icons/send.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/index.html", "<!DOCTYPE html><title>page</title>"},
        {"/ostra/idle.png", PNG},
        {"/ostra/idle.webm", WEBM},
        {"/styles.css", "body{}"},
    };
    for (const auto& [key, bytes] : files_) {
      // The stored bytes for /broken.css are a stream that fails to decode, in place of real
      // compressed bytes.
      stored_.push_back(key == "/broken.css" ? "\x1b\x03garbage" : brotli(bytes));
    }
    // This loop runs after stored_ is complete, so no later push_back moves the strings the
    // entries are built from.
    std::size_t i = 0;
    for (const auto& [key, bytes] : files_)
      entries_.push_back({key, stored_[i++]});
    // Each hash is quoted the way a policy source is written; the list is sorted, and hashes_
    // holds views into hash_texts_, which does not change afterwards.
    hash_texts_ = {"'sha256-" + sha256_base64(files_["/app.js"]) + "'",
                   "'sha256-" + sha256_base64(files_["/i18n.js"]) + "'"};
    std::sort(hash_texts_.begin(), hash_texts_.end());
    for (const auto& h : hash_texts_)
      hashes_.push_back(h);
    // There is one document, /index.html, with no hashes of its own listed.
    docs_.push_back({"/index.html", {}});
  }
  AssetTable table() const { return AssetTable(entries_, hashes_, docs_); }
  const std::string& file(const std::string& key) { return files_[key]; }
  std::vector<std::string_view> hashes() const { return hashes_; }

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> stored_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hash_texts_;
  std::vector<std::string_view> hashes_;
  std::vector<DocumentHashes> docs_;
};

TEST(AssetTable, GetDecodesExactKeysOnly) {
  SmallTable t;
  const AssetTable table = t.table();
  // The PNG bytes, NULs included, come back intact from decompression.
  EXPECT_EQ(table.get("/ostra/idle.png"), PNG);
  EXPECT_EQ(table.get("/index.html"), t.file("/index.html"));
  // Lookups are exact: case and the leading slash both matter.
  EXPECT_FALSE(table.get("/Index.html"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/missing"));
  // A damaged stream reads as absent.
  EXPECT_FALSE(table.get("/broken.css"));
}

TEST(AssetTable, PolicyHashesAreEveryScriptHashForAnyKey) {
  SmallTable t;
  const AssetTable table = t.table();
  EXPECT_EQ(table.policy_hashes("/icons/send.svg"), t.hashes());
  EXPECT_EQ(table.policy_hashes("/index.html"), t.hashes());
}

struct ServeCase {
  std::string path;
  std::string key;
  std::string type;
  bool policy;
};

TEST(ServeAsset, PathsFallbacksAndContentTypes) {
  SmallTable t;
  const AssetTable table = t.table();
  // Empty and "/" paths serve the page, and a trailing slash is dropped. Escapes are decoded
  // before the lookup, and unknown or wrongly cased paths fall back to /index.html. The content
  // type comes from a fixed list of extensions, and only the page document carries a policy.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/ostra/idle.png/", "/ostra/idle.png", "image/png", false},
      {"/icons/send%2Esvg", "/icons/send.svg", "image/svg+xml", false},
      {"/icons/send.svg", "/icons/send.svg", "image/svg+xml", false},
      {"/index", "/index.html", "text/html", true},
      {"/velka", "/index.html", "text/html", true},
      {"/Index.html", "/index.html", "text/html", true},
      {"/app.js", "/app.js", "text/javascript", false},
      {"/styles.css", "/styles.css", "text/css", false},
      {"/fonts/inter.woff2", "/fonts/inter.woff2", "font/woff2", false},
      {"/fonts/Inter-OFL.txt", "/fonts/Inter-OFL.txt", "text/plain", false},
      {"/ostra/idle.webm", "/ostra/idle.webm", "video/webm", false},
      {"/agent-shell/banned-words.json", "/agent-shell/banned-words.json", "application/json",
       false},
      // Text bytes under an extension outside the list count as text/html.
      {"/data.bin", "/data.bin", "text/html", false},
      // A damaged stream falls through to the page document.
      {"/broken.css", "/index.html", "text/css", true},
      // A missing picture gets the page document, typed by the request path's extension list.
      {"/missing.png", "/index.html", "text/html", true},
      {"/%69ndex.html", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(table, c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // Bytes are compared with the original of the served key, so every fallback must serve the
    // page's own bytes.
    EXPECT_EQ(served->bytes, t.file(c.key));
    EXPECT_EQ(served->security_policy.has_value(), c.policy);
  }
}

TEST(ServeAsset, DocumentPolicyCarriesTheScriptHashesAfterSelf) {
  SmallTable t;
  auto served = serve_asset(t.table(), "/velka");
  ASSERT_TRUE(served);
  const auto h = t.hashes();
  // The sorted script hashes follow 'self' inside script-src, separated by single spaces.
  EXPECT_EQ(*served->security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " +
                std::string(h[0]) + " " + std::string(h[1]) +
                "; connect-src ipc: http://ipc.localhost");
}

TEST(ServeAsset, NothingWithoutThePageDocument) {
  const std::string stored = brotli("x");
  const AssetEntry entries[] = {{"/a.js", stored}};
  // A table with no hashes and no documents.
  const AssetTable table(entries, {}, {});
  // With no /index.html there is no fallback, so a miss serves nothing, while an existing key is
  // still served.
  EXPECT_FALSE(serve_asset(table, "/missing"));
  ASSERT_TRUE(serve_asset(table, "/a.js"));
}

TEST(PercentDecode, ValidEscapesOnly) {
  // Only '%' followed by two hex digits of either case is decoded; short or non-hex sequences are
  // copied as they are. In "%%41" the first '%' is kept and the next three characters decode, and
  // "%00" gives a NUL byte.
  const std::pair<std::string, std::string> cases[] = {
      {"/icons/send%2Esvg", "/icons/send.svg"},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%zz", "a%zz"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PolicyWithHashes, AppendsOnlyToScriptSrc) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  // Hashes go at the end of the directive named exactly script-src. An empty list leaves the
  // policy unchanged, and script-src-elem is not matched.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(policy_with_hashes(SECURITY_POLICY, {}), SECURITY_POLICY);
  EXPECT_EQ(policy_with_hashes("script-src-elem 'self'", hashes), "script-src-elem 'self'");
}

// The table built into the program holds exactly the files of ui/ (plus the fonts), each
// decoding to the file's bytes, and one hash per script equal to the SHA-256 of what is served.
TEST(EmbeddedAssets, MatchTheUiFolderAndTheirHashes) {
  // Walks ui/ recursively. Each regular file's key is "/" plus its generic relative path, and get
  // must return that file's exact bytes.
  const AssetTable& table = ui_assets();
  const std::filesystem::path ui = testing::source_dir() / "ui";
  std::size_t from_folder = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++from_folder;
    const std::string key = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
    SCOPED_TRACE(key);
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, testing::read_file(entry.path()));
  }
  // Font entries are the only ones allowed beyond the files of ui/.
  std::size_t fonts = 0;
  for (const auto& e : table.entries())
    fonts += e.key.starts_with("/fonts/") ? 1 : 0;
  EXPECT_EQ(table.entries().size(), from_folder + fonts);

  std::vector<std::string> expected;
  for (const auto& e : table.entries()) {
    auto bytes = table.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    // Every .js entry is hashed from its decoded bytes, which is exactly what gets served.
    if (e.key.ends_with(".js")) expected.push_back("'sha256-" + sha256_base64(*bytes) + "'");
  }
  std::sort(expected.begin(), expected.end());
  const auto hashes = table.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), expected.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i], expected[i]);
    // 53 characters: 8 for "'sha256-", 44 of base64 for the 32-byte digest, and the closing quote.
    EXPECT_EQ(hashes[i].size(), 53u);
  }
  // The embedded keys must be in sorted order, the same layout SmallTable copies.
  EXPECT_TRUE(
      std::is_sorted(table.entries().begin(), table.entries().end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

TEST(EmbeddedAssets, ServedDocumentPolicyIsThePageTestsPolicy) {
  const AssetTable& table = ui_assets();
  auto served = serve_asset(table, "/");
  ASSERT_TRUE(served);
  // The expected policy is SECURITY_POLICY with each hash, preceded by a space, inserted right
  // after "script-src 'self'".
  std::string joined;
  for (auto h : table.policy_hashes("/index.html"))
    joined.append(" ").append(h);
  std::string expected(SECURITY_POLICY);
  const std::string self = "script-src 'self'";
  expected.replace(expected.find(self), self.size(), self + joined);
  EXPECT_EQ(served->security_policy, expected);
}

}  // namespace
}  // namespace zovodevado::shell
