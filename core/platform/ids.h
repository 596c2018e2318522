#pragma once
// Identifiers, random tokens and the byte codecs (hexadecimal and base64), all backed by
// libsodium's random source and codecs so no hand-written primitive is involved.
//
// Every function is safe on any thread. The library is initialised on first use; if that ever
// fails the process aborts, since nothing secure can be made without a random source.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zovodevado::platform {

using Bytes = std::vector<std::uint8_t>;

// A random (version 4, RFC 4122 variant) UUID as 36 lower-case characters:
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string uuid_v4();
// Whether `text` is a UUID in that 36-character lower-case form (any version).
bool is_uuid_text(std::string_view text);

// 32 random bytes as 64 lower-case hexadecimal characters (bearer tokens of loopback servers).
std::string random_token_hex();
// 24 random bytes as 48 lower-case hexadecimal characters (the on-device runtime's access key).
std::string random_hex_key();
// `n` bytes from the secure random source.
Bytes random_bytes(std::size_t n);
void fill_random(std::span<std::uint8_t> out);

// Compares two texts in time that depends only on their lengths (tokens, keys).
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// Accepts upper and lower case; nothing for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

enum class Base64 {
  Standard,       // "+/" with "=" padding
  StandardNoPad,  // "+/" without padding
  UrlSafe,        // "-_" with "=" padding
  UrlSafeNoPad,   // "-_" without padding
};
std::string to_base64(std::span<const std::uint8_t> bytes, Base64 variant = Base64::Standard);
std::string to_base64(std::string_view bytes, Base64 variant = Base64::Standard);
// Strict: the alphabet and padding of `variant` exactly, no white space; nothing otherwise.
std::optional<Bytes> from_base64(std::string_view text, Base64 variant = Base64::Standard);

}  // namespace zovodevado::platform
