// fake_llama_server: stands in for the on-device runtime program "llama-server" in tests.
//
// Usage (exactly the arguments the runtime start passes; anything else exits with status 2):
//   llama-server -m <model> --host 127.0.0.1 --port <port> --api-key-file <file> -c 12288 -b 2048
//                --parallel 1 --threads <n> --alias <name> --no-webui -ngl <n>
//                [--mmproj <file> -ub 1024]
// It reads the key from the first line of the key file and serves, on 127.0.0.1:<port>, only
// requests with "Authorization: Bearer <key>" (401 otherwise): GET /health, GET /props and
// POST /completion (an event stream of {"content":...} events ending with
// {"content":"","stop":true}).
//
// Behaviour comes from "fake-llama.json" in the working folder (the runtime runs each build in
// its own folder, so the vulkan and cpu builds can differ), or from the file named by the
// environment variable FAKE_LLAMA_CONFIG; the keys are those of FakeLlamaConfig in
// fake_llama_server.h. Records go to the working folder: "starts.jsonl" (one line per start:
// pid, arguments, key, key file mode, LD_LIBRARY_PATH, working folder), "requests.jsonl" (one line
// per request, written before the answer) and "timing.json" (the last completion's first and last
// content event times on the steady clock).
//
// The program ends by itself after ten minutes at the latest.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/llama_server/fake_llama_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Both limits end things without help from the test: kLifetime bounds the whole process, and
// kHangLimit bounds how long a hang_after stream keeps its socket open, so a leaked fake or a
// stuck client can't hold a test forever.
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr auto kHangLimit = std::chrono::seconds(60);

// The behaviour the tests write (the same record their helpers fill in).
using Config = zovodevado::testing::FakeLlamaConfig;

// Copies one key into the field only when the key is present and not null, so a missing key keeps
// the default from FakeLlamaConfig; a value of another JSON type makes get<T> throw.
template <class T>
void take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// FAKE_LLAMA_CONFIG wins over the working-folder file when it is set and non-empty. A file that
// can't be opened gives all defaults, while a file that opens but isn't a JSON object stops the
// program with status 4 before starts.jsonl gets a line.
Config read_config() {
  Config c;
  std::string path = "fake-llama.json";
  if (const char* env = std::getenv("FAKE_LLAMA_CONFIG"); env != nullptr && *env != '\0')
    path = env;
  std::ifstream in(path);
  if (!in) return c;
  std::stringstream ss;
  ss << in.rdbuf();
  // With no callback and exceptions off, broken text gives a discarded value instead of throwing,
  // so it falls into the is_object check below.
  json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "fake-llama: unreadable config %s\n", path.c_str());
    std::exit(4);
  }
  take(j, "health_delay_ms", c.health_delay_ms);
  take(j, "never_ready", c.never_ready);
  take(j, "exit_after_ms", c.exit_after_ms);
  take(j, "exit_code", c.exit_code);
  take(j, "refuse_projector", c.refuse_projector);
  take(j, "say_stdout", c.say_stdout);
  take(j, "say_stderr", c.say_stderr);
  take(j, "props_status", c.props_status);
  take(j, "props_body", c.props_body);
  take(j, "completion_503", c.completion_503);
  take(j, "completion_reset", c.completion_reset);
  take(j, "completion_status", c.completion_status);
  take(j, "payloads_before", c.payloads_before);
  take(j, "content", c.content);
  take(j, "tokens", c.tokens);
  take(j, "token_text", c.token_text);
  take(j, "tokens_per_second", c.tokens_per_second);
  take(j, "break_after", c.break_after);
  take(j, "exit_after_events", c.exit_after_events);
  take(j, "hang_after", c.hang_after);
  take(j, "crlf", c.crlf);
  take(j, "no_space", c.no_space);
  take(j, "split_lines", c.split_lines);
  take(j, "omit_stop", c.omit_stop);
  take(j, "eof_body", c.eof_body);
  take(j, "single_write", c.single_write);
  return c;
}

// values maps each option to its single value; all keeps argv[1..] in order, options and values
// alike, for the starts record; --no-webui is the only flag taken without a value.
struct Args {
  std::map<std::string, std::string> values;
  bool no_webui = false;
  std::vector<std::string> all;
};

// Status 2 marks an argument line the fake won't take, so a test can tell it from exit_code
// (default 3) and from an unreadable config (4).
[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "fake-llama: %s\n", why.c_str());
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  static const std::set<std::string> with_value = {
      "-m",         "--host",    "--port",  "--api-key-file", "-c",       "-b",
      "--parallel", "--threads", "--alias", "-ngl",           "--mmproj", "-ub"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    a.all.push_back(arg);
    if (arg == "--no-webui") {
      a.no_webui = true;
      continue;
    }
    if (!with_value.contains(arg)) refuse("unknown argument " + arg);
    if (i + 1 >= argc) refuse("missing value for " + arg);
    if (a.values.contains(arg)) refuse("repeated argument " + arg);
    // Advancing i here makes the loop skip the value, so it is never checked as an option itself.
    a.values[arg] = argv[++i];
    a.all.push_back(a.values[arg]);
  }
  for (const char* need : {"-m", "--host", "--port", "--api-key-file", "-ngl"}) {
    if (!a.values.contains(need)) refuse(std::string("missing ") + need);
  }
  if (a.values["--host"] != "127.0.0.1") refuse("host must be 127.0.0.1");
  // Both one-sided cases refuse here: --mmproj without -ub, and -ub without --mmproj.
  if (a.values.contains("--mmproj") != a.values.contains("-ub")) refuse("--mmproj without -ub");
  return a;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Serialises every record write from the connection threads, so lines in requests.jsonl never
// interleave and timing.json is never renamed during another write.
std::mutex g_record_mu;

// Opens, appends one line and closes on each call, so the line is in the file before the caller
// goes on (the request line before the answer). Files are created with mode 0600, and a failed
// open drops the line silently.
void append_line(const std::string& file, const json& line) {
  std::lock_guard lock(g_record_mu);
  const std::string text = line.dump() + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

void write_whole(const std::string& file, const std::string& text) {
  std::lock_guard lock(g_record_mu);
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), file.c_str());
}

// One object shared by all connection threads: main sets config and key before the first thread
// starts and they are only read afterwards. completions is atomic because each POST /completion
// takes its turn number from it. started is taken when main builds the Server, so health_delay_ms
// counts from there.
struct Server {
  Config config;
  std::string key;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<int> completions{0};

  // E.g. with health_delay_ms 500, /health answers 503 for the first 500 ms after the Server was
  // built and 200 after that; never_ready keeps 503 for good.
  bool ready() const {
    if (config.never_ready) return false;
    return std::chrono::steady_clock::now() - started >=
           std::chrono::milliseconds(config.health_delay_ms);
  }

  void serve(tcp::socket sock);
  void stream_completion(tcp::socket& sock);
};

// Blocking write of every byte; any error, such as the client having gone, returns false, and
// stream_completion stops on it.
bool write_all(tcp::socket& sock, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// One HTTP/1.1 chunk: the size in lower-case hex, CRLF, the data, CRLF; e.g. 26 bytes give
// "1a\r\n" + data + "\r\n".
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A fixed-length reply with Content-Length, so the connection can carry the next request; the
// reason phrase is always "Fake" and the write result is ignored.
void answer(tcp::socket& sock, int status, std::string_view body, std::string_view type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Fake\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  write_all(sock, head + std::string(body));
}

// Pieces come from content, or with tokens above 0 from copies of token_text. Raw payloads_before
// lines go first, then one event per piece, then the stop event unless omit_stop is set.
// break_after, exit_after_events and hang_after are each compared with the count of events already
// sent, so 0 acts before the first content event, and a value at or above the piece count never
// acts.
void Server::stream_completion(tcp::socket& sock) {
  const Config& c = config;
  std::vector<std::string> pieces = c.content;
  // E.g. tokens 3 with token_text "tok " sends "tok " three times and ignores content.
  if (c.tokens > 0) pieces.assign(static_cast<std::size_t>(c.tokens), c.token_text);
  const std::string eol = c.crlf ? "\r\n" : "\n";
  const std::string prefix = c.no_space ? "data:" : "data: ";

  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  // With neither a length nor chunking, the client can find the body's end only by the close at
  // the end of this method.
  head += c.eof_body ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
  if (!write_all(sock, head)) return;

  auto emit = [&](const std::string& bytes) {
    if (c.eof_body) return write_all(sock, bytes);
    return write_all(sock, chunk(bytes));
  };
  // With single_write every line is gathered and the whole body leaves in one write.
  std::string batch;
  // With single_write, bytes pile up in batch and report success; nothing reaches the socket until
  // emit(batch) after the stop event.
  auto send = [&](const std::string& bytes) {
    if (!c.single_write) return emit(bytes);
    batch += bytes;
    return true;
  };
  // One event is the prefix, compact JSON and two line ends, e.g. data:
  // {"content":"Hello","stop":false} followed by two newlines; nlohmann's default object prints
  // the keys in sorted order.
  auto send_line = [&](const json& event) {
    const std::string line = prefix + event.dump() + eol + eol;
    if (!c.split_lines) return send(line);
    // E.g. a 40-byte line leaves as bytes 0–19, then after the pause bytes 20–39; with
    // single_write both halves still land in the one batch.
    const std::size_t half = line.size() / 2;
    if (!send(line.substr(0, half))) return false;
    // The two halves must reach the client as separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return send(line.substr(half));
  };

  // Payloads go out as given after the prefix, not JSON-encoded, so a test can send text that
  // isn't JSON or has other members.
  for (const std::string& payload : c.payloads_before) {
    if (!send(prefix + payload + eol + eol)) return;
  }

  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  // The schedule is anchored here rather than to each send, so a slow write doesn't push the later
  // events back.
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (const std::string& piece : pieces) {
    // These raw bytes bypass emit: a chunk size line of hex 400 (1024 bytes) followed by far fewer
    // bytes, then both directions shut, so the client sees the body end inside a chunk.
    if (sent == c.break_after) {
      // A chunk that promises more than it carries, then the connection goes.
      write_all(sock, "400\r\ndata: {\"content\":\"cut");
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      return;
    }
    // std::_Exit ends the whole process at once, without destructors or flushing, so every
    // connection drops and timing.json is not written.
    if (sent == c.exit_after_events) std::_Exit(c.exit_code);
    // The socket goes non-blocking so recv can poll: 0 means the client closed, and an error other
    // than would-block means the connection broke; either ends the wait, as does kHangLimit. Bytes
    // the client sends meanwhile are read and dropped.
    if (sent == c.hang_after) {
      // Keep the body open without a byte until the client leaves (or the limit passes).
      const auto until = std::chrono::steady_clock::now() + kHangLimit;
      char b[256];
      ::fcntl(sock.native_handle(), F_SETFL, O_NONBLOCK);
      while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(sock.native_handle(), b, sizeof(b), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    // Event n is due n / tokens_per_second seconds after start; e.g. at 4 per second events leave
    // at 0, 250, 500 and 750 ms. sleep_until returns at once when the send is already late.
    if (c.tokens_per_second > 0) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(sent / c.tokens_per_second));
      std::this_thread::sleep_until(due);
    }
    const std::int64_t now = steady_ns();
    // Times are taken just before the first and the last event is handed to send_line; with
    // single_write they mark when the event was queued, not when it left.
    if (sent == 0) first_ns = now;
    last_ns = now;
    if (!send_line(json{{"content", piece}, {"stop", false}})) return;
    ++sent;
  }
  // Written only when every piece was handed on, and before the stop event; an early return leaves
  // the previous file in place. With no pieces it records 0, 0 and 0 tokens.
  write_whole(
      "timing.json",
      json{{"first_token_ns", first_ns}, {"last_token_ns", last_ns}, {"tokens", sent}}.dump());
  if (!c.omit_stop) {
    if (!send_line(json{{"content", ""}, {"stop", true}})) return;
  }
  // The whole gathered body leaves as one chunk, or as one raw write under eof_body.
  if (c.single_write && !emit(batch)) return;
  boost::system::error_code ec;
  if (c.eof_body) {
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    return;
  }
  // The zero-size chunk ends the chunked body, and the connection stays open for the next request.
  write_all(sock, "0\r\n\r\n");
}

// Reads requests one after another with a buffer kept across rounds, so bytes of a pipelined next
// request carry over. Each request is written to requests.jsonl before the key check, so refused
// requests are recorded too; the key is checked before the path.
void Server::serve(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  for (int round = 0; round < 100000 && sock.is_open(); ++round) {
    http::request_parser<http::string_body> parser;
    // A body over 64 MiB makes read fail, which ends the connection without an answer.
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    const std::string method(msg.method_string());
    const std::string target(msg.target());
    // The query string is dropped, so "/health?x=1" matches /health and is recorded as "/health".
    const std::string path = target.substr(0, target.find('?'));
    std::string auth;
    if (auto it = msg.find(http::field::authorization); it != msg.end())
      auth = std::string(it->value());
    append_line(
        "requests.jsonl",
        json{{"method", method}, {"path", path}, {"authorization", auth}, {"body", msg.body()}});

    // Exact comparison: "Bearer", one space, then the key; a missing header gives an empty string,
    // which never matches because main refuses an empty key.
    if (auth != "Bearer " + key) {
      answer(sock, 401,
             R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
             "application/json");
    } else if (method == "GET" && path == "/health") {
      if (ready()) {
        answer(sock, 200, R"({"status":"ok"})", "application/json");
      } else {
        answer(sock, 503,
               R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
               "application/json");
      }
    } else if (method == "GET" && path == "/props") {
      answer(sock, config.props_status, config.props_body, "application/json");
    } else if (method == "POST" && path == "/completion") {
      // fetch_add returns the count before this request, numbering turns 0, 1, 2 and so on; e.g.
      // completion_503 2 and completion_reset 1 give 503 on turns 0 and 1, a reset on turn 2, and
      // the configured status or the stream from turn 3. Requests refused for their key take no
      // turn.
      const int n = completions.fetch_add(1);
      if (n < config.completion_503) {
        answer(sock, 503, R"({"error":{"code":503,"message":"busy"}})", "application/json");
      } else if (n < config.completion_503 + config.completion_reset) {
        // Hang up with a reset before any head.
        linger l{1, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        sock.close(ec);
        return;
      } else if (config.completion_status != 200) {
        answer(sock, config.completion_status, R"({"error":{"message":"refused"}})",
               "application/json");
      } else {
        stream_completion(sock);
        // With eof_body, or after a break, the socket is already closed and no further request can
        // be read.
        if (config.eof_body || !sock.is_open()) return;
      }
    } else {
      answer(sock, 404, R"({"error":"not found"})", "application/json");
    }
    if (!msg.keep_alive()) return;
  }
}

// Only the first line, without its newline; a missing file gives an empty string, which main
// refuses, and a trailing carriage return stays part of the key.
std::string read_key(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// Arguments are checked first, then the config and key are read, and the start is recorded before
// the say_* lines, the projector refusal and the timer, so even a start that exits at once leaves
// a starts.jsonl line. The listening socket opens last, so an answer on /health means every
// earlier step ran.
int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  Server server;
  server.config = read_config();
  const std::string key_file = args.values["--api-key-file"];
  server.key = read_key(key_file);
  if (server.key.empty()) refuse("empty key file");

  struct stat st {};
  unsigned mode = 0;
  // The mask keeps the permission bits with setuid, setgid and sticky; mode stays 0 when stat
  // fails.
  if (::stat(key_file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  json start{{"pid", ::getpid()},    {"args", args.all},      {"key", server.key},
             {"key_file", key_file}, {"key_file_mode", mode}, {"cwd", std::string(cwd)}};
  if (const char* ld = std::getenv("LD_LIBRARY_PATH"); ld != nullptr) {
    start["ld_library_path"] = std::string(ld);
  } else {
    // An explicit null tells an unset variable from an empty one; fake_llama_starts turns null
    // into no value.
    start["ld_library_path"] = nullptr;
  }
  append_line("starts.jsonl", start);

  for (const std::string& l : server.config.say_stdout)
    std::cout << l << "\n";
  std::cout.flush();
  for (const std::string& l : server.config.say_stderr)
    std::cerr << l << "\n";
  std::cerr.flush();

  // This exits before the port is bound, so the client never reaches /health on this start.
  if (server.config.refuse_projector && args.values.contains("--mmproj")) {
    std::_Exit(server.config.exit_code);
  }

  const int exit_after = server.config.exit_after_ms;
  const int exit_code = server.config.exit_code;
  // With exit_after_ms at 0 or above the process ends with exit_code at that time, otherwise with
  // status 0 after kLifetime; std::_Exit skips destructors, so the detached connection threads
  // don't hold up the end.
  std::thread([exit_after, exit_code] {
    if (exit_after >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      std::_Exit(exit_code);
    }
    std::this_thread::sleep_for(kLifetime);
    std::_Exit(0);
  }).detach();

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // std::stoi throws on text that isn't a number, which ends the program.
  const auto port = static_cast<unsigned short>(std::stoi(args.values["--port"]));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  // reuse_address lets a new start bind a port that a previous start left in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  // Status 1 for a port that can't be bound, apart from 2, 3 and 4.
  if (ec) {
    std::fprintf(stderr, "fake-llama: cannot bind port %u: %s\n", port, ec.message().c_str());
    return 1;
  }
  acceptor.listen(64, ec);
  // The loop never ends; the process stops only through std::_Exit. Accept errors are skipped, and
  // each connection gets a detached thread holding a reference to server, which lives until the
  // process ends.
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    std::thread([&server, s = std::move(sock)]() mutable { server.serve(std::move(s)); }).detach();
  }
}
