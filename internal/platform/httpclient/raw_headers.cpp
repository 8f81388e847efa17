// The header lines of an answer as WinHTTP gives them whole. Pure code: no Windows headers, so
// the reading can be fuzzed beside the client.
#include "internal/platform/core/strutil.h"
#include "internal/platform/httpclient/httpclient.h"

namespace httpclient {

std::vector<Header> ParseRawHeaders(const std::string& raw) {
  std::vector<Header> out;
  bool first = true;
  for (const std::string& line : core::Split(raw, "\r\n")) {
    if (first) {  // the status line
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.push_back(Header{core::TrimSpace(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1))});
  }
  return out;
}

}  // namespace httpclient
