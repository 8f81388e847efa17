#include "internal/platform/httpserve/httpserve.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/core/unique.h"
#include "internal/platform/httpserve/head.h"

namespace httpserve {

namespace {

using Clock = std::chrono::steady_clock;

// How long the watcher waits on its connections before it looks at their deadlines and at the
// connections that came meanwhile (with none to watch it waits for one).
constexpr std::chrono::milliseconds kSlice{20};
// How long the accept loop waits for a connection before it looks whether it is to stop.
constexpr std::chrono::milliseconds kAcceptPoll{100};
// The most connections the accept loop hands over at once.
constexpr size_t kAcceptBatch = 64;
// How long a worker with nothing to answer waits for a request before it ends.
constexpr std::chrono::seconds kWorkerIdle{2};

// No other thread uses a connection's socket when it is closed: no shutdown first to wake one
// (under a flood every call on a socket counts).
void CloseSocket(socket_t sock) { httplib::detail::close_socket(sock); }
using OwnedSocket = core::Unique<socket_t, &CloseSocket, -1>;

// Whether the call on a socket that does not block failed only for want of data or room.
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// The bytes of a request read ahead (its head, perhaps more), then the socket itself, read with no
// buffer of its own: what follows the request is there for the connection's next. The socket does
// not block (an accepted socket takes the listening one's mode): a read that finds no data waits
// for it, and a write that finds no room waits for room, within the server's read and write
// limits, so no socket option is set on a connection (and a call that need not wait costs no
// wait). Both ends are on 127.0.0.1, and their ports known from the accept: no call asks.
class ReadAheadStream : public httplib::Stream {
 public:
  ReadAheadStream(socket_t sock, std::string ahead, int remotePort, int localPort, time_t rs, time_t ru, time_t ws, time_t wu)
      : inner_(sock, rs, ru, ws, wu), sock_(sock), remotePort_(remotePort), localPort_(localPort), rs_(rs), ru_(ru),
        ws_(ws), wu_(wu), ahead_(std::move(ahead)) {}
  bool is_readable() const override { return off_ < ahead_.size() || inner_.is_readable(); }
  bool is_writable() const override { return WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (off_ < ahead_.size()) {
      const size_t n = std::min(size, ahead_.size() - off_);
      std::memcpy(ptr, ahead_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    const auto until = Clock::now() + std::chrono::seconds(rs_) + std::chrono::microseconds(ru_);
    for (;;) {
      const ssize_t n = httplib::detail::read_socket(sock_, ptr, std::min<size_t>(size, 1u << 30), CPPHTTPLIB_RECV_FLAGS);
      if (n >= 0 || !WouldBlock()) {
        if (n > 0) fromSocket_ += static_cast<size_t>(n);
        return n;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0 || httplib::detail::select_read(sock_, left / 1'000'000, left % 1'000'000) <= 0) return -1;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (held_) {
      held_->append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    // A client that has gone counts as no room, as the library has it (a stream's writer notices
    // so); an answer after which the connection ends does not look.
    if (!writeDeadline_ && !httplib::detail::is_socket_alive(sock_)) return -1;
    for (;;) {
      const ssize_t n = httplib::detail::send_socket(sock_, ptr, std::min<size_t>(size, 1u << 30), CPPHTTPLIB_SEND_FLAGS);
      if (n >= 0 || !WouldBlock()) return n;
      if (!WaitWritable()) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

  /// For an answer after which the connection ends: it is kept until Flush, which writes it whole
  /// (the library writes a head and a body apart, and under a flood of refusals every call on a
  /// socket counts), and must be written by `deadline`: every wait for room ends there. A client
  /// that has gone is not looked for first: the write fails, or the connection ends anyway.
  void HoldAnswer(Clock::time_point deadline) {
    writeDeadline_ = deadline;
    held_.emplace();
  }
  /// Writes the answer held; false when it could not all be written in time.
  bool Flush() {
    if (!held_) return true;
    const std::string answer = std::move(*held_);
    held_.reset();
    for (size_t at = 0; at < answer.size();) {
      const ssize_t n = write(answer.data() + at, answer.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  /// What has been read ahead of the request that follows one with a head of `head` bytes and a
  /// body of `body` bytes (a chunked body: as far as the server has read it), whatever of them the
  /// server has read; nothing when some of the body is still to come (the server refused the
  /// request before it read the body, which has not all arrived).
  std::optional<std::string> Following(size_t head, uint64_t body, bool chunked) && {
    const size_t read = off_ + fromSocket_;
    size_t end;
    if (chunked) {
      if (read <= head) return std::nullopt;
      end = read;
    } else {
      if (body > SIZE_MAX - head) return std::nullopt;
      end = std::max(read, head + static_cast<size_t>(body));
    }
    if (end <= ahead_.size()) return ahead_.substr(end);
    if (end > read) return std::nullopt;
    return std::string();
  }

 private:
  // Room to write within the write limit, and within the deadline when there is one.
  bool WaitWritable() const {
    time_t sec = ws_, usec = wu_;
    if (writeDeadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*writeDeadline_ - Clock::now()).count();
      if (left <= 0) return false;
      if (left < static_cast<long long>(sec) * 1'000'000 + usec) {
        sec = static_cast<time_t>(left / 1'000'000);
        usec = static_cast<time_t>(left % 1'000'000);
      }
    }
    return httplib::detail::select_write(sock_, sec, usec) > 0;
  }

  httplib::detail::SocketStream inner_;  // readiness only
  socket_t sock_;
  int remotePort_, localPort_;
  time_t rs_, ru_, ws_, wu_;
  std::optional<Clock::time_point> writeDeadline_;
  std::optional<std::string> held_;
  std::string ahead_;
  size_t off_ = 0;
  size_t fromSocket_ = 0;  // read past what was read ahead
};

}  // namespace

// A connection and what has come of its next request.
struct Server::Conn {
  OwnedSocket sock;
  Clock::time_point deadline;  // for the whole head; a kept connection's, for the first byte of it
  bool tried = false;          // the watcher has read from it
  bool readable = false;       // this round of the watcher's
  u_short remotePort = 0;
  std::string head;
  HeadEnd end;
  size_t headLength = 0;  // once the head has all come
  size_t answered = 0;    // requests answered on it
};

namespace {

enum class Read { More, Head, Gone };

}  // namespace

// The workers: up to a bound of threads, started as requests come and ended when none has come for
// a while (under a flood of requests a thread started for each would cost more than the request).
// The next request of a kept connection goes first (a connection is kept only after a request the
// server took: a refused one ends it), then those of new connections; past the bound of those
// waiting, the oldest of a kind is closed unanswered.
class Server::Workers {
 public:
  Workers(Connections& owner, size_t max, size_t maxQueued) : owner_(owner), max_(std::max<size_t>(max, 1)), maxQueued_(maxQueued) {}

  /// Takes every connection of `batch`, each with a complete request.
  void Add(std::list<Conn>& batch);
  /// Waits for every worker; the requests they have taken are answered first. No request is added after.
  void Shutdown() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(threads_);
    }
    work_.notify_all();
    for (auto& t : all) t.join();
  }

 private:
  void Work();
  size_t Queued() const { return kept_.size() + fresh_.size(); }

  Connections& owner_;
  const size_t max_, maxQueued_;
  std::mutex mu_;
  std::condition_variable work_;
  std::list<Conn> kept_, fresh_;  // waiting for a worker, oldest first, in that order
  std::list<std::thread> threads_;
  std::vector<std::thread::id> done_;
  size_t live_ = 0;  // threads not yet done
  size_t idle_ = 0;  // of them, those waiting for a request
  bool closed_ = false;
};

// The server's task queue, made as the accept loop starts (the library's factory, new_task_queue).
// The accept loop hands it the connections it accepts; the watcher and the workers do the rest.
class Server::Connections : public httplib::TaskQueue {
 public:
  explicit Connections(Server& server)
      : server_(server), limits_(server.limits), workers_(*this, limits_.maxWorkers, limits_.maxWaiting) {
    server_.connections_ = this;
    watcher_ = std::thread([this] { Watch(); });
  }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    woken_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    workers_.Shutdown();
    server_.connections_ = nullptr;
  }

  /// Takes the sockets accepted, each with its client's port (handed over together: each hand-over
  /// between threads costs more than the accept).
  void Accepted(const std::vector<std::pair<socket_t, u_short>>& accepted) {
    std::list<Conn> batch;
    const auto deadline = Clock::now() + limits_.headTimeout;
    for (const auto& [sock, port] : accepted) {
      Conn& c = batch.emplace_back();
      c.sock.reset(sock);
      c.remotePort = port;
      c.deadline = deadline;
    }
    untried_ += batch.size();
    std::lock_guard lock(mu_);
    if (stopping_) return;
    incoming_.splice(incoming_.end(), batch);
    woken_.notify_one();
  }

  /// Whether the watcher has as many connections it has not read from yet as it may hold: the
  /// accept loop then leaves further ones in the system's queue a moment. So no connection is
  /// closed before the watcher has seen whether its request is there (a browser's is, at once);
  /// only those that have had their chance make room.
  bool Full() const { return untried_ >= limits_.maxWaiting; }

  // On a worker: one request of the connection.
  void Answer(Conn c) {
    ++c.answered;
    const bool last = c.answered >= server_.keep_alive_max_count_;
    ReadAheadStream strm(c.sock.get(), std::move(c.head), c.remotePort, server_.port_, server_.read_timeout_sec_,
                         server_.read_timeout_usec_, server_.write_timeout_sec_, server_.write_timeout_usec_);
    bool closed = false;
    bool refused = false;
    bool read = false;  // the head was read whole (else the library has answered 400, 414 or 416)
    uint64_t body = 0;
    bool chunked = false;
    const bool ok = server_.process_request(strm, last, closed, [&](httplib::Request& req) {
      read = true;
      body = httplib::detail::get_header_value<uint64_t>(req.headers, "Content-Length", 0, 0);
      chunked = httplib::detail::is_chunked_transfer_encoding(req.headers);
      if (!server_.refuses || !server_.refuses(req)) return;
      // The library answers "Connection: close" to a request that asks for it, and invites no body
      // the request does not ask for: nothing of the refused request is read past its head.
      refused = true;
      req.headers.erase("Connection");
      req.headers.erase("Expect");
      req.set_header("Connection", "close");
      strm.HoldAnswer(Clock::now() + limits_.refusalWriteTimeout);
    });
    if (refused) strm.Flush();
    // A head the library could not read ends its connection as a refusal does: what follows it is
    // no request that can be found, and a client pipelining such heads gets one answer.
    if (!ok || closed || last || refused || !read || server_.Stopping()) return;
    // The next request begins after this one's head and body, however much of them the server
    // took (a request refused at its head leaves its body unread).
    auto following = std::move(strm).Following(c.headLength, body, chunked);
    if (!following) return;
    // Kept until the next request begins, up to the keep-alive limit: the browser then finds it
    // open for its next call rather than having to wait for a new connection among others; from
    // the first byte on, the head has its own deadline.
    c.head = std::move(*following);
    c.end = HeadEnd{};
    c.headLength = 0;
    c.deadline = Clock::now() + (c.head.empty() ? KeepAlive() : limits_.headTimeout);
    Admit(std::move(c));
  }

 private:
  std::chrono::milliseconds KeepAlive() const { return std::chrono::seconds(server_.keep_alive_timeout_sec_); }

  // One receive into the connection's head, into the watcher's buffer; the socket does not block.
  // The buffer holds more than the largest head: a head that has come whole, or one past the cap,
  // takes a single receive (under a flood of large heads the receives, not the bytes, are what
  // costs).
  Read ReadSome(Conn& c, std::vector<char>& buf) const {
    const ssize_t n = httplib::detail::read_socket(c.sock.get(), buf.data(), buf.size(), CPPHTTPLIB_RECV_FLAGS);
    if (n < 0 && WouldBlock()) return Read::More;
    if (n <= 0) return Read::Gone;
    if (c.head.empty() && c.answered > 0) c.deadline = Clock::now() + limits_.headTimeout;  // the next request begins
    c.head.append(buf.data(), static_cast<size_t>(n));
    return Judge(c);
  }
  Read Judge(Conn& c) const {
    c.headLength = c.end.Find(c.head);
    if (c.headLength > 0) return c.headLength <= limits_.headLimit ? Read::Head : Read::Gone;
    return c.head.size() > limits_.headLimit ? Read::Gone : Read::More;
  }

  // A connection whose next request is to be read. One whose head has come already, read ahead
  // with the last request, goes to a worker at once; the others wait for the watcher, which alone
  // reads from them (neither the accepting thread nor a worker waits on a client's bytes).
  void Admit(Conn c) {
    const Read r = Judge(c);
    if (r == Read::Gone) return;
    if (r == Read::Head) {
      std::list<Conn> one;
      one.push_back(std::move(c));
      return workers_.Add(one);
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    incoming_.push_back(std::move(c));
    woken_.notify_one();
  }

  void Watch() {
    std::list<Conn> waiting;  // oldest first; this thread's alone
    std::vector<WSAPOLLFD> fds;
    std::vector<std::list<Conn>::iterator> of;
    std::vector<char> buf(limits_.headLimit + 1);
    std::list<Conn> complete;  // this round's, for the workers
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (waiting.empty()) woken_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
        if (stopping_) break;
        waiting.splice(waiting.end(), incoming_);
      }
      // Past the bound the oldest of those tried make room: new connections among new ones, kept
      // ones among kept ones (a kept connection is one whose client the server took a request
      // from: however many new ones a local program opens, the browser's stay). Past its deadline a
      // connection is given up.
      size_t count[2] = {0, 0};
      for (const Conn& c : waiting) ++count[c.answered > 0];
      for (int kept = 0; kept < 2; ++kept)
        for (auto it = waiting.begin(); count[kept] > limits_.maxWaiting && it != waiting.end();) {
          if (!it->tried || (it->answered > 0) != (kept == 1)) {
            ++it;
            continue;
          }
          it = waiting.erase(it);
          --count[kept];
        }
      const auto now = Clock::now();
      std::erase_if(waiting, [&](const Conn& c) {
        if (now < c.deadline) return false;
        if (!c.tried) --untried_;
        return true;
      });
      if (waiting.empty()) continue;
      // A new connection is read once before it is waited on: a client's request has mostly come by
      // the time its connection is accepted (a browser sends it as it connects), and the system's
      // wait on many sockets costs much more than a receive that finds nothing. Only when none is
      // to be tried does the wait take a slice.
      fds.clear();
      of.clear();
      bool untried = false;
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        it->readable = !it->tried;
        if (!it->tried) {
          untried = true;
          continue;
        }
        fds.push_back(WSAPOLLFD{it->sock.get(), POLLRDNORM, 0});
        of.push_back(it);
      }
      if (!fds.empty()) {
        const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), untried ? 0 : static_cast<INT>(kSlice.count()));
        if (ready < 0 && !untried) {
          std::this_thread::sleep_for(kSlice);
          continue;
        }
        // Readable, closed or failed: a receive tells which.
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) of[i]->readable = fds[i].revents != 0;
      }
      // Kept connections first: their next requests are answered before those of new ones anyway.
      // New ones, oldest first, for a slice at most: the rest are read after the next wait, so
      // that however many a local program keeps sending, a kept connection's request waits no
      // longer than that.
      const auto readUntil = Clock::now() + kSlice;
      for (int kept = 1; kept >= 0; --kept)
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (!it->readable || (it->answered > 0) != (kept == 1)) {
            ++it;
            continue;
          }
          if (kept == 0 && Clock::now() >= readUntil) break;
          if (!it->tried) {
            it->tried = true;
            --untried_;
          }
          const Read r = ReadSome(*it, buf);
          if (r == Read::More) {
            ++it;
            continue;
          }
          if (r == Read::Head) {
            complete.splice(complete.end(), waiting, it++);
            continue;
          }
          it = waiting.erase(it);  // gone
        }
      if (!complete.empty()) workers_.Add(complete);
    }
    waiting.clear();
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

  Server& server_;
  const Limits limits_;
  Workers workers_;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable woken_;
  std::list<Conn> incoming_;  // admitted since the watcher last looked
  std::atomic<size_t> untried_{0};  // accepted connections the watcher has not read from yet
  bool stopping_ = false;
};

void Server::Workers::Add(std::list<Conn>& batch) {
  std::list<std::thread> finished;
  const bool many = batch.size() > 1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return batch.clear();
    while (!batch.empty()) {
      std::list<Conn>& queue = batch.front().answered > 0 ? kept_ : fresh_;
      queue.splice(queue.end(), batch, batch.begin());
      if (queue.size() > maxQueued_) queue.pop_front();
    }
    for (size_t started = 0; idle_ + started < Queued() && live_ < max_; ++started) {
      ++live_;
      threads_.emplace_back([this] { Work(); });
    }
    for (auto it = threads_.begin(); it != threads_.end();) {
      const auto next = std::next(it);
      if (std::find(done_.begin(), done_.end(), it->get_id()) != done_.end()) {
        std::erase(done_, it->get_id());
        finished.splice(finished.end(), threads_, it);
      }
      it = next;
    }
  }
  if (many) work_.notify_all();
  else work_.notify_one();
  for (auto& t : finished) t.join();  // each has left its work: the join is at once
}

void Server::Workers::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (Queued() > 0) {
      std::list<Conn>& queue = !kept_.empty() ? kept_ : fresh_;
      Conn c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      owner_.Answer(std::move(c));
      lock.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, kWorkerIdle, [this] { return closed_ || Queued() > 0; });
    --idle_;
    if (!woken) break;
  }
  --live_;
  done_.push_back(std::this_thread::get_id());
}

Server::Server(Limits l) : limits(l) {
  new_task_queue = [this] { return new Connections(*this); };
}

int Server::BindLoopback(int port) {
  if (svr_sock_ != INVALID_SOCKET) return 0;
  SOCKET sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (sock == INVALID_SOCKET) return 0;
  // SO_EXCLUSIVEADDRUSE alone: SO_REUSEADDR, which the library would set, lets a bind succeed on
  // a port another socket holds, and that socket could then take our requests.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The longest queue of connections not yet accepted the system gives: the library's 5 has
  // Windows refuse every connection past it (a browser's among them) while a burst of others waits.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock, SOMAXCONN) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(sock);
    ::WSASetLastError(error);
    return 0;
  }
  svr_sock_ = sock;
  port_ = ntohs(a.sin_port);
  return port_;
}

bool Server::listen_after_bind() {
  if (svr_sock_ == INVALID_SOCKET) return false;
  running_ = true;
  std::unique_ptr<httplib::TaskQueue> queue(new_task_queue());
  // An accept never waits: the loop waits only in a poll with a limit, so stop() ends it within
  // that limit, whatever the system does with a socket closed under a call.
  u_long nonBlocking = 1;
  ::ioctlsocket(svr_sock_, FIONBIO, &nonBlocking);
  bool ok = true;
  std::vector<std::pair<socket_t, u_short>> accepted;
  while (!Stopping()) {
    const socket_t listening = svr_sock_;
    WSAPOLLFD waiting{listening, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(kAcceptPoll.count()));
    if (Stopping()) break;
    if (ready < 0 || (waiting.revents & (POLLERR | POLLNVAL))) {
      ok = false;  // the listening socket failed
      break;
    }
    // Every connection that is waiting, one call each, as long as the watcher can take them;
    // handed over some at a time.
    while (ready > 0 && !Stopping()) {
      if (connections_ && connections_->Full()) {
        std::this_thread::sleep_for(kSlice);
        continue;
      }
      accepted.clear();
      bool more = true;
      while (accepted.size() < kAcceptBatch) {
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        const socket_t sock = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (sock != INVALID_SOCKET) {
          accepted.emplace_back(sock, ntohs(peer.sin_port));
          continue;
        }
        const int error = ::WSAGetLastError();
        // Out of sockets or memory: the connections wait in the system's queue a moment.
        if (error != WSAEWOULDBLOCK && error != WSAECONNRESET) std::this_thread::sleep_for(kSlice);
        more = false;
        break;
      }
      if (connections_) connections_->Accepted(accepted);
      else
        for (const auto& a : accepted) CloseSocket(a.first);
      if (!more) break;
    }
  }
  if (!ok)
    if (const socket_t sock = svr_sock_.exchange(INVALID_SOCKET); sock != INVALID_SOCKET) CloseSocket(sock);
  queue->shutdown();
  running_ = false;
  return ok;
}

void Server::stop() {
  if (!running_) return;
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) CloseSocket(sock);
}

bool Server::process_and_close_socket(socket_t sock) {
  sockaddr_in peer{};
  int peerLength = sizeof peer;
  ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (connections_) connections_->Accepted({{sock, ntohs(peer.sin_port)}});
  else CloseSocket(sock);
  return true;
}

}  // namespace httpserve
