// A download mirror for tests: a small HTTP/1.1 server on raw sockets that serves files (with byte
// ranges) and can be told, request by request, to misbehave in the ways real mirrors do: ignore or
// botch ranges, answer with failure statuses, throttle, stall, or cut the connection.
//
// It is deliberately not built on an HTTP library: libraries slice Range answers themselves, so the
// broken answers could not be expressed. It uses only Winsock or BSD sockets and the standard
// library, so it also runs natively on Linux (for benchmarks).
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/httpclient/httpclient.h"

namespace fakes {

/// Where an answer holds still until the mirror's stalls are released (or the mirror stops).
enum class Stall { None, BeforeHeaders, AfterHeaders, AfterBytes };
/// A client whose own waits for the headers and for each read last a minute: a stalled answer
/// then ends by the limit under test alone, and a wait left to the client shows as a minute.
inline httpclient::Client PatientClient() {
  httpclient::Options o;
  o.headerTimeout = std::chrono::seconds(60);
  o.receiveTimeout = std::chrono::seconds(60);
  return httpclient::Client(o);
}
/// How an answer ends the connection early.
enum class Cut { None, Graceful, Reset };

/// What one request gets. The default serves the file: 206 for a satisfiable single Range, 416 for
/// an unsatisfiable one, 200 otherwise; 404 for an unknown path.
struct Behavior {
  /// Answer this status (with its standard reason phrase and a short text body) instead of the file.
  int status = 0;
  /// With a 3xx `status`: the Location header.
  std::string location;
  /// Answer 200 with the whole file, also to a Range request.
  bool ignoreRange = false;
  /// Answer 206 with this Content-Range text; an empty text leaves the header out.
  std::optional<std::string> contentRange;
  /// Answer 206 as asked, but with a body that starts this many bytes later in the file.
  int64_t wrongStart = 0;
  /// Answer 206 with a body that runs on to the end of the file (Content-Length says so).
  bool overrun = false;
  /// Answer 206 declaring and sending this many bytes fewer than asked (Content-Range says so).
  int64_t shortBy = 0;
  /// Send the body chunked, without a Content-Length.
  bool chunked = false;
  Stall stall = Stall::None;
  /// With Stall::AfterBytes: body bytes sent before the stall.
  int64_t stallAfter = 0;
  Cut cut = Cut::None;
  /// With a cut: body bytes sent before the connection ends.
  int64_t cutAfter = 0;
  /// Answer with "Connection: close" and close after the answer.
  bool closeConnection = false;
  /// Per-connection rate cap in bytes per second (0: none), on top of the mirror's shared rate.
  int64_t bytesPerSecond = 0;
  /// Send the body in writes of this many bytes (0: 8 KiB), each followed by `pieceGap`.
  int64_t pieceBytes = 0;
  std::chrono::milliseconds pieceGap{0};
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

enum class RequestEnd { Open, Completed, ClientAborted, ServerCut, Stopped };

/// One request as the mirror saw it.
struct RequestRecord {
  int index = 0;  // 1-based, counted over all paths of this mirror
  std::string method, path;
  std::string range, userAgent, accept;  // "" when the header was absent
  bool hasUserAgent = false, hasAccept = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  int status = 0;          // status sent, 0 until the head was written
  int64_t bytesSent = 0;   // body bytes sent
  RequestEnd end = RequestEnd::Open;
};

/// A script picks the behaviour of each request from what has arrived so far.
using Script = std::function<Behavior(const RequestRecord&)>;

/// The standard reason phrase of a status ("Not Found"), "" for unknown codes.
const char* ReasonPhrase(int status);

class Mirror {
 public:
  explicit Mirror(std::string name = "mirror");
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  /// Listens on 127.0.0.1 on a free port. False when the socket cannot be set up.
  bool Start();
  /// Listens on `address` (a dotted IPv4 loopback address such as "127.0.0.5") and `port` (0: a
  /// free one). Anything outside 127.0.0.0/8 is refused: the mirror is for this machine only.
  bool Start(const std::string& address, int port);
  /// Releases every stall, ends every connection and waits for the server's threads.
  void Stop();

  const std::string& Name() const { return name_; }
  int Port() const { return port_; }
  /// "http://ADDRESS:PORT".
  std::string BaseURL() const;
  /// BaseURL() followed by `path` (which starts with "/").
  std::string URL(const std::string& path) const;

  /// Serves `content` at `path` (exact match, query ignored). Sidecars are ordinary files:
  /// SetFile("/f.bin.sha256", "...").
  void SetFile(const std::string& path, std::string content);
  /// Every request gets what `script` returns.
  void SetScript(Script script);
  /// Request number i (1-based) gets perRequest[i-1]; later requests get `rest`.
  void SetSequence(std::vector<Behavior> perRequest, Behavior rest = {});
  /// Every request of `path` gets `b`; other paths keep the default behaviour.
  void SetPathBehavior(const std::string& path, Behavior b);
  /// A token bucket shared by all connections of this mirror; 0 turns it off.
  void SetRate(int64_t bytesPerSecond, int64_t burstBytes = 16 * 1024);
  /// Lets every answer that is stalled now go on.
  void ReleaseStalls();

  std::vector<RequestRecord> Requests() const;
  /// Waits until request number n has arrived. False on timeout.
  bool WaitForRequest(int n, std::chrono::milliseconds timeout) const;
  /// Waits until request number n has arrived and ended. False on timeout.
  bool WaitForEnd(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c);
  bool Answer(Conn& c, int index);
  bool SendAll(Conn& c, const char* data, size_t n);
  bool WaitSocket(intptr_t s, bool forWrite) const;
  bool WaitStall();
  void Throttle(size_t n);
  bool SleepFor(std::chrono::nanoseconds d);
  void Update(int index, const std::function<void(RequestRecord&)>& f);

  std::string name_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  intptr_t listener_ = -1;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool running_ = false, stopping_ = false;
  // Set with stopping_; polled by socket waits, since a blocked socket call in one thread is not
  // reliably woken by closing or shutting down the socket from another (Wine).
  std::atomic<bool> halt_{false};
  uint64_t stallGeneration_ = 0;
  // Shared, so that an answer holds the content without copying it (large files for benchmarks).
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, Behavior> pathBehaviors_;
  Script script_;
  std::vector<RequestRecord> log_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> connThreads_;

  // Token bucket (guarded by mu_).
  int64_t rate_ = 0, burst_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_;
};

}  // namespace fakes
