/*
 * Builds PublicError and the scrubbing its message gets on construction. redact_text cuts the text
 * once into pieces at Unicode white space and trims the wrapping punctuation from each word.
 * replacement_for judges the remaining core by ordered rules, and the first match gives the text
 * put back between the kept punctuation. The debug form quotes both fields with escapes, and
 * to_public maps the error kinds to fixed codes and sentences.
 */
#include "core/base/error.h"

#include <array>
#include <nlohmann/json.hpp>
#include <ostream>

#include "core/base/json/writer.h"
#include "core/base/text.h"

namespace zovodevado {

PublicError::PublicError(std::string_view code, std::string_view message)
    : code_(code), message_(redact_text(message)) {}

// redact_text reads the string before it is cleared, and clearing leaves the caller's moved-in
// string empty instead of holding the unscrubbed text.
PublicError::PublicError(std::string_view code, std::string&& message)
    : code_(code), message_(redact_text(message)) {
  message.clear();
}

void write(json::Writer& w, const PublicError& e) {
  w.begin_object().member("code", e.code()).member("message", e.message()).end_object();
}

std::string PublicError::to_json() const {
  json::Writer w(json::Style::Compact);
  write(w, *this);
  return w.take();
}

nlohmann::json PublicError::to_json_value() const {
  return nlohmann::json{{"code", code_}, {"message", message_}};
}

namespace {

// Quotes a text the way a debug form shows it: backslash, quote and control characters escaped.
void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u{";
          if (b >= 0x10) out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string PublicError::debug() const {
  std::string out = "PublicError { code: ";
  append_debug_quoted(out, code_);
  out += ", message: ";
  append_debug_quoted(out, message_);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const PublicError& e) {
  return os << e.debug();
}

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// The twelve punctuation characters trimmed from both ends of a word before it is judged.
bool is_wrapping_punct(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// A case-insensitive substring match on ASCII letters, so "api_key" and "Authorization" match, and
// so does "MONKEY" through KEY.
bool name_looks_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY", "AUTH", "BEARER", "CREDENTIAL"};
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view w : kWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

bool is_email(std::string_view core) {
  const std::size_t at = core.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = core.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos) return false;
  if (domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  return core.back() != '.';
}

// The core must be non-empty. Matches "/usr/bin" but not "/x", a four-byte-or-longer form with any
// byte before ":/" or ":\" such as "C:\x", and "~/..." forms.
bool is_path(std::string_view core) {
  if (core.front() == '/' && core.find('/', 1) != std::string_view::npos) return true;
  if (core.size() >= 4 && core[1] == ':' && (core[2] == '/' || core[2] == '\\')) return true;
  return core.starts_with("~/");
}

// The replacement of one core, or empty text when the core stays. For the secret-setting rule
// the replacement keeps the name, so it is built here.
std::string replacement_for(std::string_view core, bool after_bearer) {
  const std::string lower = base::ascii_lower(core);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return "[link]";
  if (lower.find(".gguf") != std::string::npos || lower.ends_with(".partial")) {
    return "[model file]";
  }
  if (is_path(core)) return "[path]";
  // Any core right after the word "bearer" is redacted, unless one of the three rules above
  // already matched.
  if (after_bearer) return "[redacted]";
  // Only a name of 1 to 80 bytes before the first '=' counts. The value is redacted, keeping the
  // name, when the name looks secret, or the value looks like a token or is 32+ hex digits:
  // "api_key=abc" gives "api_key=[redacted]".
  if (const std::size_t eq = core.find('='); eq != std::string_view::npos && eq >= 1 && eq <= 80) {
    std::string_view name = core.substr(0, eq);
    std::string_view value = core.substr(eq + 1);
    if (!value.empty() && (name_looks_secret(name) || looks_like_token(value) ||
                           (value.size() >= 32 && all_hex(value)))) {
      return std::string(name) + "=[redacted]";
    }
  }
  if (is_email(core)) return "[email]";
  if (core.size() >= 32 && all_hex(core)) return "[redacted]";
  // A core beginning "eyJ" with exactly two dots anywhere in it is redacted.
  if (core.size() >= 3 && core.starts_with("eyJ")) {
    std::size_t dots = 0;
    for (char c : core)
      dots += c == '.' ? 1 : 0;
    if (dots == 2) return "[redacted]";
  }
  if (looks_like_token(core)) return "[redacted]";
  return {};
}

}  // namespace

bool looks_like_token(std::string_view word) {
  if (word.size() < 24) return false;
  bool digit = false;
  bool letter = false;
  for (char c : word) {
    if (is_ascii_digit(c)) {
      digit = true;
    } else if (is_ascii_letter(c)) {
      letter = true;
    } else if (c != '-' && c != '_' && c != '+' && c != '/' && c != '=') {
      return false;
    }
  }
  return digit && letter;
}

std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool prev_bearer = false;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  // One pass over the characters; each piece is judged once, so the work stays linear.
  while (piece_start < text.size()) {
    std::size_t word_end = text.size();
    std::size_t piece_end = text.size();
    // Scans to the next valid white-space character, since invalid UTF-8 never ends a word;
    // without one, the word and the piece run to the end of the text.
    while (i < text.size()) {
      base::Utf8Char c = base::decode_utf8(text, i);
      if (c.valid && base::is_unicode_space(c.cp)) {
        word_end = i;
        // The piece includes the white-space character, which is copied back unchanged after the
        // word, keeping the white space exactly.
        piece_end = i + c.len;
        i = piece_end;
        break;
      }
      i += c.len;
    }
    std::string_view word = text.substr(piece_start, word_end - piece_start);
    std::size_t lead = 0;
    while (lead < word.size() && is_wrapping_punct(word[lead]))
      ++lead;
    std::size_t trail = word.size();
    // trail stops at lead, so a word made only of punctuation leaves an empty core instead of
    // overlapping trims.
    while (trail > lead && is_wrapping_punct(word[trail - 1]))
      --trail;
    std::string_view core = word.substr(lead, trail - lead);

    // An empty core is never judged, since is_path reads its first byte.
    std::string replacement = core.empty() ? std::string() : replacement_for(core, prev_bearer);
    if (replacement.empty()) {
      out.append(word);
    } else {
      out.append(word.substr(0, lead));
      out.append(replacement);
      out.append(word.substr(trail));
    }
    out.append(text.substr(word_end, piece_end - word_end));
    // Holds for the next piece only. In "Authorization: Bearer abc123", "Authorization:" and
    // "Bearer" stay and "abc123" becomes [redacted]; an empty piece between two white-space
    // characters clears the flag.
    prev_bearer = base::ascii_lower(core) == "bearer";
    piece_start = piece_end;
  }
  return out;
}

PublicError to_public(RemoteError e) {
  // SignedOut, and any value outside the listed kinds, falls through to the signed-out record, so
  // every input gets one.
  switch (e) {
    case RemoteError::Offline:
      return PublicError("computer_offline",
                         "That computer is not connected right now. Check that Varodo Vira is "
                         "open on it, then try again.");
    case RemoteError::DidNotAnswer:
      return PublicError("computer_did_not_answer",
                         "That computer did not answer. Choose Trust on it when it asks, then try "
                         "again.");
    case RemoteError::WrongComputer:
      return PublicError("wrong_computer", "That computer is not one of your account's computers.");
    case RemoteError::ConnectionLost:
      return PublicError("connection_lost", "The connection to that computer was lost. Try again.");
    case RemoteError::MessageTooLarge:
      return PublicError("message_too_large", "That message is too large to send.");
    case RemoteError::SignedOut:
      break;
  }
  return PublicError("signed_out", "Sign in to continue.");
}

PublicError to_public(UpdateError e) {
  // Disk and any unlisted value fall through to the disk record.
  switch (e) {
    case UpdateError::Refused:
      return PublicError("update_refused", "The update is not available from here.");
    case UpdateError::Network:
      return PublicError("update_network", "Could not reach the download server.");
    case UpdateError::Manifest:
      return PublicError("update_manifest", "The update information was not valid.");
    case UpdateError::Mismatch:
      return PublicError("update_mismatch",
                         "The download did not match its checksum and was removed.");
    case UpdateError::Disk:
      break;
  }
  return PublicError("update_disk", "The update could not be saved on this computer.");
}

}  // namespace zovodevado
