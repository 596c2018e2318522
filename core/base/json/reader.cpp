/*
 * A pull-style JSON reader that walks one text view with a single cursor, pos_, so nothing is
 * tokenised ahead. Callers classify the next value with peek and then consume it with a typed
 * read, skip or read_value. Objects and arrays are entered with begin_object or begin_array and
 * iterated with next_key or next_element until they answer false. depth_ and the has_element_
 * stack follow the open containers and stay balanced only if each loop runs to its closing
 * bracket. Errors carry a message and, when positions are on, the line and column where reading
 * stopped; read_record_impl builds on all this to fill records.
 */
#include "core/base/json/reader.h"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json/writer.h"
#include "core/base/text.h"

namespace zovodevado::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence(const unsigned char* s, std::size_t avail) {
  // Bytes 0x80-0xC1 and 0xF5-0xFF can never start a sequence and fall through to 0; cont() also
  // fails when the text ends mid-sequence, so a truncated tail is invalid rather than read past.
  const unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by 80-9F would encode a code point below U+0800 in three bytes, an overlong
    // form.
    if (c == 0xE0 && s[1] < 0xA0) return 0;
    // ED followed by A0-BF would encode U+D800-U+DFFF, the surrogates.
    if (c == 0xED && s[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by 80-8F would be an overlong encoding of a code point below U+10000.
    if (c == 0xF0 && s[1] < 0x90) return 0;
    // F4 followed by 90 or more would be above U+10FFFF.
    if (c == 0xF4 && s[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Gives a string in the writer's quoted and escaped form, so an error message shows a found string
// as JSON text.
std::string quote_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

}  // namespace

Reader::Reader(std::string_view text, bool with_positions, std::size_t max_depth)
    : text_(text), max_depth_(max_depth), with_positions_(with_positions) {}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Error Reader::error_at(std::size_t consumed, std::string_view message) const {
  Error e{std::string(message)};
  if (!with_positions_) return e;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(consumed, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.text += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  return e;
}

Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

// Counts the offending byte as consumed, so the column names that byte 1-based: an unexpected 'x'
// at offset 0 is reported at column 1.
Error Reader::peek_error(std::string_view message) const {
  return error_at(std::min(pos_ + 1, text_.size()), message);
}

// Does not consume the value; it leaves pos_ on the value's first byte, which read_bool, skip and
// invalid_type rely on when they test text_[pos_] for 't'.
Read<Kind> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a value"));
  const char c = text_[pos_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return unexpected(peek_error("expected value"));
  }
}

// Matches the word byte by byte, so "nul" at the end of the text is an EOF error while "nulx" is
// "expected ident" at the 'x'.
Status Reader::expect_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Answers false without consuming anything when the next value is not null, so the caller can then
// read it as its real type.
Read<bool> Reader::take_null() {
  ZV_TRY(Kind k, peek());
  if (k != Kind::Null) return false;
  ZV_CHECK(expect_literal("null"));
  return true;
}

// Follows the JSON number grammar strictly: an optional minus, no leading '+', no leading zeros,
// and at least one digit after a '.' or an exponent mark. The scanned text is then converted into
// the narrowest of three forms.
Read<Reader::Number> Reader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return unexpected(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // "01" is rejected here, while "0" and "0.5" pass.
    if (pos_ < n && is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  long long exp_value = 0;
  bool exp_negative = false;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) {
      // The exponent stops growing once it reaches a billion; that is already far past any
      // double's range, and it keeps the later sum with lead from overflowing.
      if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number num{};
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      // Only the integer digits are parsed, which is the whole text here since no '.' or exponent
      // was seen. A value above the uint64 maximum fails and falls through to the double path, so
      // "18446744073709551616" reads as a double.
      auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, u);
      if (r.ec == std::errc()) {
        num.form = Number::Unsigned;
        num.u = u;
        return num;
      }
    } else {
      std::int64_t i = 0;
      // Negative integers keep the minus in the parsed range; one below the int64 minimum also
      // falls through to a double.
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc()) {
        num.form = Number::Signed;
        num.i = i;
        return num;
      }
    }
  }
  // Every other number is a double.
  num.form = Number::Double;
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars reports out of range for both overflow and underflow, so the magnitude is worked
  // out from the text itself.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero. Decide by the decimal exponent of the
    // first non-zero digit.
    long long lead = 0;  // position of the first non-zero digit relative to the point
    bool found = false;
    long long int_digits = static_cast<long long>(int_end - int_start);
    for (std::size_t i = int_start; i < int_end; ++i) {
      if (text_[i] != '0') {
        // With integer digits "00123", the first non-zero digit is at index 2 of 5, so lead is 3,
        // meaning the value lies in [10^2, 10^3).
        lead = int_digits - static_cast<long long>(i - int_start);
        found = true;
        break;
      }
    }
    if (!found) {
      std::size_t i = int_end;
      if (i < pos_ && text_[i] == '.') {
        ++i;
        long long k = 0;
        while (i < pos_ && is_digit(text_[i])) {
          --k;
          if (text_[i] != '0') {
            // For "0.00012" the first non-zero digit is the fourth after the point, so k is -4 and
            // lead is -3.
            lead = k + 1;
            found = true;
            break;
          }
          ++i;
        }
      }
    }
    // Examples: "123e400" gives 3 + 400 > 0 and is an error; "0.00012e-400" gives -3 - 400 and
    // reads as a zero keeping the sign.
    const long long magnitude = lead + (exp_negative ? -exp_value : exp_value);
    if (found && magnitude > 0) return unexpected(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return unexpected(error("invalid number"));
  }
  num.d = d;
  return num;
}

std::string Reader::describe(const Number& n) const {
  switch (n.form) {
    case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Double: {
      std::string s = "floating point `";
      append_double(s, n.d);
      return s + "`";
    }
  }
  return {};
}

// Bytes that need no change are not copied one at a time. `run` marks where the pending plain text
// starts, and it is appended in one go at a quote or a backslash.
Status Reader::scan_string(std::string& out) {
  // The opening quote is at pos_.
  ++pos_;
  out.clear();
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t run = pos_;
  while (true) {
    // Plain bytes: copy in runs.
    while (pos_ < n) {
      const unsigned char c = bytes[pos_];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) {
      pos_ = n;
      return unexpected(error("EOF while parsing a string"));
    }
    const unsigned char c = bytes[pos_];
    // A valid multi-byte sequence is only checked and stepped over; it stays inside the current
    // run and is copied with the plain bytes that surround it.
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(bytes + pos_, n - pos_);
      if (len == 0) return unexpected(peek_error("invalid unicode code point"));
      pos_ += len;
      continue;
    }
    // The run is flushed before the byte at pos_ is handled, so text before an escape lands ahead
    // of the escape's result.
    out.append(text_.data() + run, pos_ - run);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // An escape.
    ++pos_;
    if (pos_ >= n) return unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Read<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= n) return unexpected(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return unexpected(peek_error("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        ZV_TRY(std::uint32_t cp, hex4());
        // A trailing surrogate cannot start a pair, so it is rejected on its own.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return unexpected(error("EOF while parsing a string"));
          if (text_[pos_] != '\\') return unexpected(peek_error("unexpected end of hex escape"));
          ++pos_;
          if (pos_ >= n) return unexpected(error("EOF while parsing a string"));
          if (text_[pos_] != 'u') return unexpected(peek_error("unexpected end of hex escape"));
          ++pos_;
          ZV_TRY(std::uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return unexpected(error("lone leading surrogate in hex escape"));
          }
          // Combines the pair, for example D83D and DE00 into 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return unexpected(error("invalid escape"));
    }
    run = pos_;
  }
}

// Consumes the whole offending scalar so its value can be named, and points the error just past
// it. Arrays and objects are named without being consumed. Any error met while consuming the value
// wins over the type error.
Error Reader::invalid_type(std::string_view expected_what) {
  auto fail = [&](std::size_t at, const std::string& found) {
    return error_at(at, "invalid type: " + found + ", expected " + std::string(expected_what));
  };
  auto k = peek();
  if (!k) return k.error();
  switch (*k) {
    case Kind::Null: {
      if (auto s = expect_literal("null"); !s) return s.error();
      return fail(pos_, "null");
    }
    case Kind::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto s = expect_literal(t ? "true" : "false"); !s) return s.error();
      return fail(pos_, t ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto num = scan_number();
      if (!num) return num.error();
      return fail(pos_, describe(*num));
    }
    case Kind::String: {
      std::string s;
      if (auto st = scan_string(s); !st) return st.error();
      return fail(pos_, "string " + quote_text(s));
    }
    case Kind::Array: return fail(pos_, "sequence");
    case Kind::Object: return fail(pos_, "map");
  }
  return error("expected value");
}

Read<bool> Reader::read_bool() {
  ZV_TRY(Kind k, peek());
  if (k != Kind::Bool) return unexpected(invalid_type("a boolean"));
  const bool t = text_[pos_] == 't';
  ZV_CHECK(expect_literal(t ? "true" : "false"));
  return t;
}

Status Reader::read_string(std::string& out) {
  ZV_TRY(Kind k, peek());
  if (k != Kind::String) return unexpected(invalid_type("a string"));
  return scan_string(out);
}

// Only the Unsigned form is accepted. A negative integer is an "invalid value", while a fraction,
// an exponent or an integer too large for uint64 is an "invalid type" because it was scanned as a
// double.
Read<std::uint64_t> Reader::read_u64(std::string_view expected_name) {
  ZV_TRY(Kind k, peek());
  if (k != Kind::Number) return unexpected(invalid_type(expected_name));
  ZV_TRY(Number num, scan_number());
  switch (num.form) {
    case Number::Unsigned: return num.u;
    case Number::Signed:
      return unexpected(error("invalid value: " + describe(num) + ", expected " +
                              std::string(expected_name)));
    case Number::Double: break;
  }
  return unexpected(
      error("invalid type: " + describe(num) + ", expected " + std::string(expected_name)));
}

// Narrows after reading, so 4294967296 is read in full and then rejected, with the position after
// it.
Read<std::uint32_t> Reader::read_u32() {
  ZV_TRY(std::uint64_t v, read_u64("u32"));
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(error("invalid value: integer `" + std::to_string(v) + "`, expected u32"));
  }
  return static_cast<std::uint32_t>(v);
}

Read<std::int64_t> Reader::read_i64(std::string_view expected_name) {
  ZV_TRY(Kind k, peek());
  if (k != Kind::Number) return unexpected(invalid_type(expected_name));
  ZV_TRY(Number num, scan_number());
  switch (num.form) {
    case Number::Signed: return num.i;
    case Number::Unsigned:
      // Non-negative integers always scan as Unsigned, so they are accepted here up to the int64
      // maximum; 9223372036854775808 is an invalid value.
      if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(num.u);
      }
      return unexpected(error("invalid value: " + describe(num) + ", expected " +
                              std::string(expected_name)));
    case Number::Double: break;
  }
  return unexpected(
      error("invalid type: " + describe(num) + ", expected " + std::string(expected_name)));
}

// Range check after the 64-bit read, as in read_u32.
Read<std::int32_t> Reader::read_i32() {
  ZV_TRY(std::int64_t v, read_i64("i32"));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(error("invalid value: integer `" + std::to_string(v) + "`, expected i32"));
  }
  return static_cast<std::int32_t>(v);
}

// Integers are converted, so a uint64 above 2^53 may come back rounded to the nearest double.
Read<double> Reader::read_f64() {
  ZV_TRY(Kind k, peek());
  if (k != Kind::Number) return unexpected(invalid_type("f64"));
  ZV_TRY(Number num, scan_number());
  switch (num.form) {
    case Number::Unsigned: return static_cast<double>(num.u);
    case Number::Signed: return static_cast<double>(num.i);
    case Number::Double: return num.d;
  }
  return 0.0;
}

// Answers the index of the first name equal to the string. The error lists the expected names:
// one, "a or b" for two, "one of ..." for more, and its own wording when there are none.
Read<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  ZV_TRY(Kind k, peek());
  if (k != Kind::String) return unexpected(invalid_type("variant identifier"));
  std::string s;
  ZV_CHECK(scan_string(s));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return i;
  }
  std::string msg = "unknown variant `" + s + "`, expected ";
  if (names.empty()) {
    msg = "unknown variant `" + s + "`, there are no variants";
  } else if (names.size() == 1) {
    msg += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return unexpected(error(msg));
}

// Fails before incrementing, so a depth limit of N allows N nested containers and a limit of 0
// allows none. The opening bracket is consumed, and a fresh "no element yet" flag is pushed for
// advance.
Status Reader::enter(std::string_view expected_what, char open, Kind kind) {
  ZV_TRY(Kind k, peek());
  if (k != kind) return unexpected(invalid_type(expected_what));
  (void)open;
  if (depth_ + 1 > max_depth_) return unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  has_element_.push_back(0);
  return {};
}

Status Reader::begin_object(std::string_view expected_what) {
  return enter(expected_what, '{', Kind::Object);
}

Status Reader::begin_array(std::string_view expected_what) {
  return enter(expected_what, '[', Kind::Array);
}

// Moves past the separator before the next member or element of the open container: answers
// true when one follows, false after the closing bracket (which is consumed).
Read<bool> Reader::advance(char close_char, std::string_view eof_message,
                           std::string_view separator_message) {
  // Each open container keeps a flag on has_element_: the first member needs no comma, each later
  // one needs exactly one, and "[1,]" is a "trailing comma" error at the bracket.
  skip_ws();
  if (pos_ >= text_.size()) return unexpected(error(eof_message));
  const char c = text_[pos_];
  // Closing pops this container's flag and depth, so the enclosing container's state is current
  // again.
  if (c == close_char) {
    ++pos_;
    --depth_;
    has_element_.pop_back();
    return false;
  }
  if (has_element_.back() != 0) {
    if (c != ',') return unexpected(peek_error(separator_message));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a value"));
    if (text_[pos_] == close_char) return unexpected(peek_error("trailing comma"));
  }
  has_element_.back() = 1;
  return true;
}

// Leaves pos_ just past the colon, so the caller must then read or skip the member's value before
// calling again.
Read<bool> Reader::next_key(std::string& key) {
  ZV_TRY(bool more, advance('}', "EOF while parsing an object", "expected `,` or `}`"));
  if (!more) return false;
  if (text_[pos_] != '"') return unexpected(peek_error("key must be a string"));
  ZV_CHECK(scan_string(key));
  skip_ws();
  if (pos_ >= text_.size()) return unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return unexpected(peek_error("expected `:`"));
  ++pos_;
  return true;
}

Read<bool> Reader::next_element() {
  return advance(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Skipped arrays and objects go through begin_array and begin_object, so the depth limit also
// bounds the recursion of skipping.
Status Reader::skip() {
  ZV_TRY(Kind k, peek());
  switch (k) {
    case Kind::Null: return expect_literal("null");
    case Kind::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::Number: {
      ZV_TRY(Number num, scan_number());
      (void)num;
      return {};
    }
    case Kind::String: {
      std::string s;
      return scan_string(s);
    }
    case Kind::Array: {
      ZV_CHECK(begin_array("a sequence"));
      while (true) {
        ZV_TRY(bool more, next_element());
        if (!more) return {};
        ZV_CHECK(skip());
      }
    }
    case Kind::Object: {
      ZV_CHECK(begin_object("a map"));
      std::string key;
      while (true) {
        ZV_TRY(bool more, next_key(key));
        if (!more) return {};
        ZV_CHECK(skip());
      }
    }
  }
  return {};
}

// Builds a whole nlohmann::json tree. Numbers keep their scanned form, so integers stay integers,
// and recursion is bounded by the depth limit in begin_array and begin_object.
Read<nlohmann::json> Reader::read_value() {
  ZV_TRY(Kind k, peek());
  switch (k) {
    case Kind::Null:
      ZV_CHECK(expect_literal("null"));
      return nlohmann::json(nullptr);
    case Kind::Bool: {
      ZV_TRY(bool b, read_bool());
      return nlohmann::json(b);
    }
    case Kind::Number: {
      ZV_TRY(Number num, scan_number());
      switch (num.form) {
        case Number::Unsigned: return nlohmann::json(num.u);
        case Number::Signed: return nlohmann::json(num.i);
        case Number::Double: return nlohmann::json(num.d);
      }
      return nlohmann::json();
    }
    case Kind::String: {
      std::string s;
      ZV_CHECK(scan_string(s));
      return nlohmann::json(std::move(s));
    }
    case Kind::Array: {
      ZV_CHECK(begin_array("a sequence"));
      nlohmann::json arr = nlohmann::json::array();
      while (true) {
        ZV_TRY(bool more, next_element());
        if (!more) return arr;
        ZV_TRY(nlohmann::json v, read_value());
        arr.push_back(std::move(v));
      }
    }
    case Kind::Object: {
      ZV_CHECK(begin_object("a map"));
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      while (true) {
        ZV_TRY(bool more, next_key(key));
        if (!more) return obj;
        ZV_TRY(nlohmann::json v, read_value());
        // A key repeated in one object is not an error here: the later value replaces the earlier
        // one.
        obj[key] = std::move(v);
      }
    }
  }
  return nlohmann::json();
}

// Only whitespace may follow the top-level value.
Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return unexpected(peek_error("trailing characters"));
  return {};
}

// Reads a record either positionally from an array or by key from an object, calling read_field
// with ctx and the field's index for each one read. In the array form, missing trailing fields are
// allowed only if none of them is Required. Elements beyond the field count are an error.
Status read_record_impl(Reader& r, std::string_view record_name, std::span<const Field> fields,
                        void* ctx, Status (*read_field)(void*, std::size_t)) {
  ZV_TRY(Kind k, r.peek());
  const std::string expecting = "struct " + std::string(record_name);
  if (k == Kind::Array) {
    ZV_CHECK(r.begin_array(expecting));
    std::size_t i = 0;
    while (i < fields.size()) {
      ZV_TRY(bool more, r.next_element());
      if (!more) {
        // i fields were read before the bracket closed; the remaining ones are checked for
        // Required.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence == Required) {
            return unexpected(r.error("invalid length " + std::to_string(i) + ", expected " +
                                      expecting + " with " + std::to_string(fields.size()) +
                                      " elements"));
          }
        }
        return {};
      }
      ZV_CHECK(read_field(ctx, i));
      ++i;
    }
    ZV_TRY(bool more, r.next_element());
    // Any element left after the last field fails here; the array is then not closed, since the
    // error ends the read.
    if (more) return unexpected(r.error("trailing characters"));
    return {};
  }
  if (k != Kind::Object) return unexpected(r.invalid_type(expecting));
  ZV_CHECK(r.begin_object(expecting));
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) break;
    std::size_t idx = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        idx = i;
        break;
      }
    }
    // Keys that match no field are skipped whole, nested values included.
    if (idx == fields.size()) {
      ZV_CHECK(r.skip());
      continue;
    }
    // A known key repeated in one object is an error, unlike in read_value.
    if (seen[idx]) return unexpected(r.error("duplicate field `" + key + "`"));
    seen[idx] = true;
    ZV_CHECK(read_field(ctx, idx));
  }
  // Missing required fields are checked only after the closing brace, so the error points at the
  // end of the object and names the first such field in field order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Required) {
      return unexpected(r.error("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return {};
}

// One overload per supported type so records can read their fields generically; each stores the
// value through out only when the read succeeds.
Status read_into(Reader& r, bool& out) {
  ZV_TRY(out, r.read_bool());
  return {};
}
Status read_into(Reader& r, std::string& out) { return r.read_string(out); }
Status read_into(Reader& r, std::uint64_t& out) {
  ZV_TRY(out, r.read_u64());
  return {};
}
Status read_into(Reader& r, std::uint32_t& out) {
  ZV_TRY(out, r.read_u32());
  return {};
}
Status read_into(Reader& r, std::int64_t& out) {
  ZV_TRY(out, r.read_i64());
  return {};
}
Status read_into(Reader& r, std::int32_t& out) {
  ZV_TRY(out, r.read_i32());
  return {};
}
Status read_into(Reader& r, double& out) {
  ZV_TRY(out, r.read_f64());
  return {};
}
Status read_into(Reader& r, nlohmann::json& out) {
  ZV_TRY(out, r.read_value());
  return {};
}

// Parses one complete document: one value, then nothing but whitespace.
Read<nlohmann::json> parse_value(std::string_view text) {
  Reader r(text);
  ZV_TRY(nlohmann::json v, r.read_value());
  ZV_CHECK(r.finish());
  return v;
}

std::string value_text_for_reading(const nlohmann::json& value) { return to_compact(value); }

}  // namespace zovodevado::json
