#include "app/shell/args.h"

#include <nlohmann/json.hpp>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

namespace zovodevado::shell {

namespace {

using json::Kind;
using json::Reader;

// The outcome of reading one argument's value while scanning the object.
struct Slot {
  bool seen = false;
  std::optional<std::string> failure;  // the reader's description of what was wrong
};

std::string_view wanted_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return "a string";
    case ArgKind::Flag:
    case ArgKind::OptFlag:
      return "a boolean";
    case ArgKind::U64:
    case ArgKind::OptU64:
      return "u64";
    case ArgKind::TextList:
    case ArgKind::OptTextList:
    case ArgKind::JsonList:
      return "a sequence";
    case ArgKind::SettingsPatch:
      return "struct SettingsPatch";
  }
  return "a string";
}

// The page's arguments arrive as a general JSON value, in whose terms a null is the unit value.
std::string null_found(std::string_view wanted) {
  std::string out = "invalid type: unit value, expected ";
  out.append(wanted);
  return out;
}

// Describes the value that is not of the wanted type and steps over it. The reader describes a
// list or an object without consuming it, so those are skipped here.
expected<void, std::string> refuse(Reader& r, Kind found, std::string_view wanted,
                                   std::optional<std::string>& failure) {
  failure = r.invalid_type(wanted).text;
  if (found == Kind::Array || found == Kind::Object) {
    if (auto st = r.skip(); !st) return unexpected(std::move(st.error().text));
  }
  return {};
}

// Reads the elements of an array already opened. After the first bad element the rest are only
// skipped, so the reader always ends behind the array and the scan of the object can go on.
expected<void, std::string> read_list(Reader& r, ArgKind kind, std::vector<std::string>& out) {
  std::optional<std::string> failure;
  out.clear();
  // Ends with the array: each turn consumes one element of the finite input.
  while (true) {
    auto more = r.next_element();
    if (!more) return unexpected(std::move(more.error().text));
    if (!*more) break;
    if (failure) {
      if (auto st = r.skip(); !st) return unexpected(std::move(st.error().text));
      continue;
    }
    if (kind == ArgKind::JsonList) {
      auto v = r.read_value();
      if (!v) return unexpected(std::move(v.error().text));
      out.push_back(json::to_compact(*v));
      continue;
    }
    auto was_null = r.take_null();
    if (!was_null) return unexpected(std::move(was_null.error().text));
    if (*was_null) {
      failure = null_found("a string");
      continue;
    }
    auto k = r.peek();
    if (!k) return unexpected(std::move(k.error().text));
    if (*k != Kind::String) {
      if (auto st = refuse(r, *k, "a string", failure); !st) return st;
      continue;
    }
    std::string s;
    if (auto st = r.read_string(s); !st) return unexpected(std::move(st.error().text));
    out.push_back(std::move(s));
  }
  if (failure) return unexpected(std::move(*failure));
  return {};
}

// Reads one argument's value into `v`. A wrong value gives its description in `slot.failure`
// (and the value is consumed); a broken document gives the reader's error as the result.
expected<void, std::string> read_arg(Reader& r, ArgKind kind, ArgValue& v, Slot& slot,
                                     PatchCheck check_patch) {
  v = ArgValue{};
  slot.failure.reset();
  auto was_null = r.take_null();
  if (!was_null) return unexpected(std::move(was_null.error().text));
  if (*was_null) {
    // An optional argument sent as null is absent; for any other it is the wrong type.
    if (!is_optional(kind)) slot.failure = null_found(wanted_name(kind));
    return {};
  }
  auto k = r.peek();
  if (!k) return unexpected(std::move(k.error().text));
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText: {
      if (*k != Kind::String) break;
      if (auto st = r.read_string(v.text); !st) return unexpected(std::move(st.error().text));
      v.present = true;
      return {};
    }
    case ArgKind::Flag:
    case ArgKind::OptFlag: {
      if (*k != Kind::Bool) break;
      auto b = r.read_bool();
      if (!b) return unexpected(std::move(b.error().text));
      v.flag = *b;
      v.present = true;
      return {};
    }
    case ArgKind::U64:
    case ArgKind::OptU64: {
      if (*k != Kind::Number) break;
      // The reader consumes a number it refuses, so the failure is the value's own.
      auto n = r.read_u64("u64");
      if (!n) {
        slot.failure = std::move(n.error().text);
        return {};
      }
      v.number = *n;
      v.present = true;
      return {};
    }
    case ArgKind::TextList:
    case ArgKind::OptTextList:
    case ArgKind::JsonList: {
      if (*k != Kind::Array) break;
      if (auto st = r.begin_array("a sequence"); !st) return unexpected(std::move(st.error().text));
      auto listed = read_list(r, kind, v.list);
      if (!listed) {
        // A bad element: the array was read to its end, so the scan can go on.
        slot.failure = std::move(listed.error());
        v.list.clear();
        return {};
      }
      v.present = true;
      return {};
    }
    case ArgKind::SettingsPatch: {
      if (*k != Kind::Object) break;
      auto value = r.read_value();
      if (!value) return unexpected(std::move(value.error().text));
      v.text = json::to_compact(*value);
      if (check_patch != nullptr) {
        if (auto bad = check_patch(v.text)) {
          slot.failure = std::move(*bad);
          v.text.clear();
          return {};
        }
      }
      v.present = true;
      return {};
    }
  }
  return refuse(r, *k, wanted_name(kind), slot.failure);
}

}  // namespace

std::optional<std::string> Args::take_opt_text(std::size_t i) {
  if (!values_[i].present) return std::nullopt;
  return std::move(values_[i].text);
}

std::optional<bool> Args::opt_flag(std::size_t i) const {
  if (!values_[i].present) return std::nullopt;
  return values_[i].flag;
}

std::optional<std::uint64_t> Args::opt_u64(std::size_t i) const {
  if (!values_[i].present) return std::nullopt;
  return values_[i].number;
}

std::optional<std::vector<std::string>> Args::take_opt_list(std::size_t i) {
  if (!values_[i].present) return std::nullopt;
  return std::move(values_[i].list);
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  std::string out;
  out.reserve(40 + command.size() + key.size() + detail.size());
  out.append("invalid args `").append(key).append("` for command `").append(command);
  out.append("`: ").append(detail);
  return out;
}

expected<void, std::string> decode_args(const CommandSpec& spec, const Body& body, Args& out,
                                        PatchCheck check_patch) {
  const auto params = spec.arguments();
  if (params.empty()) return {};

  auto missing = [&](const ArgSpec& a) {
    std::string detail = "command ";
    detail.append(spec.name).append(" missing required key ").append(a.key);
    return invalid_args_text(spec.name, a.key, detail);
  };

  if (body.kind == Body::Kind::Bytes) {
    const ArgSpec& a = params.front();
    std::string detail = "command ";
    detail.append(spec.name).append(" expected a value for key ").append(a.key);
    detail.append(" but the IPC call used a bytes payload");
    return unexpected(invalid_args_text(spec.name, a.key, detail));
  }

  std::array<Slot, MAX_ARGS> slots{};
  Reader r(body.json, false);
  auto first = r.peek();
  if (first && *first == Kind::Object && r.begin_object("a map")) {
    std::string key;
    // One pass over the object; each member is either an argument's value or skipped. The page's
    // objects cannot repeat a key; should one come twice, the later value counts.
    while (true) {
      auto more = r.next_key(key);
      if (!more)
        return unexpected(invalid_args_text(spec.name, params.front().key, more.error().text));
      if (!*more) break;
      std::size_t i = 0;
      while (i < params.size() && params[i].key != key)
        ++i;
      if (i == params.size()) {
        if (auto st = r.skip(); !st) {
          return unexpected(invalid_args_text(spec.name, params.front().key, st.error().text));
        }
        continue;
      }
      slots[i].seen = true;
      if (auto st = read_arg(r, params[i].kind, out.at(i), slots[i], check_patch); !st) {
        return unexpected(invalid_args_text(spec.name, params[i].key, st.error()));
      }
    }
  }
  // Anything but an object holds no keys: every argument counts as missing.

  for (std::size_t i = 0; i < params.size(); ++i) {
    const ArgSpec& a = params[i];
    if (slots[i].failure) return unexpected(invalid_args_text(spec.name, a.key, *slots[i].failure));
    if (!slots[i].seen) {
      if (is_optional(a.kind)) {
        out.at(i) = ArgValue{};
        continue;
      }
      return unexpected(missing(a));
    }
  }
  return {};
}

}  // namespace zovodevado::shell
