/*
 * Holds one loopback port per name for the life of the process, and opens many non-blocking
 * connections to a local listener. The constructor starts them, waits up to two minutes for them
 * to become writable and sends each its first text; Send and StillOpen then work on the same
 * socket list. A listed connection that fails or ends is closed and its entry set to
 * INVALID_SOCKET, so an index keeps meaning the same connection. Received text grows only when
 * StillOpen is called.
 */
#include "tests/support/local_clients.h"

#include <winsock2.h>

#include <chrono>
#include <map>
#include <mutex>

namespace testutil {

int HoldLoopbackSlot(const std::string& name, int count, int hint, const std::function<int(int slot)>& portOf) {
  static std::mutex mu;
  static std::map<std::string, int> held;
  std::lock_guard lock(mu);
  if (const auto it = held.find(name); it != held.end()) return it->second;
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;  // never cleaned up: the socket stays
  for (int i = 0; i < count; ++i) {
    // Adding count after the first remainder keeps a negative hint in range: with hint -3 and
    // count 10 the first slot is (-3 + 10 + 0) % 10 = 7, then 8, 9, 0.
    const int slot = ((hint % count) + count + i) % count;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(portOf(slot)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    // Exclusive use must be set before bind, so that no other socket can share the port through
    // SO_REUSEADDR while this one holds it.
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0) {
      held[name] = slot;  // the socket stays open, and the port ours, until the process ends
      return slot;
    }
    ::closesocket(s);
  }
  return -1;
}

namespace {

// What the system may need beside these connections when it has run out of sockets for them.
constexpr size_t kLeftForTheListener = 256;

// Sends all of `text`, waiting a little for room when the connection cannot take it at once; false
// when the connection has failed.
bool SendAll(SOCKET s, const std::string& text) {
  // send may take only part of the text, so off marks where the next call goes on.
  size_t off = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (off < text.size()) {
    const int n = ::send(s, text.data() + off, static_cast<int>(text.size() - off), 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= until) return true;  // left as it is: the listener reads nothing
    WSAPOLLFD w{s, POLLWRNORM, 0};
    (void)::WSAPoll(&w, 1, 50);
  }
  return true;
}

}  // namespace

LocalClients::LocalClients(int port, int n, const std::function<std::string(int)>& first) {
  WSADATA wsa;
  (void)::WSAStartup(MAKEWORD(2, 2), &wsa);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool exhausted = false;
  for (int i = 0; i < n; ++i) {
    const SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
      exhausted = true;
      break;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(sock, FIONBIO, &nonBlocking);
    // A non-blocking connect normally reports WSAEWOULDBLOCK while it is still under way; any
    // other error ends the opening and counts as running out.
    if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      ::closesocket(sock);
      exhausted = true;
      break;
    }
    socks_.push_back(sock);
  }
  // Closes the newest connections, at most 256, before received_ and pending are sized: of 1000
  // opened, 744 stay.
  for (size_t k = 0; exhausted && k < kLeftForTheListener && !socks_.empty(); ++k) {
    ::closesocket(static_cast<SOCKET>(socks_.back()));
    socks_.pop_back();
  }
  received_.resize(socks_.size());
  // Each is connected once writable, and then sends its first bytes.
  std::vector<size_t> pending(socks_.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<WSAPOLLFD> fds;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!pending.empty() && std::chrono::steady_clock::now() < until) {
    fds.clear();
    for (size_t i : pending) fds.push_back(WSAPOLLFD{static_cast<SOCKET>(socks_[i]), POLLWRNORM, 0});
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 100) <= 0) continue;
    std::vector<size_t> still;
    for (size_t k = 0; k < fds.size(); ++k) {
      // pending[k] belongs to fds[k] because fds was rebuilt from pending in this round, and
      // pending changes only after the loop.
      const size_t i = pending[k];
      if (fds[k].revents == 0) {
        still.push_back(i);
      } else if (fds[k].revents & POLLWRNORM) {
        ++connected_;
        const std::string text = first ? first(static_cast<int>(i)) : "";
        if (!text.empty()) (void)SendAll(static_cast<SOCKET>(socks_[i]), text);
      } else {
        ::closesocket(static_cast<SOCKET>(socks_[i]));
        socks_[i] = INVALID_SOCKET;
      }
    }
    pending.swap(still);
  }
}

LocalClients::~LocalClients() {
  for (auto s : socks_)
    if (s != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(s));
  ::WSACleanup();
}

void LocalClients::Send(const std::string& text) {
  for (auto& s : socks_) {
    if (s == INVALID_SOCKET) continue;
    if (!SendAll(static_cast<SOCKET>(s), text)) {
      ::closesocket(static_cast<SOCKET>(s));
      s = INVALID_SOCKET;
    }
  }
}

int LocalClients::StillOpen() {
  std::vector<WSAPOLLFD> fds;
  // Closed sockets are skipped, so positions in fds and socks_ can differ: with only socket 1
  // closed, of holds 0, 2, 3 and fds[1] belongs to socks_[2].
  std::vector<size_t> of;
  for (size_t i = 0; i < socks_.size(); ++i) {
    if (socks_[i] == INVALID_SOCKET) continue;
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(socks_[i]), POLLRDNORM, 0});
    of.push_back(i);
  }
  if (!fds.empty() && ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) > 0) {
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto& s = socks_[of[k]];
      char buf[4096];
      int got;
      while ((got = ::recv(static_cast<SOCKET>(s), buf, sizeof buf, 0)) > 0) received_[of[k]].append(buf, static_cast<size_t>(got));
      // Reading zero bytes means the listener has ended its side; WSAEWOULDBLOCK means only that
      // nothing more is waiting, so that connection stays open.
      if (got == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
        ::closesocket(static_cast<SOCKET>(s));
        s = INVALID_SOCKET;
      }
    }
  }
  int open = 0;
  for (auto s : socks_) open += s != INVALID_SOCKET;
  return open;
}

}  // namespace testutil
