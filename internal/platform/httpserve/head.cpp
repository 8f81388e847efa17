#include "internal/platform/httpserve/head.h"

#include <algorithm>

namespace httpserve {

size_t HeadEnd::Find(std::string_view bytes) {
  if (firstLineEnd_ == std::string_view::npos) {
    firstLineEnd_ = bytes.find('\n', seen_);
    if (firstLineEnd_ == std::string_view::npos) {
      seen_ = bytes.size();
      return 0;
    }
    seen_ = firstLineEnd_;
  }
  // Every later line begins after a line feed; the blank one is CR LF right there.
  const size_t blank = bytes.find("\n\r\n", seen_);
  if (blank != std::string_view::npos) return blank + 3;
  // An end that began in the last two bytes is still to come.
  seen_ = std::max(firstLineEnd_, bytes.size() >= 2 ? bytes.size() - 2 : 0);
  return 0;
}

size_t RequestHeadEnd(std::string_view bytes) { return HeadEnd{}.Find(bytes); }

}  // namespace httpserve
