// The fake AI platform as a program of its own, for `make run` and the page tests:
//
//   fake_ai_platform.exe [--port N]
//
// Listens on 127.0.0.1:N (default: the build's AI platform port; 0 takes a free one), prints
// "listening <URL>" once it does, and serves the demo account until its standard input reaches
// its end or the process is ended.
#include "tests/fakes/aiplatform/ai_platform.h"
#include "tests/fakes/loopback.h"

int wmain(int argc, wchar_t** argv) {
  fakes::AIPlatform platform;
  fakes::PublishAIPlatformDemo(platform);
  return fakes::RunStandaloneFake(
      argc, argv, "fake AI platform", fakes::PortOfURL(QUILLMERE_AI_PLATFORM_URL),
      [&](int port) { return platform.Start(port) ? platform.URL() : std::string(); }, [&] { platform.Stop(); });
}
