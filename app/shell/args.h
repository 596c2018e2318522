#pragma once
// Argument decoding: turns the argument object of a page request into the typed arguments of one
// command, in the order the command declares them, with the exact failure texts the page shows
// when its arguments are wrong:
//
//   invalid args `{key}` for command `{command}`: {detail}
//
// where detail says the key is missing, that the request carried a byte body, or what the JSON
// reader found in place of the wanted type ("invalid type: integer `5`, expected a string").
// Keys no argument names are ignored; the first failing argument in declared order is reported,
// whatever order the keys came in.
//
// Pure functions over the request text; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/command_table.h"
#include "core/base/result.h"

namespace zovodevado::shell {

// What the page sent as the request body: a JSON text (normally an object), or raw bytes, which no
// command accepts.
struct Body {
  enum class Kind : std::uint8_t { Json, Bytes };
  Kind kind = Kind::Json;
  std::string_view json = "{}";

  static Body from_json(std::string_view text) { return {Kind::Json, text}; }
  static Body bytes() { return {Kind::Bytes, {}}; }
};

// One decoded argument. Which members hold the value depends on the argument's kind.
struct ArgValue {
  bool present = false;           // false for an optional argument that was missing or null
  bool flag = false;              // Flag, OptFlag
  std::uint64_t number = 0;       // U64, OptU64
  std::string text;               // Text, OptText; SettingsPatch: the object as compact JSON
  std::vector<std::string> list;  // TextList, OptTextList; JsonList: each value as compact JSON
};

// The decoded arguments of one request, indexed in declared order. Handlers read them with the
// accessor of the argument's kind; the take_ forms move the value out.
class Args {
 public:
  ArgValue& at(std::size_t i) { return values_[i]; }
  const ArgValue& at(std::size_t i) const { return values_[i]; }

  const std::string& text(std::size_t i) const { return values_[i].text; }
  std::string take_text(std::size_t i) { return std::move(values_[i].text); }
  std::optional<std::string> take_opt_text(std::size_t i);
  bool flag(std::size_t i) const { return values_[i].flag; }
  std::optional<bool> opt_flag(std::size_t i) const;
  std::uint64_t u64(std::size_t i) const { return values_[i].number; }
  std::optional<std::uint64_t> opt_u64(std::size_t i) const;
  std::vector<std::string> take_list(std::size_t i) { return std::move(values_[i].list); }
  std::optional<std::vector<std::string>> take_opt_list(std::size_t i);
  // SettingsPatch: the object's compact JSON text, for the settings record's reader.
  const std::string& json_text(std::size_t i) const { return values_[i].text; }

 private:
  std::array<ArgValue, MAX_ARGS> values_{};
};

// Checks a SettingsPatch object (given as compact JSON text) the way the settings record reads
// it; answers the reader's failure text, or nothing when it reads. The default accepts any object.
using PatchCheck = std::optional<std::string> (*)(std::string_view compact_json);

// The failure text for argument `key` of `command` with the given detail.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);

// Decodes the arguments of `spec` from `body` into `out`; the failure text otherwise (plain text,
// not yet a JSON string).
[[nodiscard]] expected<void, std::string> decode_args(const CommandSpec& spec, const Body& body,
                                                      Args& out, PatchCheck check_patch = nullptr);

}  // namespace zovodevado::shell
