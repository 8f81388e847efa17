// The headers of a download mirror's answer as WinHTTP gives them whole (its raw header text: the
// status line, then one header a line, lines ended by CR LF). Input: that text. Beside no crash:
// every header's name holds no ":" and, like its value, starts and ends with no white space; the
// headers written back one a line, "name: value", below another status line read as the same
// headers; the status line never makes a header, whatever it holds; a line without ":" makes none
// and changes no other; and a header line appended to the text comes back last, as it was sent:
// its name up to the first ":", its value, ":" and all, after it.
#include "internal/platform/core/strutil.h"
#include "internal/platform/httpclient/httpclient.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Headers = std::vector<httpclient::Header>;

bool Same(const Headers& a, const Headers& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

std::string Text(const Headers& headers) {
  std::string out;
  for (const auto& h : headers) out += core::Quote(h.name) + ": " + core::Quote(h.value) + "; ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(fuzz::Text(data, size));
  const Headers headers = httpclient::ParseRawHeaders(raw);

  std::string written = "HTTP/1.1 200 OK\r\n";
  for (const auto& h : headers) {
    FUZZ_CHECK(h.name.find(':') == std::string::npos, core::Quote(h.name));
    FUZZ_CHECK(core::TrimSpace(h.name) == h.name && core::TrimSpace(h.value) == h.value, Text({h}));
    written += h.name + ": " + h.value + "\r\n";
  }
  written += "\r\n";
  FUZZ_CHECK(Same(httpclient::ParseRawHeaders(written), headers), Text(headers) + "written " + core::Quote(written));

  // The first line as another status line, one with a ":" in its reason, and with a line that is
  // no header after it.
  const size_t lineEnd = raw.find("\r\n");
  const std::string rest = lineEnd == std::string::npos ? "" : raw.substr(lineEnd);
  for (const char* status : {"HTTP/1.1 206 Partial Content", "HTTP/1.1 302 Moved: see Location", ""}) {
    FUZZ_CHECK(Same(httpclient::ParseRawHeaders(status + rest), headers), std::string(status) + " for " + Text(headers));
    if (lineEnd != std::string::npos)
      FUZZ_CHECK(Same(httpclient::ParseRawHeaders(status + std::string("\r\nno header here") + rest), headers),
                 std::string(status) + " and a line without a colon, for " + Text(headers));
  }

  // A header that follows them.
  const Headers more = httpclient::ParseRawHeaders(raw + "\r\nLocation:  https://mirror.example:8443/a:b?c=d \r\n\r\n");
  FUZZ_CHECK(more.size() == headers.size() + 1 && more.back().name == "Location" &&
                 more.back().value == "https://mirror.example:8443/a:b?c=d",
             Text(more));
  return 0;
}
