// The test mirror as a native Linux program, for the download benchmark's fault scenarios that a
// plain web server cannot play (a stall part-way, a reset part-way). Built by bench/run.sh with
// the system's g++; it serves one file from memory on one loopback address until SIGTERM/SIGINT.
//
//   fake_mirror --listen 127.0.0.5:18755 --file PATH [--path /f.bin] [--rate BYTES_PER_S]
//               [--stall-after BYTES] [--reset-after BYTES]
//
// --stall-after and --reset-after apply to every answer except the one-byte size probe
// ("bytes=0-0"): each such answer sends that many body bytes, then holds still or resets.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fakes/mirror/fake_mirror.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake_mirror --listen ADDR:PORT --file PATH [--path /f.bin] [--rate BPS]\n"
               "                   [--stall-after BYTES] [--reset-after BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, file, path = "/f.bin";
  long long rate = 0, stallAfter = -1, resetAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--listen") listen = v;
    else if (a == "--file") file = v;
    else if (a == "--path") path = v;
    else if (a == "--rate") rate = std::atoll(v.c_str());
    else if (a == "--stall-after") stallAfter = std::atoll(v.c_str());
    else if (a == "--reset-after") resetAfter = std::atoll(v.c_str());
    else return Usage();
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || file.empty()) return Usage();

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake_mirror: cannot read %s\n", file.c_str());
    return 1;
  }
  std::ostringstream content;
  content << in.rdbuf();

  // SIGTERM and SIGINT are taken by sigwait below, not by their default handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fakes::Mirror m("bench");
  m.SetFile(path, content.str());
  // The bucket holds 100 ms of the rate and belongs to the mirror, not to a request: a few
  // tens of milliseconds of scheduling delay on a busy machine do not cost the mirror bandwidth,
  // and opening more requests earns a client nothing.
  if (rate > 0) m.SetRate(rate, std::max<long long>(16 * 1024, rate / 10));
  m.SetScript([=](const fakes::RequestRecord& r) {
    fakes::Behavior b;
    if (r.range == "bytes=0-0") return b;
    if (stallAfter >= 0) {
      b.stall = fakes::Stall::AfterBytes;
      b.stallAfter = stallAfter;
    }
    if (resetAfter >= 0) {
      b.cut = fakes::Cut::Reset;
      b.cutAfter = resetAfter;
    }
    return b;
  });
  if (!m.Start(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1))) {
    std::fprintf(stderr, "fake_mirror: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("ready %s\n", m.BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  m.Stop();
  return 0;
}
