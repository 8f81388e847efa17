// How a body is read: the piece the HTTP client holds ready, or a whole run of bytes in one call.
// Decided from what the client reports, never from how long a call took, so that it holds on a
// fast machine and a slow or busy one alike. No Windows headers.
#pragma once

#include <cstddef>

namespace download {

/// A report of this much ready is a full client buffer: WinHTTP under Wine holds at most 8 KiB and
/// reports that much whenever at least that much had come; Windows' reports are as large or larger.
inline constexpr size_t kFullClientBuffer = 8 * 1024;
/// Full buffers in a row that bring this many bytes show a backlog, on which runs are asked for. A
/// short burst (a small answer, the first window of a connection) stays below it.
inline constexpr size_t kBacklogForRuns = 128 * 1024;

/// The rule of one body's reads. Less than a full client buffer ready means the link delivers no
/// faster than it is read: that piece is taken, so a slow link reports its bytes as they come. A
/// full buffer means more was waiting; once full buffers have brought kBacklogForRuns bytes in a
/// row, each full one is read together with what follows as one run, until a report of less.
/// A report may also be the rest of what the client received earlier: the rest of the first
/// receive after the headers, of one that reached past a run's end, or of a piece the buffer had
/// no room for. Less than a full buffer then says nothing about the link: it is taken as a piece
/// and the report after it decides.
///
/// A run waits until all its bytes have come, and one that fails part-way (a stall, a reset) hands
/// over nothing: so runs are kept for a link that has shown a backlog, and a stall then costs at
/// most one run's bytes, which the attempt's remainder fetches again.
class bodyReadRule {
 public:
  struct step {
    size_t ask = 0;  // bytes to ask for in one call
    bool run = false;  // more than `ready`: the call waits for the rest
  };

  /// `ready`: bytes the client reports ready (at least 1); `room`: bytes the buffer can take in one
  /// piece (at least 1); `runBytes`: the size of a run.
  step Next(size_t ready, size_t room, size_t runBytes);

 private:
  size_t backlog_ = 0;  // bytes of the full buffers reported in a row
  bool leftover_ = true;  // the next report may be the rest of an earlier receive
};

}  // namespace download
