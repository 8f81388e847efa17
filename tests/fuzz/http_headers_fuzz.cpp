// The headers of download answers: the total of a Content-Range, whether a 206 answer covers the
// range asked, and the decimal numbers of both. Input: a header value, then optionally the range
// asked and the file size as three decimal texts, cut at NUL bytes.
#include "internal/platform/core/strutil.h"
#include "internal/platform/download/coordinator.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 4);
  const std::string& header = parts[0];

  auto total = download::parseContentRangeTotal(header);
  if (total) FUZZ_CHECK(*total > 0, header);
  else FUZZ_CHECK(total.error().text.find("Content-Range") != std::string::npos, total.error().text);

  download::byteRange asked{0, -1};
  int64_t fileSize = total ? *total : 1;
  if (auto v = core::ParseDecimal(parts[1])) asked.start = *v;
  if (auto v = core::ParseDecimal(parts[2])) asked.end = *v;
  if (auto v = core::ParseDecimal(parts[3])) fileSize = *v;

  // A header that covers the range names its total, or "*" for an unknown one.
  if (download::contentRangeMatches(header, asked, fileSize)) {
    const std::string t = core::TrimSpace(header.substr(header.find('/') + 1));
    FUZZ_CHECK(t == "*" || (total && *total == fileSize), header);
  }

  // What a server writes for the range it was asked is taken, with either total, and in any
  // letter case of the unit.
  if (asked.start >= 0 && asked.end >= asked.start && fileSize > asked.end) {
    const std::string exact = fmt::format("bytes {}-{}/{}", asked.start, asked.end, fileSize);
    FUZZ_CHECK(download::contentRangeMatches(exact, asked, fileSize), exact);
    FUZZ_CHECK(download::contentRangeMatches(fmt::format(" BYTES {}-{}/* ", asked.start, asked.end), asked, fileSize),
               exact);
    auto back = download::parseContentRangeTotal(exact);
    FUZZ_CHECK(back && *back == fileSize, exact);
    FUZZ_CHECK(!download::contentRangeMatches(exact, asked, fileSize + 1), exact);
    FUZZ_CHECK(!download::contentRangeMatches(exact, download::byteRange{asked.start, asked.end + 1}, fileSize),
               exact);
  }

  // Decimal texts: what reads is written back as the same number.
  for (const std::string& p : parts) {
    if (auto v = core::ParseDecimal(p)) {
      auto again = core::ParseDecimal(std::to_string(*v));
      FUZZ_CHECK(again && *again == *v, p);
    }
  }
  return 0;
}
