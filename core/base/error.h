#pragma once
// PublicError: the one failure record the page ever sees, a stable snake_case code and an English
// sentence. The sentence always passes through redact_text, so a text that came from a server,
// a child process or the operating system can never carry links, paths, e-mail addresses or
// secrets to the user or the log. Pure values; safe on any thread.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zovodevado {

namespace json {
class Writer;
}

class PublicError {
 public:
  PublicError() = default;
  // The code is kept as given; the message is stored scrubbed by redact_text.
  PublicError(std::string_view code, std::string_view message);
  PublicError(std::string_view code, std::string&& message);
  // Text literals would otherwise match both overloads above equally well.
  PublicError(std::string_view code, const char* message)
      : PublicError(code, std::string_view(message)) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

  // Compact JSON object {"code":...,"message":...}, the failure reply of a UI command.
  std::string to_json() const;
  // The same object as a general JSON value.
  nlohmann::json to_json_value() const;
  // The display form is the message alone; the debug form names the record and both fields.
  std::string debug() const;

  friend bool operator==(const PublicError&, const PublicError&) = default;

 private:
  std::string code_;
  std::string message_;
};

void write(json::Writer& w, const PublicError& e);
std::ostream& operator<<(std::ostream& os, const PublicError& e);  // the debug form

template <class T>
using Result = expected<T, PublicError>;
using Status = expected<void, PublicError>;

// Replaces links, paths, model file names, e-mail addresses and secret-looking words; white
// space is kept exactly. Linear in the input.
std::string redact_text(std::string_view text);
// The token test: 24+ bytes of [A-Za-z0-9-_+/=] with at least one digit and one letter.
bool looks_like_token(std::string_view word);

enum class RemoteError : std::uint8_t {
  Offline,
  DidNotAnswer,
  WrongComputer,
  ConnectionLost,
  MessageTooLarge,
  SignedOut
};
enum class UpdateError : std::uint8_t { Refused, Network, Manifest, Mismatch, Disk };

PublicError to_public(RemoteError e);
PublicError to_public(UpdateError e);

}  // namespace zovodevado
