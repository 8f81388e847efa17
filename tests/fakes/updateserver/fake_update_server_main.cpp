// The fake update server as a program of its own, for `make run` and the page tests:
//
//   fake_update_server.exe [--port N]
//
// Listens on 127.0.0.1:N (default: the build's update server port; 0 takes a free one), prints
// "listening <URL>" once it does, and serves every area's demo content until its standard input
// reaches its end or the process is ended.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/updateserver/update_server.h"

namespace {

// The port of the build's update server address ("http://127.0.0.1:18610").
int BuildPort() {
  const std::string url = QUILLMERE_UPDATE_SERVER_URL;
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int port = BuildPort();
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"--port") port = std::stoi(argv[++i]);
  // Plain line feeds on the pipe that scripts read.
  _setmode(_fileno(stdout), _O_BINARY);
  fakes::UpdateServer server;
  if (!server.Start(port)) {
    std::fprintf(stderr, "fake update server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // The demo's addresses name the port, so it is published once the server listens (and before
  // anyone is told that it does).
  fakes::PublishUpdateServerDemo(server);
  std::printf("listening %s\n", server.URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
