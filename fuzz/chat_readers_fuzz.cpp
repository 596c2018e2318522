// Feeds arbitrary bytes, as a server-sent-event body in pieces whose size comes from the first
// byte, to the model-server and the cloud reply readers. They must never crash; every text they
// answer must be the visible text of the raw reply they hold; the cloud reader answers no empty
// text and announces thinking at most once; and the content of a reasoning block carried by one
// extra event must never be visible. That block's content uses a byte the input cannot produce:
// 'Q' is removed from the input, and so is '\', so no JSON escape can spell it either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/cloud_chat.h"
#include "core/chat/server_chat.h"
#include "core/chat/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zovodevado::chat;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::erase_if(input, [](char c) { return c == 'Q' || c == '\\'; });
  const std::size_t split = data[0] < 128 ? input.size() / 2 : input.size();
  const std::string body = input.substr(0, split) +
                           "\ndata: {\"choices\":[{\"delta\":{\"content\":\"<think>QQQQ</think>\","
                           "\"reasoning_content\":\"QQ\"}}]}\n\n" +
                           input.substr(split);

  ServerReplyStream server;
  CloudReplyStream cloud;
  bool thinking = false;
  for (std::size_t pos = 0; pos < body.size(); pos += piece) {
    const std::string_view bytes = std::string_view(body).substr(pos, piece);
    const bool server_done = server.done;
    const bool server_error = server.error;
    if (auto shown = parse_server_chat_chunk(server, bytes)) {
      if (*shown != visible_reply_text(server.raw)) std::abort();
      if (shown->find('Q') != std::string::npos) std::abort();
    }
    if ((server_done && !server.done) || (server_error && !server.error)) std::abort();

    if (auto update = parse_cloud_chunk(cloud, bytes)) {
      if (update->kind == CloudUpdate::Kind::Thinking) {
        if (thinking || !update->text.empty()) std::abort();
        thinking = true;
      } else {
        if (update->text.empty() || update->text != visible_reply_text(cloud.raw)) std::abort();
        if (update->text.find('Q') != std::string::npos) std::abort();
      }
    }
  }
  if (server.raw != cloud.raw) std::abort();
  if (strip_template_markers(server.raw).find('Q') != std::string::npos) std::abort();
  return 0;
}
