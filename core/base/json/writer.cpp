#include "core/base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace zovodevado::json {

namespace {

// 0: copy as is; 1: short escape; 2: \u00XX.
constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[static_cast<std::size_t>(c)] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  t['\b'] = 1;
  t['\t'] = 1;
  t['\n'] = 1;
  t['\f'] = 1;
  t['\r'] = 1;
  return t;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    default:
      return 'r';
  }
}

}  // namespace

namespace {

// Whether any of the eight bytes packed in `w` needs an escape: a control byte (below 0x20), '"'
// or '\\'. Exact for the block as a whole (the classic "has a byte below n" and "has a zero
// byte" tests), so blocks of plain text are copied without looking at each byte.
bool block_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((below_space | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) != 0;
}

}  // namespace

namespace {

// Writes one byte of a JSON text's content at `d`, escaped where needed; answers the new end.
char* put_text_byte(char* d, unsigned char c) {
  switch (kEscapeClass[c]) {
    case 0:
      *d++ = static_cast<char>(c);
      return d;
    case 1:
      *d++ = '\\';
      *d++ = short_escape(c);
      return d;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(d, esc, 6);
      return d + 6;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // The text is escaped straight into `out` in segments: each segment makes room for its worst
  // case (every byte a six-byte escape, plus the quotes) and keeps only what it wrote, so a long
  // text never asks for six times its size at once. The first segment opens the quotes, the last
  // one closes them.
  constexpr std::size_t kSegment = 4096;
  const char* p = s.data();
  std::size_t left = s.size();
  bool first = true;
  // Each pass takes one segment; an empty text takes one pass with nothing in it.
  do {
    const std::size_t seg = std::min(left, kSegment);
    const bool last = seg == left;
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + seg * 6 + 2, [&](char* buf, std::size_t) {
      char* d = buf + old;
      if (first) *d++ = '"';
      std::size_t i = 0;
      while (i + 8 <= seg) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (!block_needs_escape(w)) {
          std::memcpy(d, &w, 8);
          d += 8;
          i += 8;
          continue;
        }
        for (const std::size_t block_end = i + 8; i < block_end; ++i) {
          d = put_text_byte(d, static_cast<unsigned char>(p[i]));
        }
      }
      for (; i < seg; ++i)
        d = put_text_byte(d, static_cast<unsigned char>(p[i]));
      if (last) *d++ = '"';
      return static_cast<std::size_t>(d - buf);
    });
    first = false;
    p += seg;
    left -= seg;
  } while (left > 0);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  {
    std::string_view es = sci.substr(e_pos + 1);
    bool eneg = es.front() == '-';
    es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;
  }
  if (negative) out.push_back('-');
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const auto int_digits = static_cast<std::size_t>(exp) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
  out.append(ebuf, er.ptr);
}

void Writer::newline_indent(std::size_t depth) {
  // A line feed and the indentation of the common depths in one append.
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr auto kIndent = [] {
    std::array<char, 1 + 2 * kMaxDepth> t{};
    t[0] = '\n';
    for (std::size_t i = 1; i < t.size(); ++i)
      t[i] = ' ';
    return t;
  }();
  if (depth <= kMaxDepth) {
    out_.append(kIndent.data(), 1 + depth * 2);
    return;
  }
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_element_.size());
}

namespace {

bool is_plain_text(std::string_view s) {
  for (char c : s) {
    if (kEscapeClass[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
}

}  // namespace

Writer& Writer::key(std::string_view k) {
  // The usual key (short, nothing to escape, not deeply nested) is laid out with its separator
  // and indentation straight in the buffer, in one step.
  constexpr std::size_t kMaxKey = 48;
  constexpr std::size_t kMaxDepth = 32;
  static constexpr auto kSpaces = [] {
    std::array<char, 2 * kMaxDepth> t{};
    for (char& c : t)
      c = ' ';
    return t;
  }();
  const std::size_t depth = has_element_.size();
  if (k.size() <= kMaxKey && depth <= kMaxDepth && is_plain_text(k)) {
    const std::size_t old = out_.size();
    out_.resize_and_overwrite(old + 2 + kSpaces.size() + kMaxKey + 4, [&](char* buf, std::size_t) {
      char* d = buf + old;
      if (depth > 0) {
        if (has_element_.back()) *d++ = ',';
        has_element_.back() = true;
        if (style_ == Style::Pretty) {
          *d++ = '\n';
          // All the spaces are copied (a fixed size is quick); only the depth's share is kept.
          std::memcpy(d, kSpaces.data(), kSpaces.size());
          d += depth * 2;
        }
      }
      *d++ = '"';
      std::memcpy(d, k.data(), k.size());
      d += k.size();
      *d++ = '"';
      *d++ = ':';
      if (style_ == Style::Pretty) *d++ = ' ';
      return static_cast<std::size_t>(d - buf);
    });
    after_key_ = true;
    return *this;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
    if (style_ == Style::Pretty) newline_indent(has_element_.size());
  }
  append_string(out_, k);
  if (style_ == Style::Pretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_element_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_element_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f64(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return i64(v.get<std::int64_t>());
    case T::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case T::number_float:
      return f64(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& e : v)
        value(e);
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      return end_object();
  }
  return null();
}

void Writer::append_to(std::string& out) {
  out.append(out_);
  out_.clear();
}

std::string to_compact(const nlohmann::json& v) {
  Writer w(Style::Compact);
  w.value(v);
  return w.take();
}

std::string to_pretty(const nlohmann::json& v) {
  Writer w(Style::Pretty);
  w.value(v);
  return w.take();
}

}  // namespace zovodevado::json
