#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/httpclient/redirect.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"

namespace httpclient {

const core::Error& ErrTimeout() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("timeout", &tag);
  return e;
}

const core::Error& ErrInvalidRequest() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("invalid request", &tag);
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

void CloseInternet(HINTERNET h) { ::WinHttpCloseHandle(h); }
using UniqueInternet = core::Unique<HINTERNET, &CloseInternet>;

// The process's one session: WinHTTP pools connections per session, so every client shares it.
// It is never closed; it lives as long as the process.
struct SessionState {
  HINTERNET handle = nullptr;
  DWORD error = 0;
};

const SessionState& Session() {
  static const SessionState s = [] {
    SessionState st;
    // No agent text: a request carries exactly the headers its caller gives.
    st.handle = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (st.handle == nullptr) {
      st.error = ::GetLastError();
      return st;
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(st.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      // Systems before TLS 1.3 support refuse the combined flags; TLS 1.2 alone is the floor.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      (void)::WinHttpSetOption(st.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return st;
  }();
  return s;
}

// WinHTTP's codes have their messages in winhttp.dll, not in the system table; the common ones
// get a short text of our own so errors read the same on every system.
std::string WinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server returned an invalid response";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "the redirect failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's TLS certificate or handshake was rejected";
    default: break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                   nullptr);
  if (n != 0 && buf != nullptr) {
    std::wstring text(buf, n);
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) return core::Narrow(text);
  }
  return core::SysErrorText(code);
}

core::Error WinHttpError(DWORD code) { return core::OsError(core::OsCodeKind::Win32, code, WinHttpText(code)); }

// "Get", "Post": the method as an error names the operation, first letter upper case, the rest lower.
std::string OpTitle(const std::string& method) {
  std::string s = core::ToLowerASCII(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::wstring QueryString(HINTERNET h, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(h, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
  std::wstring s(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(s.size() * sizeof(wchar_t));
  if (!::WinHttpQueryHeaders(h, info, WINHTTP_HEADER_NAME_BY_INDEX, s.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return L"";
  s.resize(size / sizeof(wchar_t));
  return s;
}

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


DWORD ToMillis(std::chrono::milliseconds d, std::chrono::milliseconds fallback) {
  const int64_t ms = d.count() > 0 ? d.count() : fallback.count();
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

}  // namespace

namespace detail {

// One request on the wire. The request handle is closed by whichever comes first: the owner
// (Close) or the end of the context (Abort, on the thread that ends it). Calls take the handle
// value under the lock and run outside it, so a close from another thread can abort them.
struct Exchange {
  std::mutex mu;
  UniqueInternet connect, request;  // guarded by mu
  bool aborted = false;             // guarded by mu: the handles are gone

  std::string method, url;
  core::Ctx ctx;                  // the context the request watches (the caller's, or one with the overall limit)
  std::function<void()> release;  // ends the derived context of the overall limit
  uint64_t token = 0;             // registration of Abort on ctx
  std::optional<Clock::time_point> deadline;

  DWORD readLimit = 0, appliedReadLimit = 0;
  int64_t expected = -1;  // body bytes the answer promised; -1 when it did not say
  int64_t received = 0;
  bool eof = false;
  std::wstring redirectedTo;  // the last redirect's target, as WinHTTP reported it

  ~Exchange() { Close(); }

  HINTERNET Handle() {
    std::lock_guard lock(mu);
    return aborted ? nullptr : request.get();
  }

  void Abort() {
    UniqueInternet r, c;
    {
      std::lock_guard lock(mu);
      if (aborted) return;
      aborted = true;
      r = std::move(request);
      c = std::move(connect);
    }
    // r and c close here, outside the lock: closing the request handle is what aborts a call
    // that another thread is blocked in.
  }

  void Close() {
    if (token != 0 && ctx) ctx->RemoveOnDone(token);
    token = 0;
    Abort();
    if (release) release();
    release = nullptr;
  }

  // A WinHTTP limit never reaches past the context's deadline, so that the deadline holds where
  // closing the handle does not abort a blocked call (Wine).
  DWORD Clamp(DWORD ms) const {
    if (!deadline) return ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 10;
    return static_cast<DWORD>(std::clamp<int64_t>(left, 1, ms));
  }

  // The error of a failed call: the context's when it has ended, else WinHTTP's.
  core::Error Failure(DWORD gle, const char* timeoutText) const {
    if (auto e = ctx->Err()) return *e;
    if (deadline && Clock::now() >= *deadline) return core::ErrDeadlineExceeded();  // the timer is a hair late
    // Wine reports the socket's own timeout code.
    if (gle == ERROR_WINHTTP_TIMEOUT || gle == WSAETIMEDOUT) {
      core::Error e = core::OsError(core::OsCodeKind::Win32, gle, timeoutText);
      e.sentinel = ErrTimeout().sentinel;
      return e;
    }
    return WinHttpError(gle);
  }

  core::Error Gone() const {
    if (auto e = ctx->Err()) return *e;
    return core::NewError("http: read on closed response body");
  }

  // The request handle for a body call, with the read limit brought up to date; null (and the
  // error in `err`) when the body can no longer be read.
  HINTERNET BodyHandle(std::optional<core::Error>& err) {
    if (auto e = ctx->Err()) {
      err = *e;
      return nullptr;
    }
    HINTERNET h = Handle();
    if (h == nullptr) {
      err = Gone();
      return nullptr;
    }
    const DWORD limit = Clamp(readLimit);
    if (limit != appliedReadLimit) {
      // Shortens the read limit as the deadline nears. Windows takes the change; Wine keeps the
      // limit set before sending (already clamped to the deadline then), so this is best effort.
      if (::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&limit), sizeof limit))
        appliedReadLimit = limit;
    }
    return h;
  }

  // A call that found no more data: the end of the body, or an answer cut short of its length.
  core::Result<size_t> End() {
    if (auto e = ctx->Err()) return core::Fail(*e);
    eof = true;
    // WinHTTP reports a connection that closed early as a plain end of the body.
    if (expected >= 0 && received < expected) return core::Fail(core::NewError("unexpected EOF"));
    return size_t{0};
  }

  core::Result<size_t> Available() {
    if (eof) return size_t{0};
    std::optional<core::Error> err;
    HINTERNET h = BodyHandle(err);
    if (h == nullptr) return core::Fail(*err);
    DWORD avail = 0;
    if (!::WinHttpQueryDataAvailable(h, &avail)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(Failure(gle, "timeout reading the response body"));
    }
    if (avail == 0) return End();
    return static_cast<size_t>(avail);
  }

  core::Result<size_t> Read(char* buf, size_t n, bool many) {
    if (eof || n == 0) return size_t{0};
    std::optional<core::Error> err;
    HINTERNET h = BodyHandle(err);
    if (h == nullptr) return core::Fail(*err);
    // What has come, or (many) all that was asked for.
    DWORD avail = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!many && !::WinHttpQueryDataAvailable(h, &avail)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(Failure(gle, "timeout reading the response body"));
    }
    DWORD got = 0;
    if (avail > 0) {
      if ((h = Handle()) == nullptr) return core::Fail(Gone());
      if (!::WinHttpReadData(h, buf, static_cast<DWORD>(std::min<size_t>(avail, n)), &got)) {
        const DWORD gle = ::GetLastError();
        return core::Fail(Failure(gle, "timeout reading the response body"));
      }
    }
    if (got == 0) return End();
    received += got;
    return static_cast<size_t>(got);
  }
};

}  // namespace detail

namespace {

void CALLBACK OnRedirect(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || context == 0 || info == nullptr) return;
  const auto* text = static_cast<const wchar_t*>(info);
  std::wstring to(text, length);
  while (!to.empty() && to.back() == L'\0') to.pop_back();
  reinterpret_cast<detail::Exchange*>(context)->redirectedTo = std::move(to);
}

// The request's own address, else what WinHTTP reports, else the last redirect's target (made
// absolute against the address it came from).
std::string FinalURL(HINTERNET h, const std::string& requested, const std::wstring& redirectedTo) {
  std::wstring buf(4096, L'\0');
  DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::WinHttpQueryOption(h, WINHTTP_OPTION_URL, buf.data(), &bytes)) {
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    if (!buf.empty()) return core::Narrow(buf);
  }
  if (redirectedTo.empty()) return requested;
  return JoinRedirectTarget(requested, core::Narrow(redirectedTo));
}

// The address as the server that answered is named: scheme, host, port (left out when it is the
// scheme's own), path and query, read by WinHTTP's own rules, so that a caller judging where the
// bytes came from sees the host WinHTTP reached. The user name and password an address may carry
// are left out: they say nothing about the server, and the address reaches the log and the pages.
// Text WinHTTP cannot read loses them as text.
std::string AnsweringAddress(const std::string& url) {
  const std::wstring w = core::Widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.find('\0') != std::string::npos || !::WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc) ||
      uc.dwHostNameLength == 0)
    return core::WithoutUserinfo(url);
  const std::string scheme = core::ToLowerASCII(core::Narrow(std::wstring(uc.lpszScheme, uc.dwSchemeLength)));
  std::string host = core::Narrow(std::wstring(uc.lpszHostName, uc.dwHostNameLength));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  const INTERNET_PORT own = uc.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (uc.nPort != own) out += ":" + std::to_string(uc.nPort);
  std::string rest = core::Narrow(std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) +
                                  std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength));
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
  return out + rest;
}

}  // namespace

Response::~Response() { Close(); }

std::string Response::Status() const {
  return reason_.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason_;
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers_)
    if (core::ToLowerASCII(h.name) == core::ToLowerASCII(name)) return h.value;
  return "";
}

core::Result<size_t> Response::Read(char* buf, size_t n) {
  if (!x_) return core::Fail(core::NewError("http: read on closed response body"));
  return x_->Read(buf, n, false);
}

core::Result<size_t> Response::Available() {
  if (!x_) return core::Fail(core::NewError("http: read on closed response body"));
  return x_->Available();
}

core::Result<size_t> Response::ReadMany(char* buf, size_t n) {
  if (!x_) return core::Fail(core::NewError("http: read on closed response body"));
  return x_->Read(buf, n, true);
}

core::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void Response::Close() {
  if (x_) x_->Close();
  x_.reset();
}

Client Client::WithoutTimeout() const {
  Options o = opts_;
  o.timeout = std::chrono::milliseconds{0};
  return Client(o);
}

core::Result<Response> Client::Get(const core::Ctx& ctx, const std::string& url) const {
  Request r;
  r.url = url;
  return Do(ctx, r);
}

core::Result<Response> Client::Do(const core::Ctx& callerCtx, const Request& req) const {
  const core::Ctx parent = callerCtx ? callerCtx : core::Context::Background();
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  // The address as errors name it: without a user name and password it may carry, since error
  // texts reach the log and the pages.
  auto wrap = [&](core::Error e) {
    return core::Fail(core::Wrapf(std::move(e), "{} {}: {}", OpTitle(method), core::Quote(core::WithoutUserinfo(req.url))));
  };
  if (auto e = parent->Err()) return wrap(*e);

  // 1. The address.
  std::wstring wurl = core::Widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (req.url.find('\0') != std::string::npos ||
      !::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
    core::Error e = core::NewError("invalid URL");
    e.sentinel = ErrInvalidRequest().sentinel;
    return wrap(std::move(e));
  }
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return wrap(core::Errorf("unsupported protocol scheme {}", core::Quote(core::Narrow(std::wstring(
                                                                  uc.lpszScheme, uc.dwSchemeLength)))));
  const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  if (host.empty()) return wrap(core::NewError("no host in request URL"));
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty() || path[0] != L'/') path.insert(path.begin(), L'/');

  // 2. The exchange and its context.
  auto x = std::make_shared<detail::Exchange>();
  x->method = method;
  x->url = req.url;
  if (opts_.timeout.count() > 0) {
    core::CancelContext cc = core::WithTimeout(parent, opts_.timeout);
    x->ctx = cc.ctx;
    x->release = cc.cancel;
  } else {
    x->ctx = parent;
  }
  x->deadline = x->ctx->Deadline();

  const SessionState& session = Session();
  if (session.handle == nullptr) return wrap(WinHttpError(session.error));
  {
    std::lock_guard lock(x->mu);
    x->connect.reset(::WinHttpConnect(session.handle, host.c_str(), uc.nPort, 0));
    if (!x->connect) {
      const DWORD gle = ::GetLastError();
      return wrap(WinHttpError(gle));
    }
    x->request.reset(::WinHttpOpenRequest(x->connect.get(), core::Widen(method).c_str(), path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!x->request) {
      const DWORD gle = ::GetLastError();
      return wrap(WinHttpError(gle));
    }
  }
  HINTERNET h = x->Handle();

  // 3. Limits, all set before sending: Wine takes them when the request goes out and ignores
  // later changes. The header limit goes to the response wait, the read limit to every read.
  const DWORD connectMs = x->Clamp(ToMillis(opts_.connectTimeout, Options{}.connectTimeout));
  const DWORD headerMs =
      x->Clamp(ToMillis(req.headerTimeout.count() > 0 ? req.headerTimeout : opts_.headerTimeout, Options{}.headerTimeout));
  x->readLimit = ToMillis(req.receiveTimeout.count() > 0 ? req.receiveTimeout : opts_.receiveTimeout,
                          Options{}.receiveTimeout);
  x->appliedReadLimit = x->Clamp(x->readLimit);
  if (!::WinHttpSetTimeouts(h, static_cast<int>(connectMs), static_cast<int>(connectMs), static_cast<int>(headerMs),
                            static_cast<int>(x->appliedReadLimit))) {
    const DWORD gle = ::GetLastError();
    return wrap(WinHttpError(gle));
  }
  DWORD responseMs = headerMs;
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs)) {
    const DWORD gle = ::GetLastError();
    return wrap(WinHttpError(gle));
  }
  // Each redirect is reported to the exchange, for the address that finally answered (Wine's
  // WinHTTP cannot give it through WINHTTP_OPTION_URL).
  if (opts_.followRedirects) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x.get());
    if (::WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
      ::WinHttpSetStatusCallback(h, OnRedirect, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);
  }
  DWORD features = WINHTTP_DISABLE_COOKIES | (opts_.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    const DWORD gle = ::GetLastError();
    return wrap(WinHttpError(gle));
  }

  // 4. From here on the end of the context closes the request handle.
  std::weak_ptr<detail::Exchange> weak = x;
  x->token = x->ctx->OnDone([weak] {
    if (auto p = weak.lock()) p->Abort();
  });

  // 5. Send and wait for the headers.
  std::wstring headers;
  for (const auto& hd : req.headers) headers += core::Widen(hd.name) + L": " + core::Widen(hd.value) + L"\r\n";
  if ((h = x->Handle()) == nullptr) return wrap(x->Gone());
  const DWORD bodyLen = static_cast<DWORD>(req.body.size());
  if (!::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(headers.size()),
                            bodyLen ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen,
                            0)) {
    const DWORD gle = ::GetLastError();
    return wrap(x->Failure(gle, "timeout sending the request"));
  }
  if ((h = x->Handle()) == nullptr) return wrap(x->Gone());
  if (!::WinHttpReceiveResponse(h, nullptr)) {
    const DWORD gle = ::GetLastError();
    return wrap(x->Failure(gle, "timeout awaiting response headers"));
  }

  // 6. The answer's head.
  if ((h = x->Handle()) == nullptr) return wrap(x->Gone());
  Response r;
  DWORD code = 0, size = sizeof code;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    const DWORD gle = ::GetLastError();
    return wrap(x->Failure(gle, "timeout awaiting response headers"));
  }
  r.status_ = static_cast<int>(code);
  r.reason_ = core::TrimSpace(core::Narrow(QueryString(h, WINHTTP_QUERY_STATUS_TEXT)));
  r.headers_ = ParseRawHeaders(core::Narrow(QueryString(h, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  // The address that answered, after any redirects: callers judge where the bytes came from.
  r.url_ = AnsweringAddress(FinalURL(h, req.url, x->redirectedTo));
  const bool chunked = core::ToLowerASCII(r.HeaderValue("Transfer-Encoding")).find("chunked") != std::string::npos;
  if (auto len = core::ParseDecimal(r.HeaderValue("Content-Length")); len && !chunked) r.contentLength_ = *len;
  const bool noBody = core::ToLowerASCII(method) == "head" || code == 204 || code == 304 || code < 200;
  x->expected = noBody ? 0 : r.contentLength_;
  if (noBody) x->eof = true;
  r.x_ = std::move(x);
  return r;
}

}  // namespace httpclient
