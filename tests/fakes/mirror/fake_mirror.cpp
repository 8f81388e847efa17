/*
 * Serves registered files over HTTP/1.1 on a loopback listener and distorts answers as a Behavior
 * asks. An accept thread starts one thread per connection, which reads a request, appends it to
 * the log and answers it before turning to the next. The mutex guards the log, the files, the
 * behaviours, the token bucket and the connection list; the condition variable wakes both tests
 * waiting on the log and answers that are stalled or paced. The port is known only after a
 * successful Start. Stop joins the threads but keeps the log, so tests can still read it and a
 * restarted mirror goes on numbering from there.
 */
#include "tests/fakes/mirror/fake_mirror.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fakes {
namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kShutSend = SD_SEND;
constexpr int kSendFlags = 0;
void CloseSocket(socket_t s) { ::closesocket(s); }
bool InitSockets() {
  // The static's initialiser runs once per process, even when several threads arrive together, and
  // later calls reuse its result.
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}
#else
using socket_t = int;
constexpr socket_t INVALID_SOCKET = -1;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kShutSend = SHUT_WR;
// With this flag, writing to a connection the peer has closed returns an error instead of raising
// SIGPIPE, which would by default end the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseSocket(socket_t s) { ::close(s); }
bool InitSockets() { return true; }
#endif

socket_t Sock(intptr_t v) { return static_cast<socket_t>(v); }

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so bytes above 127 have to pass through unsigned
  // char first.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool ParseInt(const std::string& s, int64_t& out) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum below cannot
  // overflow. On failure `out` keeps its old value, which callers use as their default.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else is treated as no range, as
// servers do with forms they do not understand.
RangeKind ParseRange(const std::string& header, int64_t size, int64_t& start, int64_t& end) {
  // `start` and `end` are inclusive offsets and are set only for a satisfiable range or a suffix
  // form.
  const std::string h = Trim(header);
  if (h.rfind("bytes=", 0) != 0) return RangeKind::None;
  const std::string spec = Trim(h.substr(6));
  if (spec.find(',') != std::string::npos) return RangeKind::None;
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeKind::None;
  const std::string a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!ParseInt(b, y) || y == 0) return RangeKind::None;
    // A suffix counts back from the end: "bytes=-200" of 1000 bytes gives 800 to 999, and
    // "bytes=-5000" is clamped to start at 0.
    start = std::max<int64_t>(0, size - y);
    end = size - 1;
    return size > 0 ? RangeKind::Satisfiable : RangeKind::Unsatisfiable;
  }
  if (!ParseInt(a, x)) return RangeKind::None;
  if (b.empty()) {
    // An open end skips the y < x test, so a start past the end of the file reaches the size check
    // below and counts as unsatisfiable, not as no range.
    y = size - 1;
  } else if (!ParseInt(b, y) || y < x) {
    return RangeKind::None;
  }
  // The last valid offset is size - 1, so "bytes=1000-" of a 1000-byte file is already
  // unsatisfiable.
  if (x >= size) return RangeKind::Unsatisfiable;
  start = x;
  // An end past the file is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999.
  end = std::min(y, size - 1);
  return RangeKind::Satisfiable;
}

}  // namespace

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unknown code still makes a valid status line, with nothing after the space that follows
    // the number.
    default: return "";
  }
}

// Owned jointly by the serving thread and the mirror's list, so Stop can reach the socket while
// the thread is using it.
struct Mirror::Conn {
  intptr_t sock = -1;
  bool closed = false;  // guarded by Mirror::mu_
  std::string pending;  // bytes read past the previous request
};

Mirror::Mirror(std::string name) : name_(std::move(name)) {}

Mirror::~Mirror() { Stop(); }

bool Mirror::Start() { return Start("127.0.0.1", 0); }

bool Mirror::Start(const std::string& address, int port) {
  if (!InitSockets()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    return false;
  socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(s);
    return false;
  }
  // getsockname has overwritten the address with the bound one, so this is the real port even when
  // 0 was asked for.
  port_ = ntohs(addr.sin_port);
  address_ = address;
  listener_ = static_cast<intptr_t>(s);
  {
    std::lock_guard lock(mu_);
    running_ = true;
    stopping_ = false;
  }
  // Must be cleared before the thread starts, or after an earlier Stop the first socket wait would
  // return false and end the accept loop.
  halt_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Mirror::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    // Set under the mutex so that a waiter cannot test its condition, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  halt_ = true;
  cv_.notify_all();
  ::shutdown(Sock(listener_), kShutBoth);
  CloseSocket(Sock(listener_));
  // The accept thread goes first: once it has ended, no connection or thread can be added behind
  // the lists handled below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (!c->closed) ::shutdown(Sock(c->sock), kShutBoth);  // wakes a blocked recv or send
    // The threads are moved out so that they are joined without the mutex. They need it to record
    // their end and close their sockets, and would deadlock otherwise.
    threads.swap(connThreads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (auto& r : log_)
    if (r.end == RequestEnd::Open) r.end = RequestEnd::Stopped;
  conns_.clear();
  running_ = false;
}

std::string Mirror::BaseURL() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::string Mirror::URL(const std::string& path) const { return BaseURL() + path; }

void Mirror::SetFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  // Replaces the pointer, not the string, so an answer already under way finishes with the content
  // it started with.
  files_[path] = std::make_shared<const std::string>(std::move(content));
}

void Mirror::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void Mirror::SetSequence(std::vector<Behavior> perRequest, Behavior rest) {
  SetScript([perRequest = std::move(perRequest), rest = std::move(rest)](const RequestRecord& r) {
    // The index counts all requests since the mirror was created, including any before this call.
    // With two entries, requests 1 and 2 use them and request 3 gets `rest`.
    if (r.index >= 1 && static_cast<size_t>(r.index) <= perRequest.size()) return perRequest[r.index - 1];
    return rest;
  });
}

void Mirror::SetPathBehavior(const std::string& path, Behavior b) {
  std::lock_guard lock(mu_);
  pathBehaviors_[path] = std::move(b);
}

void Mirror::SetRate(int64_t bytesPerSecond, int64_t burstBytes) {
  std::lock_guard lock(mu_);
  rate_ = bytesPerSecond;
  // A burst of 0 would shrink the piece size in Answer to 0, and its send loop would never
  // advance.
  burst_ = std::max<int64_t>(burstBytes, 1);
  // The bucket starts full, so the first burst goes out without delay.
  tokens_ = static_cast<double>(burst_);
  refilled_ = std::chrono::steady_clock::now();
}

void Mirror::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    // A stall remembers the generation it began in, so this frees only the answers waiting now;
    // one that stalls later needs another release.
    ++stallGeneration_;
  }
  cv_.notify_all();
}

std::vector<RequestRecord> Mirror::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool Mirror::WaitForRequest(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // A request is logged after its head and body have been read in full, so a half-sent request
  // does not count.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(log_.size()) >= n; });
}

bool Mirror::WaitForEnd(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The size test comes first so that the record exists before it is read. `n` starts at 1, like
    // the index.
    return static_cast<int>(log_.size()) >= n && log_[n - 1].end != RequestEnd::Open;
  });
}

void Mirror::Update(int index, const std::function<void(RequestRecord&)>& f) {
  {
    std::lock_guard lock(mu_);
    // `f` runs with the mutex held, so it must not call a method that takes it.
    f(log_[index - 1]);
  }
  cv_.notify_all();
}

void Mirror::AcceptLoop() {
  for (;;) {
    if (!WaitSocket(listener_, false)) return;
    socket_t s = ::accept(Sock(listener_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return;  // the listener was closed by Stop
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto c = std::make_shared<Conn>();
    c->sock = static_cast<intptr_t>(s);
    std::lock_guard lock(mu_);
    // Checked under the lock Stop uses: a connection is either listed before Stop walks the list
    // or dropped here.
    if (stopping_) {
      CloseSocket(s);
      return;
    }
    // Applies only to connections accepted while a rate is set, so call SetRate before the client
    // connects.
    if (rate_ > 0) {
      // Loopback socket buffers would otherwise swallow hundreds of kilobytes at once and make the
      // first seconds of a throttled answer look fast.
      int buf = 32 * 1024;
      ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    }
    conns_.push_back(c);
    connThreads_.emplace_back([this, c] { Serve(c); });
  }
}

// Handles the requests of one connection in turn. Bytes read too far stay in `pending`, so a
// pipelined request is found there without another read.
void Mirror::Serve(std::shared_ptr<Conn> c) {
  for (;;) {
    // Read one request head.
    size_t headEnd;
    while ((headEnd = c->pending.find("\r\n\r\n")) == std::string::npos) {
      // Bounds a head that never ends; the connection then closes and nothing is logged.
      if (c->pending.size() > 64 * 1024) goto done;
      char buf[8192];
      if (!WaitSocket(c->sock, false)) goto done;
      const int n = static_cast<int>(::recv(Sock(c->sock), buf, sizeof buf, 0));
      if (n <= 0) goto done;
      c->pending.append(buf, static_cast<size_t>(n));
    }
    {
      RequestRecord rec;
      rec.arrived = std::chrono::steady_clock::now();
      const std::string head = c->pending.substr(0, headEnd);
      c->pending.erase(0, headEnd + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string requestLine = head.substr(0, lineEnd);
      // The path lies between the first and the last space, so "GET /a b HTTP/1.1" yields "/a b".
      // With fewer than two spaces the connection closes without an answer.
      const size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1) goto done;
      rec.method = requestLine.substr(0, sp1);
      rec.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      const bool http10 = requestLine.substr(sp2 + 1) == "HTTP/1.0";
      int64_t contentLength = 0;
      bool clientClose = http10;
      // `lineEnd` sits on the CRLF before the next header line, hence the + 2; it is npos from the
      // start when the request has no headers.
      while (lineEnd != std::string::npos) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        lineEnd = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        rec.headers.emplace_back(name, value);
        const std::string lname = Lower(name);
        // For a repeated header the last value wins in these fields, while `headers` keeps each
        // one in order.
        if (lname == "range") rec.range = value;
        if (lname == "user-agent") rec.userAgent = value, rec.hasUserAgent = true;
        if (lname == "accept") rec.accept = value, rec.hasAccept = true;
        if (lname == "content-length") ParseInt(value, contentLength);
        // An explicit header overrides the default of the version, so an HTTP/1.0 client that
        // sends "keep-alive" keeps its connection.
        if (lname == "connection") clientClose = Lower(value) == "close";
      }
      while (static_cast<int64_t>(c->pending.size()) < contentLength) {
        char buf[8192];
        if (!WaitSocket(c->sock, false)) goto done;
        const int n = static_cast<int>(::recv(Sock(c->sock), buf, sizeof buf, 0));
        if (n <= 0) goto done;
        c->pending.append(buf, static_cast<size_t>(n));
      }
      rec.body = c->pending.substr(0, static_cast<size_t>(contentLength));
      c->pending.erase(0, static_cast<size_t>(contentLength));
      int index;
      {
        std::lock_guard lock(mu_);
        // Number and position are taken under one lock. The log never shrinks, so index - 1 stays
        // the place of this record.
        rec.index = index = static_cast<int>(log_.size()) + 1;
        log_.push_back(rec);
      }
      cv_.notify_all();
      if (!Answer(*c, index) || clientClose) goto done;
    }
  }
done:
  // Marking and closing happen under one lock; otherwise Stop could shut down a handle number the
  // system had already given to another socket.
  std::lock_guard lock(mu_);
  c->closed = true;
  CloseSocket(Sock(c->sock));
}

bool Mirror::WaitSocket(intptr_t s, bool forWrite) const {
  while (!halt_) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Sock(s), &set);
    // Wakes every 50 ms to look at `halt_`. The set and the timeout are rebuilt each round because
    // select may change both.
    timeval tv{0, 50'000};
    const int r = ::select(static_cast<int>(Sock(s)) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr,
                           nullptr, &tv);
    if (r > 0) return true;
    if (r < 0) {
#ifndef _WIN32
      if (errno == EINTR) continue;
#endif
      return false;
    }
  }
  return false;
}

bool Mirror::WaitStall() {
  std::unique_lock lock(mu_);
  const uint64_t gen = stallGeneration_;
  cv_.wait(lock, [&] { return stopping_ || stallGeneration_ != gen; });
  return !stopping_;
}

bool Mirror::SleepFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // True after the full time, false on stop. Notifications meant for other waiters only make it
  // test the condition again.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Takes n bytes from the shared bucket before they are sent. With 4384 tokens, a rate of 100000
// and n = 8192, 3808 are lacking, so it waits about 38 ms.
void Mirror::Throttle(size_t n) {
  std::unique_lock lock(mu_);
  while (rate_ > 0 && !stopping_) {
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + dt * static_cast<double>(rate_));
    refilled_ = now;
    // The bucket never holds more than the burst, so a larger need could never be met.
    const double need = static_cast<double>(std::min<int64_t>(static_cast<int64_t>(n), burst_));
    if (tokens_ >= need) {
      tokens_ -= need;
      return;
    }
    // Waiting gives up the mutex, so another connection may take the tokens first; the loop
    // therefore refills and tests again.
    cv_.wait_for(lock, std::chrono::duration<double>((need - tokens_) / static_cast<double>(rate_)));
  }
}

bool Mirror::SendAll(Conn& c, const char* data, size_t n) {
  while (n > 0) {
    if (!WaitSocket(c.sock, true)) return false;
    // The cap of 1 MiB keeps the length within int. send may take less than offered, so the loop
    // continues from what it accepted.
    const int sent = static_cast<int>(::send(Sock(c.sock), data, static_cast<int>(std::min<size_t>(n, 1 << 20)), kSendFlags));
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Returns whether the connection may carry another request. The state is copied under the lock and
// used without it, so a stalled or slow answer does not hold up other connections.
bool Mirror::Answer(Conn& c, int index) {
  RequestRecord rec;
  Script script;
  std::optional<Behavior> byPath;
  std::shared_ptr<const std::string> content;
  bool haveFile = false;
  {
    std::lock_guard lock(mu_);
    rec = log_[index - 1];
    script = script_;
    std::string path = rec.path;
    // Only the lookup drops the query: "/f.bin?x=1" finds "/f.bin", while the record keeps the
    // full path.
    if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    if (auto it = pathBehaviors_.find(path); it != pathBehaviors_.end()) byPath = it->second;
    if (auto it = files_.find(path); it != files_.end()) content = it->second, haveFile = true;
  }
  // A path behaviour beats the script. The script runs on the connection's thread without the
  // mutex, so it may call the mirror but can run on several threads at once.
  const Behavior b = byPath ? *byPath : script ? script(rec) : Behavior{};
  auto end = [&](RequestEnd e) { Update(index, [&](RequestRecord& r) { r.end = e; }); };

  if (b.stall == Stall::BeforeHeaders && !WaitStall()) return end(RequestEnd::Stopped), false;

  int status = 200;
  std::string textBody;
  const char* bodyData = nullptr;
  int64_t bodyLen = 0;
  std::string contentRange;
  bool withContentRange = false;
  static const std::string kNone;
  const std::string& file = content ? *content : kNone;
  const int64_t size = static_cast<int64_t>(file.size());
  if (b.status != 0) {
    status = b.status;
    textBody = std::string(ReasonPhrase(status)) + "\n";
  } else if (!haveFile) {
    status = 404;
    textBody = "Not Found\n";
  } else {
    int64_t start = 0, last = 0;
    const RangeKind rk = (rec.range.empty() || b.ignoreRange) ? RangeKind::None : ParseRange(rec.range, size, start, last);
    if (rk == RangeKind::Unsatisfiable) {
      status = 416;
      textBody = "Range Not Satisfiable\n";
      contentRange = "bytes */" + std::to_string(size);
      withContentRange = true;
    } else if (rk == RangeKind::Satisfiable) {
      status = 206;
      int64_t from = start;
      bodyLen = last - start + 1;
      contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size);
      // For 100-199 of 1000 bytes the body becomes 900 bytes long, while Content-Range still names
      // 100-199.
      if (b.overrun) bodyLen = size - start;
      if (b.shortBy > 0) {
        bodyLen = std::max<int64_t>(0, bodyLen - b.shortBy);
        // With shortBy = 10, a request for 100-199 gets 90 bytes labelled 100-189.
        contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(start + bodyLen - 1) + "/" +
                       std::to_string(size);
      }
      if (b.wrongStart != 0) {
        // With wrongStart = 5, a request for 100-199 gets bytes from 105 on under a header that
        // still says 100. Near the end of the file the length shrinks so that the read stays
        // inside it.
        from = std::clamp<int64_t>(start + b.wrongStart, 0, size);
        bodyLen = std::min(bodyLen, size - from);
      }
      withContentRange = true;
      bodyData = file.data() + from;
    } else {
      bodyData = file.data();
      bodyLen = size;
    }
    if (b.contentRange) {
      contentRange = *b.contentRange;
      withContentRange = !contentRange.empty();
    }
  }
  // Null means that no file bytes were chosen. An empty file has a non-null pointer and goes out
  // as a body of length 0.
  if (bodyData == nullptr) {
    bodyData = textBody.data();
    bodyLen = static_cast<int64_t>(textBody.size());
  }
  const bool head = rec.method == "HEAD";
  const bool keepAlive = !b.closeConnection;

  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  h += haveFile && b.status == 0 ? "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
                                 : "Content-Type: text/plain; charset=utf-8\r\n";
  if (withContentRange) h += "Content-Range: " + contentRange + "\r\n";
  if (b.chunked)
    h += "Transfer-Encoding: chunked\r\n";
  else
    h += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
  if (!b.location.empty()) h += "Location: " + b.location + "\r\n";
  for (const auto& [k, v] : b.extraHeaders) h += k + ": " + v + "\r\n";
  h += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  if (!SendAll(c, h.data(), h.size())) return end(RequestEnd::ClientAborted), false;
  Update(index, [&](RequestRecord& r) { r.status = status; });
  // HEAD gets the headers of the full answer, including its length, but no body, so later stalls
  // and cuts do not apply.
  if (head) return end(RequestEnd::Completed), keepAlive;

  if (b.stall == Stall::AfterHeaders && !WaitStall()) return end(RequestEnd::Stopped), false;
  if (b.bytesPerSecond > 0) {
    int buf = 16 * 1024;
    ::setsockopt(Sock(c.sock), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
  }

  size_t slice = b.pieceBytes > 0 ? static_cast<size_t>(b.pieceBytes) : 8 * 1024;
  {
    std::lock_guard lock(mu_);
    // Throttle charges at most one burst per call, so a larger piece would send bytes that were
    // never paid for.
    if (rate_ > 0) slice = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slice), burst_));
  }
  const auto bodyStart = std::chrono::steady_clock::now();
  bool stalled = false;
  int64_t sent = 0;
  for (;;) {
    // At equal offsets the stall comes before the cut, and both come before the end of the body. A
    // stall placed exactly at the body's length still holds; a cut there does nothing.
    if (b.stall == Stall::AfterBytes && !stalled && sent >= b.stallAfter) {
      stalled = true;
      if (!WaitStall()) return end(RequestEnd::Stopped), false;
    }
    if (b.cut != Cut::None && sent >= b.cutAfter && sent < bodyLen) {
      if (b.cut == Cut::Reset) {
        linger l{1, 0};  // an abortive close: the peer sees a reset, not an orderly end
        ::setsockopt(Sock(c.sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
      } else {
        ::shutdown(Sock(c.sock), kShutSend);
      }
      return end(RequestEnd::ServerCut), false;
    }
    if (sent >= bodyLen) break;
    int64_t n = std::min<int64_t>(static_cast<int64_t>(slice), bodyLen - sent);
    if (b.stall == Stall::AfterBytes && !stalled) n = std::min(n, b.stallAfter - sent);
    // Pieces are shortened to hit the limits exactly: with 8192-byte pieces and cutAfter = 10000,
    // the writes are 8192 and 1808 bytes.
    if (b.cut != Cut::None) n = std::min(n, b.cutAfter - sent);
    Throttle(static_cast<size_t>(n));
    if (b.bytesPerSecond > 0) {
      // The due time is counted from the start of the body, so small delays do not add up: at 1000
      // bytes per second, the piece after 8192 bytes is due at 8.192 s.
      const auto due = bodyStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(sent) /
                                                                     static_cast<double>(b.bytesPerSecond)));
      const auto now = std::chrono::steady_clock::now();
      if (due > now && !SleepFor(due - now)) return end(RequestEnd::Stopped), false;
    }
    bool ok;
    if (b.chunked) {
      char size_line[32];
      // Chunk sizes are hexadecimal, so 8192 bytes are announced as "2000". The framing is not
      // counted in `bytesSent`.
      std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
      std::string frame = size_line;
      frame.append(bodyData + sent, static_cast<size_t>(n));
      frame += "\r\n";
      ok = SendAll(c, frame.data(), frame.size());
    } else {
      ok = SendAll(c, bodyData + sent, static_cast<size_t>(n));
    }
    if (!ok) return end(RequestEnd::ClientAborted), false;
    sent += n;
    // Updated after each piece, so a test can follow progress; it counts bytes handed to the
    // socket, not bytes the client has read.
    Update(index, [&](RequestRecord& r) { r.bytesSent = sent; });
    if (b.pieceGap.count() > 0 && sent < bodyLen && !SleepFor(b.pieceGap)) return end(RequestEnd::Stopped), false;
  }
  // The zero-length chunk marks a complete body. A cut returns before this, which lets the client
  // notice the truncation.
  if (b.chunked && !SendAll(c, "0\r\n\r\n", 5)) return end(RequestEnd::ClientAborted), false;
  end(RequestEnd::Completed);
  return keepAlive;
}

}  // namespace fakes
