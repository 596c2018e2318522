/*
 * Runs HTTP requests on libcurl's multi interface, driven by Asio instead of by threads. One
 * CurlService per execution context owns the multi handle, a strand, curl's timeout timer and a
 * map of socket watchers; curl's socket and timer callbacks arm Asio waits, and those waits feed
 * events back through action, which then drains finished transfers. Each request is a Transfer
 * shared between the strand, where curl calls on_header and on_write, and the awaiting coroutine;
 * the two meet on fields under `mu` and a one-slot channel that wakes the waiter. send builds the
 * easy handle, hands it to the service and waits for the head; Response::next_piece then drains
 * buffered body bytes and unpauses curl once the reader has caught up.
 */
#include "core/platform/net/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/net/tls_pin.h"

namespace zovodevado::platform::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The final return covers a value outside the listed enumerators, such as one made by a cast.
std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Cancelled: return "cancelled";
    case HttpErrorKind::TooLarge: return "too_large";
    case HttpErrorKind::Other: return "other";
  }
  return "other";
}

namespace {

// Each byte is converted to unsigned char before tolower, so bytes above 127 are valid arguments;
// strings of different lengths return false at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Front trimming removes only spaces and tabs, while the back also loses CR and LF, so a header
// line arriving with its terminator trims to its content; a bare "\r\n" becomes empty, which
// on_header takes as the end of a head.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names are tokens; values may not carry line breaks or NUL (no header injection).
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes, space, DEL, non-ASCII bytes and the colon all fail, so a name like "X Foo" or
    // "X:Foo" is rejected.
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  // The three-character view is built with an explicit length so that NUL is part of the set; a
  // plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// While the reader is behind by this much, curl is paused instead of buffering more.
constexpr std::size_t kHighWater = 4 * 1024 * 1024;

// Called both from the HttpClient constructor and from service init; call_once makes
// curl_global_init run a single time even if these race.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Linear scan in which the first match wins; the returned view points into `headers` and is valid
// only while that entry is unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

namespace detail {

class CurlService;

// One request in flight. The curl handle and the timer belong to the service's strand; the
// fields under `mu` are shared with the reading coroutine, which is woken through `signal`.
struct Transfer {
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  // With capacity 1, try_send in notify never blocks, and a wake-up sent while one is already
  // queued is dropped; this is harmless because each waiter re-reads the shared state after
  // waking.
  Transfer(asio::any_io_executor ex, asio::strand<asio::any_io_executor> strand)
      : signal(ex, 1), idle_timer(strand) {}

  CURL* easy = nullptr;
  // Handed to curl as CURLOPT_HTTPHEADER, so it must live as long as the easy handle; EasyDeleter
  // frees both together.
  curl_slist* header_list = nullptr;
  // CURLOPT_POSTFIELDS points into this string without copying it, so the body stays here for the
  // whole transfer.
  std::string body;
  // Keeps the client's options alive, because the pinned certificate is passed to curl as a raw
  // pointer into them.
  std::shared_ptr<const ClientOptions> options;
  // Zero or negative disables the idle timer in arm_idle.
  std::chrono::milliseconds idle{0};
  std::size_t max_body = 0;
  // Counts the redirect heads on_header may still skip; it starts at the client's max_redirects.
  int redirects_left = 0;
  CurlService* service = nullptr;
  // curl writes a readable reason here; map_curl_error prefers it to the generic text for the
  // code.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Strand only.
  bool in_multi = false;
  // Refreshed by on_header, on_write, unpause and add; the idle timer measures silence from this
  // point.
  std::chrono::steady_clock::time_point last_activity;
  // The head being parsed; cleared at each status line, so interim and followed-redirect heads
  // never reach `head`.
  Headers building;
  int building_status = 0;

  Signal signal;
  asio::steady_timer idle_timer;

  std::mutex mu;
  bool head_ready = false;
  ResponseHead head;
  // Body bytes not yet taken by the reader; next_piece swaps the whole string out, so chunks that
  // arrive while the reader is busy become one piece.
  std::string pending;
  // Set when on_write asked curl to pause; the reader clears it and requests an unpause.
  bool paused = false;
  bool finished = false;
  bool cancelled = false;
  // finish, abort, cleanup and the idle timer only fill this when it is empty, so an earlier cause
  // is kept.
  std::optional<HttpError> error;
  // Body bytes accepted so far, compared against max_body in on_write.
  std::size_t received = 0;

  void notify() { signal.try_send(error_code{}); }
};

// The one curl multi handle of an io_context, driven on a strand.
class CurlService : public asio::execution_context::service {
 public:
  // The key use_service uses to find this service within a context.
  static asio::execution_context::id id;

  // Setup waits for init, because the strand needs an executor that the context alone does not
  // give.
  explicit CurlService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // cleanup returns at once when multi_ is null, so running it from both shutdown and the
  // destructor is harmless.
  ~CurlService() override { cleanup(); }

  // use_service finds or creates the one service of the executor's context; init does its work
  // only on the first call, so the strand is made from the first caller's executor.
  static CurlService& get(const asio::any_io_executor& ex) {
    auto& svc = asio::use_service<CurlService>(asio::query(ex, asio::execution::context));
    svc.init(ex);
    return svc;
  }

  // Valid only after init; get runs init before returning, so callers that reach the service
  // through get always see a strand.
  const asio::strand<asio::any_io_executor>& strand() const { return *strand_; }

  void add(const std::shared_ptr<Transfer>& t);
  void abort(const std::shared_ptr<Transfer>& t, HttpError why);
  void unpause(const std::shared_ptr<Transfer>& t);

 private:
  // Wraps a curl socket only to wait on readiness. `what` is curl's latest CURL_POLL_* interest,
  // the armed flags keep at most one wait per direction, and `closed` tells already queued
  // handlers that curl dropped the socket.
  struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& s, int fd) : sd(s, fd) {}
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool read_armed = false;
    bool write_armed = false;
    bool closed = false;
  };

  // Runs as the context shuts down, so waiting readers are failed before the Asio objects are
  // destroyed.
  void shutdown() override { cleanup(); }
  void cleanup();
  void init(const asio::any_io_executor& ex);
  void action(curl_socket_t s, int flags);
  void check_done();
  void finish(CURL* easy, CURLcode code);
  void detach(const std::shared_ptr<Transfer>& t);
  void arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd);
  void arm_idle(const std::shared_ptr<Transfer>& t);

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);

  std::once_flag init_once_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  // Null before init and after cleanup; every queued handler checks it before touching curl.
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Holds each in-flight Transfer alive while curl keeps raw pointers to it, keyed by easy handle
  // so a DONE message can find it.
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

asio::execution_context::id CurlService::id;

void CurlService::init(const asio::any_io_executor& ex) {
  std::call_once(init_once_, [&] {
    global_init();
    strand_.emplace(asio::make_strand(ex));
    timer_.emplace(*strand_);
    // From here on, curl reports socket interest and its next timeout through on_socket and
    // on_timer, with this service as user data.
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlService::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlService::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  });
}

// Fails every transfer with Cancelled and wakes its waiter before the descriptors are released and
// the multi handle is freed, so no reader is left waiting.
void CurlService::cleanup() {
  if (multi_ == nullptr) return;
  for (auto& [easy, t] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    t->in_multi = false;
    {
      std::lock_guard lock(t->mu);
      t->finished = true;
      if (!t->error) t->error = HttpError{HttpErrorKind::Cancelled, "runtime stopped"};
    }
    t->idle_timer.cancel();
    t->notify();
  }
  transfers_.clear();
  // curl closes its own sockets; the descriptors only watched them.
  for (auto& [fd, sock] : sockets_) {
    sock->closed = true;
    sock->sd.release();
  }
  sockets_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  timer_.reset();
}

// curl asks for one timeout at a time: a negative value removes it, and expires_after cancels the
// previous wait, so only the latest deadline fires. Even a zero timeout goes through the timer,
// which runs action later on the strand instead of inside curl's own callback.
int CurlService::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlService*>(userp);
  if (timeout_ms < 0) {
    self->timer_->cancel();
    return 0;
  }
  self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_->async_wait([self](error_code ec) {
    if (ec || self->multi_ == nullptr) return;
    self->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Reached from inside curl calls, which all run on the strand. REMOVE drops the watcher; any other
// value creates one watcher per descriptor once and then updates its interest and waits.
int CurlService::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlService*>(userp);
  auto it = self->sockets_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      it->second->closed = true;
      it->second->what = 0;
      it->second->sd.release();  // cancels the waits; curl owns and closes the socket
      self->sockets_.erase(it);
    }
    return 0;
  }
  if (it == self->sockets_.end()) {
    // Bound to the strand so that its wait handlers are serialized with every other curl call.
    auto sock = std::make_shared<Socket>(*self->strand_, s);
    it = self->sockets_.emplace(s, std::move(sock)).first;
  }
  // A wait already queued for a direction curl no longer wants still completes, but its handler
  // checks `what` again and skips action.
  it->second->what = what;
  self->arm(it->second, s);
  return 0;
}

// The reactor is edge-triggered: readiness that came before a wait was queued would be missed,
// so after queueing a wait the socket is polled once and acted on at once when already ready.
void CurlService::arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd) {
  bool queued = false;
  if ((sock->what & CURL_POLL_IN) && !sock->read_armed) {
    sock->read_armed = true;
    queued = true;
    // The shared_ptr capture keeps the Socket alive after on_socket erased it, so the handler can
    // still read `closed`; it re-arms only if curl did not remove the socket during action.
    sock->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, sock, fd](error_code ec) {
      sock->read_armed = false;
      if (ec || sock->closed || multi_ == nullptr) return;
      if (sock->what & CURL_POLL_IN) action(fd, CURL_CSELECT_IN);
      if (!sock->closed) arm(sock, fd);
    });
  }
  if ((sock->what & CURL_POLL_OUT) && !sock->write_armed) {
    sock->write_armed = true;
    queued = true;
    sock->sd.async_wait(asio::posix::stream_descriptor::wait_write, [this, sock, fd](error_code ec) {
      sock->write_armed = false;
      if (ec || sock->closed || multi_ == nullptr) return;
      if (sock->what & CURL_POLL_OUT) action(fd, CURL_CSELECT_OUT);
      if (!sock->closed) arm(sock, fd);
    });
  }
  // With no new wait queued, the waits already pending cover readiness, so the extra poll is
  // skipped.
  if (!queued) return;
  pollfd p{fd, 0, 0};
  if (sock->what & CURL_POLL_IN) p.events |= POLLIN;
  if (sock->what & CURL_POLL_OUT) p.events |= POLLOUT;
  // A zero timeout makes poll only sample the state. For example, revents POLLIN|POLLHUP gives
  // CURL_CSELECT_IN, and POLLERR gives CURL_CSELECT_IN|CURL_CSELECT_ERR.
  if (::poll(&p, 1, 0) > 0) {
    int flags = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) flags |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
    // Posted rather than called, because arm can run inside curl's socket callback, where action
    // must not re-enter curl.
    asio::post(*strand_, [this, sock, fd, flags] {
      if (sock->closed || multi_ == nullptr) return;
      action(fd, flags);
    });
  }
}

// Completed transfers only become visible through curl_multi_info_read, so every event is followed
// by check_done.
void CurlService::action(curl_socket_t s, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, s, flags, &running);
  check_done();
}

void CurlService::check_done() {
  int left = 0;
  // Reads messages until curl's queue is empty; only DONE messages finish a transfer.
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
  }
}

namespace {

// The detail text comes from curl's error buffer when it holds text, otherwise from the generic
// message. Codes not listed map to Other; for example, the write error caused by on_write
// returning 0 is Other, but finish keeps the TooLarge error that on_write already stored.
HttpError map_curl_error(CURLcode code, const char* buffer) {
  std::string detail = buffer != nullptr && buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  HttpErrorKind kind = HttpErrorKind::Other;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HttpErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::Timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      kind = HttpErrorKind::Tls;
      break;
    // Raised when the size curl learns ahead of time exceeds CURLOPT_MAXFILESIZE_LARGE, set in
    // send from max_body.
    case CURLE_FILESIZE_EXCEEDED:
      kind = HttpErrorKind::TooLarge;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      kind = HttpErrorKind::Cancelled;
      break;
    default:
      break;
  }
  return HttpError{kind, std::move(detail)};
}

}  // namespace

// Drops the map's reference, so the caller must hold its own shared_ptr; finish copies `t` first
// for this reason.
void CurlService::detach(const std::shared_ptr<Transfer>& t) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
  }
  t->idle_timer.cancel();
  transfers_.erase(t->easy);
}

void CurlService::finish(CURL* easy, CURLcode code) {
  auto it = transfers_.find(easy);
  // An unknown handle was already detached by abort or the idle timer.
  if (it == transfers_.end()) return;
  auto t = it->second;
  detach(t);
  {
    std::lock_guard lock(t->mu);
    t->finished = true;
    if (code != CURLE_OK && !t->error) t->error = map_curl_error(code, t->error_buffer);
    if (code == CURLE_OK && !t->head_ready) {
      // A response without a body ends here; its head is what curl saw last.
      t->head.status = t->building_status;
      t->head.headers = std::move(t->building);
      t->head_ready = true;
    }
  }
  t->notify();
}

// dispatch runs inline when the caller is already on the strand and queues otherwise. The first
// finisher's error is kept, and notify always runs so the waiter re-checks.
void CurlService::abort(const std::shared_ptr<Transfer>& t, HttpError why) {
  asio::dispatch(*strand_, [this, t, why = std::move(why)]() mutable {
    if (multi_ != nullptr) detach(t);
    {
      std::lock_guard lock(t->mu);
      if (!t->finished) {
        t->finished = true;
        if (!t->error) t->error = std::move(why);
      }
    }
    t->notify();
  });
}

// Skips transfers that are no longer in the multi handle. last_activity is refreshed so that time
// spent paused does not count as idle. Resuming can deliver buffered data at once, and can even
// complete the transfer, so check_done follows.
void CurlService::unpause(const std::shared_ptr<Transfer>& t) {
  asio::dispatch(*strand_, [this, t] {
    if (multi_ == nullptr || !t->in_multi) return;
    t->last_activity = std::chrono::steady_clock::now();
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    check_done();
  });
}

// A weak_ptr keeps a pending timer from holding a dropped transfer alive. For example, with idle
// 5000 ms and activity at 3 s, a wait due at 5 s finds now < 8 s and re-arms for 8 s.
void CurlService::arm_idle(const std::shared_ptr<Transfer>& t) {
  if (t->idle.count() <= 0) return;
  const auto due = t->last_activity + t->idle;
  t->idle_timer.expires_at(due);
  t->idle_timer.async_wait([this, weak = std::weak_ptr<Transfer>(t)](error_code ec) {
    auto tr = weak.lock();
    if (ec || !tr || !tr->in_multi || multi_ == nullptr) return;
    bool paused = false;
    {
      std::lock_guard lock(tr->mu);
      paused = tr->paused;
    }
    // A paused transfer waits on our reader, not on the server.
    if (paused || std::chrono::steady_clock::now() < tr->last_activity + tr->idle) {
      if (paused) tr->last_activity = std::chrono::steady_clock::now();
      arm_idle(tr);
      return;
    }
    // Detaching first means curl calls no more callbacks for this handle before it is marked
    // finished.
    detach(tr);
    {
      std::lock_guard lock(tr->mu);
      tr->finished = true;
      if (!tr->error) tr->error = HttpError{HttpErrorKind::Timeout, "no data within the idle limit"};
    }
    tr->notify();
  });
}

void CurlService::add(const std::shared_ptr<Transfer>& t) {
  asio::dispatch(*strand_, [this, t] {
    // The service was already cleaned up, so the request fails at once.
    if (multi_ == nullptr) {
      std::lock_guard lock(t->mu);
      t->finished = true;
      t->error = HttpError{HttpErrorKind::Cancelled, "runtime stopped"};
      t->notify();
      return;
    }
    {
      std::lock_guard lock(t->mu);
      // Finished is already true when abort ran on the strand before this add did.
      if (t->finished) return;  // cancelled before it started
    }
    // Registered before curl sees the handle, and removed again if curl refuses it.
    transfers_.emplace(t->easy, t);
    t->last_activity = std::chrono::steady_clock::now();
    const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      transfers_.erase(t->easy);
      std::lock_guard lock(t->mu);
      t->finished = true;
      t->error = HttpError{HttpErrorKind::Other, curl_multi_strerror(rc)};
      t->notify();
      return;
    }
    t->in_multi = true;
    arm_idle(t);
  });
}

namespace {

// Runs on the strand inside curl. Returning fewer bytes than delivered makes curl fail the
// transfer. For example, with max_body 10, received 8 and len 4, the total of 12 exceeds the cap
// and the transfer fails. Returning CURL_WRITEFUNC_PAUSE leaves the chunk with curl, which
// delivers it again after the unpause, so nothing is lost while `pending` stays over 4 MiB.
size_t on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(t->mu);
    if (t->finished || t->cancelled) return 0;
    if (t->max_body != 0 && t->received + len > t->max_body) {
      t->error = HttpError{HttpErrorKind::TooLarge, "body over the limit"};
      return 0;  // curl ends the transfer with a write error; ours is kept
    }
    if (t->pending.size() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Publishes the head here when on_header did not already publish it.
    if (!t->head_ready) {
      t->head.status = t->building_status;
      t->head.headers = std::move(t->building);
      t->head_ready = true;
    }
    t->pending.append(data, len);
    t->received += len;
  }
  t->notify();
  return len;
}

// curl passes one header line per call, with its terminator, for every response in the chain. For
// example, "HTTP/1.1 204 No Content" has its first space at 8, so bytes 9 to 11 give 204. A
// non-digit there returns 0, which aborts the transfer; a line too short to hold a code leaves the
// status at 0.
size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->building.clear();
    t->building_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int status = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
      }
      t->building_status = status;
    }
    return len;
  }
  const std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    const int status = t->building_status;
    if (status >= 100 && status < 200) return len;  // an interim response
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                          status == 308;
    // Skipped only when curl will follow it. With max_redirects 1, the first 302 that has a
    // Location uses up the budget, and a second 302 is then published as the head.
    if (redirect && t->redirects_left > 0 && find_header(t->building, "location")) {
      --t->redirects_left;  // curl follows this one; its head is not the response
      return len;
    }
    {
      std::lock_guard lock(t->mu);
      if (!t->head_ready) {
        t->head.status = status;
        t->head.headers = std::move(t->building);
        char* url = nullptr;
        // After followed redirects, this is the address that answered.
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
          t->head.url = url;
        t->head_ready = true;
      }
    }
    t->notify();
    return len;
  }
  // Lines without a colon are dropped. The name is kept as written, and the value is trimmed.
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->building.emplace_back(std::string(trimmed.substr(0, colon)),
                             std::string(trim_ows(trimmed.substr(colon + 1))));
  }
  return len;
}

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  // Every socket of the process is closed on exec.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// userp is the pinned hash inside the options that Transfer::options keeps alive.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  install_pinned_verify(static_cast<ssl_ctx_st*>(ssl_ctx), *static_cast<const Sha256*>(userp));
  return CURLE_OK;
}

}  // namespace

}  // namespace detail

using detail::CurlService;
using detail::Transfer;

Response::Response(std::shared_ptr<Transfer> t, ResponseHead head)
    : transfer_(std::move(t)), head_(std::move(head)) {}
// A moved-from shared_ptr is null, so the source's destructor finds no transfer and cancel returns
// at once.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // The transfer this object held is aborted before another takes its place.
    cancel();
    transfer_ = std::move(o.transfer_);
    head_ = std::move(o.head_);
  }
  return *this;
}
Response::~Response() { cancel(); }

// Setting `cancelled` stops on_write and makes readers answer Cancelled. abort runs only while the
// transfer is unfinished, and notify runs in every case to wake a waiting reader.
void Response::cancel() {
  if (!transfer_) return;
  bool done = false;
  {
    std::lock_guard lock(transfer_->mu);
    transfer_->cancelled = true;
    done = transfer_->finished;
  }
  if (!done) transfer_->service->abort(transfer_, HttpError{HttpErrorKind::Cancelled, "cancelled"});
  transfer_->notify();
}

namespace {

HttpError cancelled_error() { return HttpError{HttpErrorKind::Cancelled, "cancelled"}; }

}  // namespace

// The local shared_ptr keeps the transfer alive across suspensions even if the Response is moved.
// The checks run in a fixed order: caller cancellation, then Response::cancel, then buffered data,
// then the error, then the end; so bytes buffered before a failure are delivered before the error.
asio::awaitable<HttpResult<std::optional<std::string>>> Response::next_piece() {
  auto t = transfer_;
  if (!t) co_return unexpected(cancelled_error());
  for (int round = 0;; ++round) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      cancel();
      co_return unexpected(cancelled_error());
    }
    bool resume = false;
    {
      std::unique_lock lock(t->mu);
      if (t->cancelled) co_return unexpected(cancelled_error());
      if (!t->pending.empty()) {
        std::string out;
        out.swap(t->pending);
        // `resume` is read under the lock, and unpause is requested only after unlocking: dispatch
        // may run inline on the strand, where curl_easy_pause calls on_write, which locks the
        // non-recursive `mu`.
        resume = t->paused;
        t->paused = false;
        lock.unlock();
        if (resume) t->service->unpause(t);
        co_return std::optional<std::string>(std::move(out));
      }
      if (t->error) co_return unexpected(*t->error);
      if (t->finished) co_return std::optional<std::string>();
    }
    // Waits until the transfer changes; the loop re-reads the state, so the bound only guards
    // against a logic error spinning for ever.
    if (round > (1 << 30)) co_return unexpected(HttpError{HttpErrorKind::Other, "stalled"});
    // as_tuple returns the channel's error as a value; a set error means the wait was cancelled,
    // and the transfer is aborted.
    auto [ec] = co_await t->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cancel();
      co_return unexpected(cancelled_error());
    }
  }
}

// The check is written as piece > cap - body.size(), which cannot wrap because body never exceeds
// cap. For example, with cap 10 and 6 bytes held, a piece of 4 passes and reaches exactly 10,
// while a piece of 5 fails.
asio::awaitable<HttpResult<std::string>> Response::read_all(std::size_t cap) {
  std::string body;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return unexpected(std::move(piece).error());
    if (!*piece) break;
    if ((*piece)->size() > cap - body.size()) {
      cancel();
      co_return unexpected(HttpError{HttpErrorKind::TooLarge, "body over the limit"});
    }
    // The first piece is moved in instead of copied.
    if (body.empty()) {
      body = std::move(**piece);
    } else {
      body.append(**piece);
    }
  }
  co_return body;
}

// Options are frozen in a shared const object, so copies of the client and their transfers all see
// the same values.
HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      options_(std::make_shared<const ClientOptions>(std::move(options))) {
  global_init();
}

HttpClient::~HttpClient() = default;

namespace {

// Frees the easy handle and header list when the last holder of the transfer lets go.
struct EasyDeleter {
  // Runs after the last holder lets go, whether that is the Response, the strand map or a handler;
  // the easy handle is cleaned up before the header list it used is freed.
  void operator()(Transfer* t) const {
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    if (t->header_list != nullptr) curl_slist_free_all(t->header_list);
    delete t;
  }
};

bool has_header(const Headers& h, std::string_view name) { return find_header(h, name).has_value(); }

long ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

// Headers are validated before anything is allocated. The transfer is configured, given to the
// service, and awaited until its head is ready, its error is set, or the caller cancels.
asio::awaitable<HttpResult<Response>> HttpClient::send(Request request) {
  auto& svc = CurlService::get(executor_);
  const ClientOptions& o = *options_;
  for (const auto& [k, v] : request.headers) {
    if (!valid_header(k, v)) co_return unexpected(HttpError{HttpErrorKind::Other, "invalid header"});
  }
  std::shared_ptr<Transfer> t(new Transfer(executor_, svc.strand()), EasyDeleter{});
  t->options = options_;
  t->service = &svc;
  t->idle = request.idle_read_timeout.value_or(o.idle_read_timeout);
  t->max_body = request.max_body;
  t->redirects_left = o.max_redirects;
  t->body = std::move(request.body);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return unexpected(HttpError{HttpErrorKind::Other, "no curl handle"});
  CURL* e = t->easy;
  // A raw pointer; while the handle is in the multi handle, transfers_ keeps its target alive.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Both the first URL and any redirect target are limited to HTTP and HTTPS; other schemes fail.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::on_open_socket);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // Hides a proxy's CONNECT reply, so on_header parses only the target's heads.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L * 1024L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(o.connect_timeout));
  // A value given on the request overrides the client's; zero leaves the total time unlimited.
  const auto total = request.total_timeout.value_or(o.total_timeout);
  if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(total));
  // An empty proxy text switches off the proxy variables of the environment.
  if (!o.proxy_from_environment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.max_redirects > 0) {
    // curl drops Authorization and Cookie headers when a redirect changes host, port or scheme.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (!o.ca_bundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_bundle.c_str());
  if (o.pinned_cert) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &detail::on_ssl_ctx);
    // curl's data argument is a non-const void*; the pointed-to hash lives in options_, which the
    // transfer also holds.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Sha256*>(&*o.pinned_cert));
    // A cached connection was checked against another configuration, so never share one.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  // Lets curl refuse a body at once when its announced size is over the cap; on_write still
  // enforces the cap on bodies whose size is not announced.
  if (request.max_body != 0)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

  const std::string& m = request.method;
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  // For example, HEAD sets NOBODY; PUT with an empty body sends a zero-length body with the PUT
  // method; DELETE with no body only renames the method; a plain GET sets nothing.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!t->body.empty() || body_method) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  for (const auto& [k, v] : request.headers) {
    // curl's "Name;" form sends a header with an empty value, while "Name:" would remove that
    // header instead.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl would add these on its own; the caller's request says what is sent.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  // Blanked unless the caller set one, so that curl does not add its default form type for
  // POSTFIELDS.
  if (!has_header(request.headers, "content-type"))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  svc.add(t);
  // Aborting on cancellation keeps the transfer from running on with no reader.
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      svc.abort(t, cancelled_error());
      co_return unexpected(cancelled_error());
    }
    {
      std::lock_guard lock(t->mu);
      if (t->head_ready) break;
      if (t->error) co_return unexpected(*t->error);
      // Finished without a head or an error.
      if (t->finished) co_return unexpected(HttpError{HttpErrorKind::Other, "no response"});
    }
    auto [ec] = co_await t->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      svc.abort(t, cancelled_error());
      co_return unexpected(cancelled_error());
    }
  }
  ResponseHead head;
  {
    std::lock_guard lock(t->mu);
    // Copied under the lock, because the strand could still be writing the transfer's fields.
    head = t->head;
  }
  // The head may have been published by on_write or finish, which do not record an address.
  if (head.url.empty()) head.url = request.url;
  co_return Response(std::move(t), std::move(head));
}

asio::awaitable<HttpResult<FullResponse>> HttpClient::fetch(Request request, std::size_t cap) {
  // The cap also becomes max_body, so curl and on_write enforce it while streaming. For example,
  // with a cap of 1 MiB, a max_body of 0 or of 4 MiB becomes 1 MiB, while 512 KiB is kept.
  if (request.max_body == 0 || request.max_body > cap) request.max_body = cap;
  auto sent = co_await send(std::move(request));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto body = co_await sent->read_all(cap);
  if (!body) co_return unexpected(std::move(body).error());
  co_return FullResponse{sent->head(), std::move(*body)};
}

}  // namespace zovodevado::platform::net
