#pragma once
// json::Writer: the pretty form of data files and the compact form of replies, events and JSON
// stored as text. Records write their members in declaration order; general values write object
// members in their stored (byte) order. Texts escape only what must be escaped; doubles use the
// shortest digits that read back exactly, laid out as "2.0", "0.001234", "1e+16" or "1.5e-7";
// non-finite doubles are null. Writing never fails. Not thread-safe: one writer per output.
//
// Usage:
//   json::Writer w(json::Style::Pretty);
//   w.begin_object().member("name", p.name).member("onboarded", p.onboarded).end_object();
//   std::string bytes = w.take();
// A record type T gets a free function `void write(json::Writer&, const T&)` next to it, found by
// argument-dependent lookup, so `w.member("localModel", settings.local_model)` just works.

#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovodevado::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer;

template <class T>
concept WritableRecord = requires(Writer& w, const T& t) {
  write(w, t);
};

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}
  // Writes into `buffer` (emptied first), so a caller that writes often can keep one buffer's
  // capacity from one use to the next (take() hands it back).
  Writer(Style style, std::string buffer) : style_(style), out_(std::move(buffer)) { out_.clear(); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; must be followed by exactly one value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double d);
  // A general value; objects write their members in the value's (byte-sorted) order.
  Writer& value(const nlohmann::json& v);
  // Text that is already one complete compact JSON value (written as it stands).
  Writer& raw(std::string_view json_text);

  // value(x) for the common member types; records through their write() overload.
  Writer& value(bool b) { return boolean(b); }
  Writer& value(std::string_view s) { return string(s); }
  Writer& value(const std::string& s) { return string(s); }
  Writer& value(const char* s) { return string(s); }
  Writer& value(std::nullptr_t) { return null(); }
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) Writer& value(I n) { return i64(n); }
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) Writer& value(I n) { return u64(n); }
  template <std::floating_point F>
  Writer& value(F d) {
    return f64(static_cast<double>(d));
  }
  template <class T>
  Writer& value(const std::optional<T>& o) {
    if (o) return value(*o);
    return null();
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& e : list)
      value(e);
    return end_array();
  }
  template <WritableRecord T>
  Writer& value(const T& record) {
    write(*this, record);
    return *this;
  }

  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  Writer& member(std::string_view k, const char* v) {
    key(k);
    return string(v);
  }
  // Writes the member only when the optional holds a value (for records that leave keys out).
  template <class T>
  Writer& member_if(std::string_view k, const std::optional<T>& v) {
    if (v) member(k, *v);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Appends to `out` (the writer's own buffer is used as scratch and left empty).
  void append_to(std::string& out);
  // Drops the text written so far (capacity kept) while the open containers stay open, so a large
  // value can be handed on in pieces: write part of it, pass str() on, clear_text(), go on.
  void clear_text() { out_.clear(); }
  // Swaps the text written so far with `buffer` (the open containers stay open): a way to hand a
  // piece on without copying it. The writer goes on after whatever `buffer` held, so pass an
  // empty one.
  void swap_text(std::string& buffer) { out_.swap(buffer); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  Style style_;
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Low-level pieces, shared with code that writes JSON text by hand.
void append_string(std::string& out, std::string_view s);  // quoted and escaped
void append_double(std::string& out, double d);            // the layout above; null if not finite

std::string to_compact(const nlohmann::json& v);
std::string to_pretty(const nlohmann::json& v);

template <WritableRecord T>
std::string to_compact(const T& record) {
  Writer w(Style::Compact);
  write(w, record);
  return w.take();
}
template <WritableRecord T>
std::string to_pretty(const T& record) {
  Writer w(Style::Pretty);
  write(w, record);
  return w.take();
}

}  // namespace zovodevado::json
