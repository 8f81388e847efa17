// The loopback HTTP server of the window layer and of the sign-in callback: cpp-httplib's server,
// with each connection holding a worker only while one of its requests is being answered.
//
// The library gives every accepted connection a worker from a fixed pool, which then waits, one
// read timeout per receive, for the request's head: any local program that opens connections and
// sends their heads a byte now and then holds every worker for as long as it likes, and nothing
// else is answered. Here a connection that is still sending the head of its next request waits
// among the others that do, which one thread watches together, reading what comes as it comes;
// it goes to a worker once its head is complete. The head has a deadline (counted from the
// accept, and for the next request of a kept connection from the end of the last answer) and a
// size cap; past either the connection is closed. The connections waiting so are bounded too: past
// the bound the oldest is closed, so a flood of connections can use up neither the workers nor the
// process's sockets, and the newest (a browser, which sends its request at once) gets through.
//
// It listens on 127.0.0.1 alone, bound exclusively (SO_EXCLUSIVEADDRUSE), so no other process can
// take over its port, with the longest queue of connections not yet accepted that the system
// gives. Every other setting is the library's: set the timeouts, the payload limit, the number of
// requests a connection may make (set_keep_alive_max_count) and the handlers as usual, then
// BindLoopback and listen_after_bind.
#pragma once

#include <winsock2.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace httpserve {

struct Limits {
  /// How long a connection may take to send a request's whole head.
  std::chrono::milliseconds headTimeout{5000};
  /// The largest request head; a longer one closes its connection.
  size_t headLimit = 64u << 10;
  /// Connections still sending a head, at most; past it the oldest is closed.
  size_t maxWaiting = 512;
  /// Requests being answered at once; further complete requests wait for a worker, the oldest of
  /// them closed past `maxWaiting`.
  size_t maxWorkers = 32;
};

class Server : public httplib::Server {
 public:
  /// Read as the accept loop starts (listen_after_bind); change it before.
  Limits limits;

  explicit Server(Limits l = {});

  /// Binds 127.0.0.1:`port`, or a port the system chooses for 0. The port bound; 0 when it cannot
  /// be, with the reason in WSAGetLastError. Once bound, a further call binds nothing.
  int BindLoopback(int port);

 private:
  // Bound by BindLoopback alone.
  using httplib::Server::bind_to_any_port;
  using httplib::Server::bind_to_port;
  using httplib::Server::listen;

  struct Conn;
  class Workers;
  class Connections;

  bool process_and_close_socket(socket_t sock) override;
  bool Stopping() const { return svr_sock_ == INVALID_SOCKET; }

  Connections* connections_ = nullptr;  // the queue of the running accept loop
};

}  // namespace httpserve
