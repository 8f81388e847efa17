// The program's one HTTP client, over WinHTTP: TLS, redirects, any method, request headers and
// body, the status line and headers of the answer, and a body that is read as a stream.
//
// Limits: an optional overall deadline per request that also covers reading the body (the
// application's shared client uses 60 s), a limit on the wait for the response headers and one on
// every body read. Cancellation goes through the caller's context: when it ends, the request handle
// is closed from the thread that ended it, which on Windows aborts a blocked call at once. Wine 8
// only returns a blocked call at its receive timeout, so every wait carries one, clamped to the
// context's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace httpclient {

struct Header {
  std::string name;
  std::string value;
};

struct Options {
  /// Limit on a whole request, from sending it to the end of reading the body; 0 means none.
  std::chrono::milliseconds timeout{0};
  /// Limit on resolving the name and connecting.
  std::chrono::milliseconds connectTimeout{30'000};
  /// Limit on the wait for the response headers once the request has been sent.
  std::chrono::milliseconds headerTimeout{60'000};
  /// Limit on the wait for data on one body read.
  std::chrono::milliseconds receiveTimeout{30'000};
  bool followRedirects = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  /// Sent as given. WinHTTP adds Host and, for a body, Content-Length; nothing else is added (no
  /// User-Agent, no Accept).
  std::vector<Header> headers;
  std::string body;
  /// Per-request limits in place of the client's; 0 keeps the client's.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds receiveTimeout{0};
};

/// Matches (Error::Is) a request that could not be built (an address that does not parse), as
/// against one that could not be sent.
const core::Error& ErrInvalidRequest();

/// Matches (Error::Is) a header wait or a body read that hit its limit without the context ending.
const core::Error& ErrTimeout();

namespace detail {
struct Exchange;
}

/// An answer whose body is still to be read. Move-only; closing it (or destroying it) releases
/// the connection, which WinHTTP reuses only when the body was read to its end.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int StatusCode() const { return status_; }
  /// The reason phrase as the server sent it ("Not Found").
  const std::string& Reason() const { return reason_; }
  /// The status as one text: code, blank, reason phrase ("404 Not Found"); only the code when
  /// the server sent no phrase.
  std::string Status() const;
  const std::vector<Header>& Headers() const { return headers_; }
  /// The first header of that name (compared ignoring case), "" when absent.
  std::string HeaderValue(std::string_view name) const;
  /// The declared body length, -1 when the answer declares none (chunked or close-delimited).
  int64_t ContentLength() const { return contentLength_; }
  /// The address that answered: the request's, or the last one it was redirected to, written out
  /// from the parts WinHTTP reads in it (scheme, host, a port other than the scheme's own, path and
  /// query), without the user name and password it may have carried.
  const std::string& URL() const { return url_; }

  /// Reads up to n bytes of the body; 0 at its end. An answer that ends before its declared length
  /// is an error ("unexpected EOF"), not a short body. When the context has ended, its error.
  core::Result<size_t> Read(char* buf, size_t n);
  /// Waits, under the read limit, until the client holds body bytes ready, and says how many (0 at
  /// the end of the body, with Read's errors): a ReadMany of up to that many returns at once.
  /// Under Wine the client holds at most its receive buffer, 8 KiB, and reports a full one when at
  /// least that much had come.
  core::Result<size_t> Available();
  /// Like Read, but asks for all n bytes in one call, which waits until they have all come (or
  /// the body ends) when more than Available reported is asked for. A read that fails part-way
  /// hands over nothing, so asking past what is ready is for a body known to be arriving fast.
  core::Result<size_t> ReadMany(char* buf, size_t n);
  /// Reads the body to its end, or until `limit` bytes have been read (the rest is left unread).
  core::Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  /// Releases the request; later reads fail. Safe to call more than once.
  void Close();

 private:
  friend class Client;
  std::shared_ptr<detail::Exchange> x_;
  int status_ = 0;
  std::string reason_;
  std::vector<httpclient::Header> headers_;
  int64_t contentLength_ = -1;
  std::string url_;
};

/// A cheap value: copies share the process's one WinHTTP session and its connection pool.
class Client {
 public:
  /// The platform's default client: no overall limit, the other limits at their defaults.
  Client() = default;
  explicit Client(Options o) : opts_(o) {}

  const Options& options() const { return opts_; }
  /// A copy of this client without the overall limit.
  Client WithoutTimeout() const;

  /// Sends the request and waits for the response headers. A status of 4xx or 5xx is an answer,
  /// not an error. An error names the operation and the quoted address before its cause:
  /// `Get "URL": <cause>`.
  core::Result<Response> Do(const core::Ctx& ctx, const Request& req) const;
  core::Result<Response> Get(const core::Ctx& ctx, const std::string& url) const;

 private:
  Options opts_;
};

}  // namespace httpclient
