// The loopback HTTP server of the window layer and of the sign-in callback: cpp-httplib's server,
// with each connection holding a worker only while one of its requests is being answered.
//
// The library gives every accepted connection a worker from a fixed pool, which then waits, one
// read timeout per receive, for the request's head: any local program that opens connections and
// sends their heads a byte now and then holds every worker for as long as it likes, and nothing
// else is answered. Here a connection that is still sending the head of its next request waits
// among the others that do, which one thread watches together, reading what comes as it comes;
// it goes to a worker once its head is complete. The head has a deadline (counted from the
// accept, and for the next request of a kept connection from its first byte) and a size cap; past
// either the connection is closed. A new connection is read once as soon as the watcher has it (a
// browser's request is there by then) and only then waited on with the others.
//
// The connections waiting so are bounded: those the watcher has not read yet, by leaving further
// ones in the system's queue a moment; those it has, by closing the oldest past the bound, so a
// flood of connections can use up neither the workers nor the process's sockets. New connections
// and kept ones have a bound each: however many connections a local program opens, the browser's
// kept ones stay. A kept connection waits for its next request up to the keep-alive timeout.
//
// A request the server refuses at its head (`refuses`) ends its connection: its answer says so and
// has a short write limit, and nothing sent after it is read. A client that sends thousands of
// such requests at once and reads no answer then holds a worker for one short write, not for a
// write limit per request. So a connection is kept only by a client whose request the server
// took, and the next requests of kept connections are read and answered before those of new ones.
//
// The accept loop is this class's own and does nothing but accept: every connection waiting, one
// call each, handed to the watcher some at a time (the library's loop makes four calls, a wait and
// two socket options beside the accept, and hands each connection over alone; and were the
// accepting thread to read what a connection has sent, a client sending large heads at full speed
// would keep every other connection in the system's queue meanwhile). Sockets do not block: every
// wait on a client is a poll within the server's read or write limit, and no socket option is set
// on a connection. Under Wine every call on a socket and every hand-over between threads goes
// through the one wineserver process, which is what bounds the connections served a second, so
// the accept loop and the watcher make as few of them as they can.
//
// It listens on 127.0.0.1 alone, bound exclusively (SO_EXCLUSIVEADDRUSE), so no other process can
// take over its port, with the longest queue of connections not yet accepted that the system
// gives. Every other setting is the library's: set the timeouts, the payload limit, the number of
// requests a connection may make (set_keep_alive_max_count), how long a kept connection may wait
// for its next request (set_keep_alive_timeout) and the handlers as usual, then BindLoopback and
// listen_after_bind, and stop() from any thread.
#pragma once

#include <winsock2.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace httpserve {

struct Limits {
  /// How long a connection may take to send a request's whole head.
  std::chrono::milliseconds headTimeout{5000};
  /// The largest request head; a longer one closes its connection.
  size_t headLimit = 64u << 10;
  /// Connections waiting for the next head, at most, of new ones and of kept ones each; past it the
  /// oldest the watcher has read from is closed, and the accept loop waits while as many are still
  /// to be read.
  size_t maxWaiting = 512;
  /// Requests being answered at once; further complete requests wait for a worker (those of kept
  /// connections first), the oldest of a kind closed past `maxWaiting`.
  size_t maxWorkers = 32;
  /// How long the whole answer to a refused request may take to write.
  std::chrono::milliseconds refusalWriteTimeout{1000};
};

class Server : public httplib::Server {
 public:
  /// Read as the accept loop starts (listen_after_bind); change it before.
  Limits limits;
  /// Whether a request, as its head reads, is refused (it is then answered by the handlers as
  /// usual, with "Connection: close", and its connection ends with the answer). Called on a worker
  /// before the request is routed; set it before listen_after_bind.
  std::function<bool(const httplib::Request&)> refuses;

  explicit Server(Limits l = {});

  /// Binds 127.0.0.1:`port`, or a port the system chooses for 0. The port bound; 0 when it cannot
  /// be, with the reason in WSAGetLastError. Once bound, a further call binds nothing.
  int BindLoopback(int port);

  /// Accepts and serves until stop(); false when the listening socket failed (or none is bound).
  /// The task queue (new_task_queue) is made once the loop counts as running.
  bool listen_after_bind();
  /// Ends the accept loop within a fraction of a second; the requests being answered are answered
  /// first. Does nothing until the loop runs.
  void stop();
  bool is_running() const { return running_; }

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
  int port_ = 0;                        // bound
  std::atomic<bool> running_{false};
};

}  // namespace httpserve
