/*
 * Wraps libsodium's random source, its constant-time comparison and its hex and base64 codecs in
 * plain string and byte-vector functions. Each function that calls into the library first runs
 * ensure_sodium, whose call_once initialises it once per process and aborts if that fails.
 * Identifiers and keys fill a fixed-size array through fill_random and hex-encode it, so a key's
 * text is twice its byte count. The decoders return nothing rather than partial data when the text
 * does not parse completely.
 */
#include "core/platform/ids.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace zovodevado::platform {

namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::Standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StandardNoPad:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlSafe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::UrlSafeNoPad:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  // Reached only for a value outside the four enumerators; it falls back to the standard padded
  // alphabet.
  return sodium_base64_VARIANT_ORIGINAL;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  ensure_sodium();
  // An empty span is skipped, so the library is never called with a possibly null data pointer.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  fill_random(b);
  return b;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  // The high nibble of byte 6 becomes 4, e.g. 0xA7 becomes 0x47, which puts a 4 first in the third
  // group.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, e.g. 0xF3 becomes 0xB3, so the fourth group starts with
  // 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b);
  std::string out;
  out.reserve(36);
  // The 32 hex characters split 8-4-4-4-12, which with four dashes gives 36 characters.
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case hex fails here, so is_uuid_text accepts only the lower-case form that uuid_v4
    // produces.
    if (dash_here ? t[i] != '-' : !is_lower_hex(t[i])) return false;
  }
  return true;
}

std::string random_token_hex() {
  std::array<std::uint8_t, 32> b{};
  fill_random(b);
  return to_hex(b);
}

std::string random_hex_key() {
  std::array<std::uint8_t, 24> b{};
  fill_random(b);
  return to_hex(b);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  ensure_sodium();
  if (a.size() != b.size()) return false;
  // Two empty texts are equal; returning early keeps possibly null pointers away from
  // sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  if (bytes.empty()) return {};
  // sodium_bin2hex writes a terminating NUL, so the buffer gets one extra byte that pop_back then
  // drops: 3 bytes give a 7-byte buffer and 6 characters.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(as_bytes(bytes));
}

std::optional<Bytes> from_hex(std::string_view text) {
  ensure_sodium();
  if (text.size() % 2 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 2);
  std::size_t written = 0;
  const char* end = nullptr;
  // Success also needs parsing to consume the whole text and fill every output byte; end stops at
  // the first non-hex character.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end) !=
          0 ||
      end != text.data() + text.size() || written != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string to_base64(std::span<const std::uint8_t> bytes, Base64 variant) {
  ensure_sodium();
  if (bytes.empty()) return {};
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  // The encoded length includes a terminating NUL, so the string is cut at the first NUL.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string to_base64(std::string_view bytes, Base64 variant) {
  return to_base64(as_bytes(bytes), variant);
}

std::optional<Bytes> from_base64(std::string_view text, Base64 variant) {
  ensure_sodium();
  if (text.empty()) return Bytes{};
  // Decoded data is never longer than three quarters of the text.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_variant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The buffer is shrunk to the decoded length, e.g. "QUJDREU=" with one pad gives 5 bytes out of
  // a 9-byte buffer.
  out.resize(written);
  return out;
}

}  // namespace zovodevado::platform
