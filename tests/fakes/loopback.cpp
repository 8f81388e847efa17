#include "tests/fakes/loopback.h"

#include <winsock2.h>

#include <httplib.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace fakes {

struct LoopbackServer::Impl {
  httplib::Server svr;
  std::thread listener;
  std::atomic<int> port{0};
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->svr;
  // Every open stream holds a thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The library's five seconds for a blocked send cut a large answer short ("unexpected EOF" at
  // the client) when a busy machine's client reads it slowly.
  svr.set_write_timeout(60, 0);
  // cpp-httplib sets SO_REUSEADDR on Windows; the exclusive option alone keeps the port ours.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

httplib::Server& LoopbackServer::server() { return impl_->svr; }

bool LoopbackServer::Start(int port) {
  auto& svr = impl_->svr;
  int bound = -1;
  if (port > 0) {
    if (svr.bind_to_port("127.0.0.1", port)) bound = port;
  } else {
    bound = svr.bind_to_any_port("127.0.0.1");
  }
  if (bound <= 0) return false;
  impl_->port = bound;
  impl_->listener = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() does nothing until the server runs.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackServer::Stop() {
  if (impl_->listener.joinable()) {
    impl_->svr.stop();
    impl_->listener.join();
  }
}

int LoopbackServer::Port() const { return impl_->port; }
std::string LoopbackServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port.load()); }

int PortOfURL(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

int RunStandaloneFake(int argc, wchar_t** argv, const char* name, int defaultPort,
                      const std::function<std::string(int port)>& start, const std::function<void()>& stop) {
  int port = defaultPort;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"--port") port = std::stoi(argv[++i]);
  // Plain line feeds on the pipe that scripts read.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string url = start(port);
  // A fixed port is taken under the machine-wide lock of the fixed ports, but the program that
  // held it before may still be going away (its process ending, the system closing its socket):
  // such a port is tried again for a while, each time said on standard error.
  constexpr int kTries = 60;
  for (int attempt = 1; url.empty() && port > 0 && attempt < kTries; ++attempt) {
    std::fprintf(stderr, "%s: 127.0.0.1:%d is taken; trying again in a second (%d of %d)\n", name, port, attempt + 1,
                 kTries);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    url = start(port);
  }
  if (url.empty()) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", name, port);
    return 1;
  }
  std::printf("listening %s\n", url.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop();
  return 0;
}

}  // namespace fakes
