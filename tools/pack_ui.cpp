// Build-time packer of the page: turns every file below a folder (plus extra files named on the
// command line) into a generated C++ source holding the embedded asset table. Each file is stored
// as one Brotli stream; every ".js" file also gets its script hash for the security policy, the
// Base64 SHA-256 of its exact uncompressed bytes in the form 'sha256-...'.
//
// Usage:
//   pack_ui --out <file.cpp> --function <name> --root <folder> [--file <key>=<path>]...
//
// The generated source defines `const zovodevado::shell::AssetTable& zovodevado::shell::<name>()`.
// Keys are the path below the folder with a leading "/" (or the key given with --file); a key
// given twice is an error. The output is written only when it changed, so an unchanged page does
// not rebuild the program. Exits 0 on success, 1 with a line on standard error otherwise.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "pack_ui: %s\n", message.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& bytes, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    die("cannot compress " + key);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// A C++ string literal of any bytes: printable ASCII as is, everything else as three-digit octal
// escapes (never ambiguous with a following digit), cut into lines of adjacent literals.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << '"';
}

bool is_key_text_safe(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("libsodium failed to start");
  fs::path out_path;
  std::string function;
  fs::path root;
  std::map<std::string, fs::path> files;  // key -> file, sorted by key (byte order)

  auto add = [&](std::string key, fs::path p) {
    if (!is_key_text_safe(key)) die("unsupported characters in key " + key);
    if (!files.emplace(key, std::move(p)).second) die("key given twice: " + key);
  };

  std::vector<std::pair<std::string, fs::path>> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--out") {
      out_path = value;
    } else if (arg == "--function") {
      function = value;
    } else if (arg == "--root") {
      root = value;
    } else if (arg == "--file") {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || value[0] != '/') die("bad --file " + value);
      extra.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  if (out_path.empty() || function.empty() || root.empty()) die("--out, --function and --root");

  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), root).generic_string();
    add(std::move(key), it->path());
  }
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  for (auto& [key, p] : extra)
    add(key, p);
  if (files.find("/index.html") == files.end()) die("the folder has no index.html");

  std::ostringstream src;
  src << "// Generated by tools/pack_ui from the page folder. Do not edit.\n"
      << "#include \"app/shell/assets.h\"\n\n"
      << "namespace zovodevado::shell {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  std::vector<std::string> html_keys;
  std::size_t index = 0;
  for (const auto& [key, p] : files) {
    const std::string bytes = read_all(p);
    if (key.ends_with(".js")) hashes.push_back(script_hash(bytes));
    if (key.ends_with(".html")) html_keys.push_back(key);
    src << "// " << key << " (" << bytes.size() << " bytes)\n";
    src << "constexpr char k_stored_" << index++ << "[] =\n    ";
    write_literal(src, compress(bytes, key));
    src << ";\n\n";
  }
  std::sort(hashes.begin(), hashes.end());

  src << "constexpr AssetEntry k_entries[] = {\n";
  index = 0;
  for (const auto& entry : files) {
    src << "    {\"" << entry.first << "\", {k_stored_" << index << ", sizeof(k_stored_" << index
        << ") - 1}},\n";
    ++index;
  }
  src << "};\n\nconstexpr std::string_view k_script_hashes[] = {\n";
  for (const auto& h : hashes)
    src << "    \"" << h << "\",\n";
  if (hashes.empty()) src << "    \"\",\n";
  // The page documents carry no inline scripts, so each has an empty list of its own hashes.
  src << "};\n\nconstexpr DocumentHashes k_documents[] = {\n";
  for (const auto& k : html_keys)
    src << "    {\"" << k << "\", {}},\n";
  src << "};\n\n}  // namespace\n\n"
      << "const AssetTable& " << function << "() {\n"
      << "  static const AssetTable table(k_entries, std::span(k_script_hashes, " << hashes.size()
      << "), k_documents);\n"
      << "  return table;\n}\n\n}  // namespace zovodevado::shell\n";

  const std::string text = src.str();
  if (fs::exists(out_path) && read_all(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path(), ec);
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}
