// What every fake HTTP service shares: a cpp-httplib server on 127.0.0.1 that no other process can
// take over, started and stopped the same way, and the main loop of a fake's standalone program.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace fakes {

/// A loopback server with its listening thread. Routes are added to `server` before Start.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server();
  /// Listens on 127.0.0.1 (port 0 takes a free one) with SO_EXCLUSIVEADDRUSE; false when the port
  /// cannot be bound.
  bool Start(int port);
  /// Stops listening and waits for the listening thread.
  void Stop();
  int Port() const;
  /// "http://127.0.0.1:PORT".
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The port of a build address such as "http://127.0.0.1:18610" (0 when it has none).
int PortOfURL(const std::string& url);

/// The standalone program of a fake: takes "--port N" (default `defaultPort`), starts the fake
/// through `start` (which returns its URL, or "" when it cannot listen), prints "listening <URL>",
/// and runs until standard input ends; then `stop`. Returns the process exit code.
int RunStandaloneFake(int argc, wchar_t** argv, const char* name, int defaultPort,
                      const std::function<std::string(int port)>& start, const std::function<void()>& stop);

}  // namespace fakes
