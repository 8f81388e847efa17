// Where a request's head ends in the bytes a client has sent so far. Pure code: no Windows
// headers, so the fuzz targets build it natively.
#pragma once

#include <cstddef>
#include <string_view>

namespace httpserve {

/// Finds the end of a request head (the request line, the header lines and the blank line that
/// ends them) in the bytes of a request as they come. It ends where cpp-httplib's reading of a
/// request stops: the first line ends at its line feed, and after it only a line of exactly CR LF
/// is the blank one (a bare line feed there ends a line the server skips). Each byte is looked at
/// about once however the bytes are split up, so a client that sends its head a byte at a time
/// costs no more than one that sends it whole.
class HeadEnd {
 public:
  /// `bytes`: all that has come of the request so far, of which what came before is unchanged.
  /// The head's length once it has all come, else 0.
  size_t Find(std::string_view bytes);

 private:
  size_t firstLineEnd_ = std::string_view::npos;
  size_t seen_ = 0;  // no end begins before this
};

/// The length of the request head at the start of `bytes`, or 0 while it has not all come.
size_t RequestHeadEnd(std::string_view bytes);

}  // namespace httpserve
