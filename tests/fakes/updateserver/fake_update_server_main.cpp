// The fake update server as a program of its own, for `make run` and the page tests:
//
//   fake_update_server.exe [--port N]
//
// Listens on 127.0.0.1:N (default: the build's update server port; 0 takes a free one), prints
// "listening <URL>" once it does, and serves every area's demo content until its standard input
// reaches its end or the process is ended.
#include "tests/fakes/loopback.h"
#include "tests/fakes/updateserver/update_server.h"

int wmain(int argc, wchar_t** argv) {
  fakes::UpdateServer server;
  return fakes::RunStandaloneFake(
      argc, argv, "fake update server", fakes::PortOfURL(QUILLMERE_UPDATE_SERVER_URL),
      [&](int port) {
        if (!server.Start(port)) return std::string();
        // The demo's addresses name the port, so it is published once the server listens (and
        // before anyone is told that it does).
        fakes::PublishUpdateServerDemo(server);
        return server.URL();
      },
      [&] { server.Stop(); });
}
