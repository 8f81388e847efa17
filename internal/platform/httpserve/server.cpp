#include "internal/platform/httpserve/httpserve.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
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

// No other thread uses a connection's socket when it is closed: no shutdown first to wake one
// (under a flood every call on a socket counts).
void CloseSocket(socket_t sock) { httplib::detail::close_socket(sock); }
using OwnedSocket = core::Unique<socket_t, &CloseSocket, -1>;

// The bytes of a request read ahead (its head, perhaps more), then the socket itself, read with no
// buffer of its own: what follows the request is there for the connection's next.
class ReadAheadStream : public httplib::Stream {
 public:
  ReadAheadStream(socket_t sock, std::string ahead, time_t rs, time_t ru, time_t ws, time_t wu)
      : inner_(sock, rs, ru, ws, wu), sock_(sock), rs_(rs), ru_(ru), ahead_(std::move(ahead)) {}
  bool is_readable() const override { return off_ < ahead_.size() || inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (off_ < ahead_.size()) {
      const size_t n = std::min(size, ahead_.size() - off_);
      std::memcpy(ptr, ahead_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (httplib::detail::select_read(sock_, rs_, ru_) <= 0) return -1;
    const ssize_t n = httplib::detail::read_socket(sock_, ptr, std::min<size_t>(size, 1u << 30), CPPHTTPLIB_RECV_FLAGS);
    if (n > 0) fromSocket_ += static_cast<size_t>(n);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return sock_; }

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
  httplib::detail::SocketStream inner_;  // writes and addresses only
  socket_t sock_;
  time_t rs_, ru_;
  std::string ahead_;
  size_t off_ = 0;
  size_t fromSocket_ = 0;  // read past what was read ahead
};

}  // namespace

// A connection and what has come of its next request.
struct Server::Conn {
  OwnedSocket sock;
  Clock::time_point deadline;  // for the whole head
  std::string head;
  HeadEnd end;
  size_t headLength = 0;  // once the head has all come
  size_t answered = 0;    // requests answered on it
};

namespace {

enum class Read { More, Head, Gone };

}  // namespace

// The workers: a thread for each complete request, up to a bound, started as requests come and
// ended when none waits.
class Server::Workers {
 public:
  Workers(Connections& owner, size_t max, size_t maxQueued) : owner_(owner), max_(std::max<size_t>(max, 1)), maxQueued_(maxQueued) {}

  void Add(Conn c);
  /// Waits for every worker; the requests they have taken are answered first. No request is added after.
  void Shutdown() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  void Work();

  Connections& owner_;
  const size_t max_, maxQueued_;
  std::mutex mu_;
  std::list<Conn> queued_;  // oldest first
  std::list<std::thread> threads_;
  std::vector<std::thread::id> done_;
  size_t busy_ = 0;
  bool closed_ = false;
};

// The server's task queue. The accepting thread runs each connection's task at once, which only
// hands the connection over (process_and_close_socket); the watcher and the workers do the rest.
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

  void Accepted(socket_t sock) {
    Conn c;
    c.sock.reset(sock);
    c.deadline = Clock::now() + limits_.headTimeout;
    Admit(std::move(c));
  }

  // On a worker: one request of the connection.
  void Answer(Conn c) {
    ++c.answered;
    const bool last = c.answered >= server_.keep_alive_max_count_;
    ReadAheadStream strm(c.sock.get(), std::move(c.head), server_.read_timeout_sec_, server_.read_timeout_usec_,
                         server_.write_timeout_sec_, server_.write_timeout_usec_);
    bool closed = false;
    uint64_t body = 0;
    bool chunked = false;
    const bool ok = server_.process_request(strm, last, closed, [&](httplib::Request& req) {
      body = httplib::detail::get_header_value<uint64_t>(req.headers, "Content-Length", 0, 0);
      chunked = httplib::detail::is_chunked_transfer_encoding(req.headers);
    });
    if (!ok || closed || last || server_.Stopping()) return;
    // The next request begins after this one's head and body, however much of them the server
    // took (a request refused at its head leaves its body unread).
    auto following = std::move(strm).Following(c.headLength, body, chunked);
    if (!following) return;
    c.head = std::move(*following);
    c.end = HeadEnd{};
    c.headLength = 0;
    c.deadline = Clock::now() + limits_.headTimeout;
    Admit(std::move(c));
  }

 private:
  // One receive into the connection's head; the socket is readable, so it does not block.
  Read ReadSome(Conn& c) const {
    char buf[4096];
    const ssize_t n = httplib::detail::read_socket(c.sock.get(), buf, sizeof buf, CPPHTTPLIB_RECV_FLAGS);
    if (n <= 0) return Read::Gone;
    c.head.append(buf, static_cast<size_t>(n));
    return Judge(c);
  }
  Read Judge(Conn& c) const {
    c.headLength = c.end.Find(c.head);
    if (c.headLength > 0) return c.headLength <= limits_.headLimit ? Read::Head : Read::Gone;
    return c.head.size() > limits_.headLimit ? Read::Gone : Read::More;
  }

  // A connection whose next request is to be read. What has come already is read at once: most
  // often the whole request is there by the time the connection is accepted, and it then goes to
  // a worker without waiting among the others.
  void Admit(Conn c) {
    Read r = Judge(c);
    while (r == Read::More && httplib::detail::select_read(c.sock.get(), 0, 0) > 0) r = ReadSome(c);
    if (r == Read::Head) return workers_.Add(std::move(c));
    if (r == Read::Gone) return;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    incoming_.push_back(std::move(c));
    woken_.notify_one();
  }

  void Watch() {
    std::list<Conn> waiting;  // oldest first; this thread's alone
    std::vector<WSAPOLLFD> fds;
    std::vector<std::list<Conn>::iterator> of;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (waiting.empty()) woken_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
        if (stopping_) break;
        waiting.splice(waiting.end(), incoming_);
      }
      // Past the bound the oldest make room; past its deadline a connection is given up.
      while (waiting.size() > limits_.maxWaiting) waiting.pop_front();
      const auto now = Clock::now();
      std::erase_if(waiting, [&](const Conn& c) { return now >= c.deadline; });
      if (waiting.empty()) continue;
      fds.clear();
      of.clear();
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        fds.push_back(WSAPOLLFD{it->sock.get(), POLLRDNORM, 0});
        of.push_back(it);
      }
      const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(kSlice.count()));
      if (ready < 0) {
        std::this_thread::sleep_for(kSlice);
        continue;
      }
      // Readable, closed or failed: a receive tells which.
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto it = of[i];
        const Read r = ReadSome(*it);
        if (r == Read::More) continue;
        if (r == Read::Head) workers_.Add(std::move(*it));
        waiting.erase(it);  // closed unless a worker has it
      }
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
  bool stopping_ = false;
};

void Server::Workers::Add(Conn c) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queued_.push_back(std::move(c));
    while (queued_.size() > maxQueued_) queued_.pop_front();
    if (busy_ < max_) {
      ++busy_;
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
  for (auto& t : finished) t.join();  // each has left its work: the join is at once
}

void Server::Workers::Work() {
  std::unique_lock lock(mu_);
  while (!queued_.empty()) {
    Conn c = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    owner_.Answer(std::move(c));
    lock.lock();
  }
  --busy_;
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
  return ntohs(a.sin_port);
}

bool Server::process_and_close_socket(socket_t sock) {
  if (connections_) connections_->Accepted(sock);
  else CloseSocket(sock);
  return true;
}

}  // namespace httpserve
