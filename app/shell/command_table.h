#pragma once
// The command table: the one declaration of every command the page can call, with its mode, its
// arguments in declared order, the shared objects it needs and the kind of reply it gives. The
// dispatcher, the contract test and the page's fake bridge all iterate this table; nothing else
// lists the commands.
//
// The table is a sorted constant array; looking a name up is a binary search over string views
// that compares whole names byte for byte and never allocates. Pure data; safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zovodevado::shell {

// Synchronous commands run on the thread that delivers the page's requests and answer before the
// dispatcher returns; asynchronous ones run as tasks on the shared runtime.
enum class Mode : std::uint8_t { Sync, Async };

// How one argument is read from the request's argument object.
enum class ArgKind : std::uint8_t {
  Text,           // a JSON string
  OptText,        // missing, null, or a JSON string
  Flag,           // true or false
  OptFlag,        // missing, null, true or false
  U64,            // a whole number from 0 to 2^64-1
  OptU64,         // missing, null, or as U64
  TextList,       // an array of strings
  OptTextList,    // missing, null, or as TextList
  JsonList,       // an array of any values
  SettingsPatch,  // an object read by the settings record's reader
};

// The shared objects a command receives besides the calling web view.
enum Uses : std::uint8_t {
  USES_NOTHING = 0,
  USES_HANDLE = 1,        // the application handle
  USES_APP_STATE = 2,     // AppState
  USES_VELKA_ATTACH = 4,  // VelkaAttach
};

// What a successful command answers.
enum class ReplyKind : std::uint8_t {
  Null,            // the JSON text null
  Flag,            // true or false
  Text,            // a JSON string
  Record,          // one record object
  OptionalRecord,  // a record, or null when there is none
  List,            // an array of records or texts
  JsonValue,       // a generic JSON value
  Never,           // the command always fails
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
};

inline constexpr std::size_t MAX_ARGS = 4;

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::uint8_t arg_count = 0;
  std::array<ArgSpec, MAX_ARGS> args{};
  std::uint8_t uses = USES_NOTHING;
  ReplyKind reply = ReplyKind::Null;
  // The record the reply carries (or lists), for Record, OptionalRecord and List replies; "text"
  // for a list of texts; empty otherwise.
  std::string_view reply_type;

  std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

inline constexpr std::size_t COMMAND_COUNT = 111;

// Every command, sorted by name (byte order).
std::span<const CommandSpec> command_table();

// The index of a command in command_table(), or none. Exact whole-name match; allocation-free.
std::optional<std::size_t> find_command(std::string_view name);

// Whether the kind accepts a missing key or null.
constexpr bool is_optional(ArgKind k) {
  return k == ArgKind::OptText || k == ArgKind::OptFlag || k == ArgKind::OptU64 ||
         k == ArgKind::OptTextList;
}

// The whole table as compact JSON, for the page's fake bridge and other tools:
// [{"name":..,"mode":"sync"|"async","args":[{"key":..,"kind":..,"optional":..}],"reply":..,
//   "replyType":..}, ...] in table order, kinds and replies named as below.
std::string command_table_json();

std::string_view mode_name(Mode m);
std::string_view arg_kind_name(ArgKind k);
std::string_view reply_kind_name(ReplyKind k);

}  // namespace zovodevado::shell
