#pragma once
// Server-sent-event bodies arrive in pieces cut anywhere, even inside a line ending or a
// multi-byte character. This module turns such pieces into whole lines and the "data:" payloads
// of those lines.
//
// A line ends at a line feed; a carriage return right before it belongs to the line ending, also
// when the carriage return came at the end of one piece and the line feed at the start of the
// next (the bytes wait in the buffer until the line feed arrives). Lines are split on the raw
// bytes, so a character cut in two by a piece boundary is whole again before it is decoded.
//
// Plain values with no locking: one buffer belongs to one stream, on one task at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zovodevado::platform::net {

// The bytes of a stream received after its last line feed.
class LineSplitter {
 public:
  // Appends `bytes` and calls `on_line(std::string_view line)` for every line now complete, in
  // order, without its line ending. The view is valid only during the call.
  template <class OnLine>
  void push(std::string_view bytes, OnLine&& on_line) {
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer_.find('\n', start);
      if (lf == std::string::npos) break;
      std::size_t end = lf;
      if (end > start && buffer_[end - 1] == '\r') --end;
      on_line(std::string_view(buffer_).substr(start, end - start));
      start = lf + 1;
    }
    buffer_.erase(0, start);
  }

  // The incomplete last line.
  std::string_view pending() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

// Appends `bytes` to `buffer` and answers the payloads of the complete "data:" lines now in it:
// the text after "data:" with one leading space removed, decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD. Each line is its own payload (lines of one event are not joined);
// an empty payload counts. Every other line is dropped; the incomplete last line stays in
// `buffer`.
std::vector<std::string> sse_data_lines(std::string& buffer, std::string_view bytes);

// The payload of one line when it is a "data:" line, before decoding.
bool sse_data_payload(std::string_view line, std::string_view& payload);

// `bytes` as valid UTF-8: each maximal invalid subpart becomes U+FFFD (the usual "lossy" rule).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zovodevado::platform::net
