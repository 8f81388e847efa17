#include "internal/platform/download/transfer.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/readrule.h"
#include "internal/platform/download/sha256.h"

namespace download {
namespace {

using Clock = std::chrono::steady_clock;

bool HasHeader(const httpclient::Request& req, std::string_view name) {
  for (const auto& h : req.headers)
    if (core::ToLowerASCII(h.name) == core::ToLowerASCII(name)) return true;
  return false;
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // The system generator does not fail in practice; the name only has to be unlikely to be taken.
    v = static_cast<uint32_t>(::GetTickCount64() ^ (static_cast<uint64_t>(::GetCurrentThreadId()) << 16));
  }
  return v;
}

HANDLE H(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

const core::Error& ErrNoProgress() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("下载源长时间无响应", &tag);
  return e;
}

Source normalizeSource(Source s) {
  s.Name = core::TrimSpace(s.Name);
  s.URL = core::TrimSpace(s.URL);
  s.Kind = core::ToLowerASCII(core::TrimSpace(s.Kind));
  if (s.Name.empty()) s.Name = s.URL;
  return s;
}

std::vector<Source> normalizeSources(const std::vector<Source>& sources) {
  std::vector<Source> out;
  for (const Source& s : sources) {
    Source n = normalizeSource(s);
    if (!n.URL.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::vector<Source> rangeCapableSources(const std::vector<Source>& sources) {
  std::vector<Source> out;
  for (Source& s : normalizeSources(sources))
    if (s.Kind.empty() || s.Kind == "range") out.push_back(std::move(s));
  return out;
}

void setDefaultDownloadHeaders(httpclient::Request& req) {
  if (!HasHeader(req, "User-Agent")) req.headers.push_back({"User-Agent", "Quillmere/1.0"});
  if (!HasHeader(req, "Accept")) req.headers.push_back({"Accept", "*/*"});
}

httpclient::Request newDownloadRequest(const std::string& url, std::chrono::nanoseconds noProgress) {
  if (noProgress.count() <= 0) noProgress = kDefaultNoProgressTimeout;
  const auto limit = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(noProgress));
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  setDefaultDownloadHeaders(req);
  // The wait for the headers gets the silence limit too: a source that takes the connection and
  // never answers would otherwise hold the transfer for as long as the client allows.
  req.headerTimeout = limit;
  req.receiveTimeout = limit;
  return req;
}

core::Result<httpclient::Response> sendDownloadRequest(const core::Ctx& ctx, const httpclient::Client& client,
                                                       const httpclient::Request& req) {
  auto resp = client.Do(ctx, req);
  if (!resp && resp.error().Is(httpclient::ErrTimeout()) && !ctx->Done()) return core::Fail(ErrNoProgress());
  return resp;
}

namespace {

// One body read as readWithNoProgressTimeout describes it; `many` asks for all n bytes at once.
core::Result<size_t> ReadUnderSilenceLimit(const core::Ctx& ctx, httpclient::Response& body, char* buf, size_t n,
                                           bool many) {
  if (auto e = ctx->Err()) return core::Fail(*e);
  auto got = many ? body.ReadMany(buf, n) : body.Read(buf, n);
  if (!got) {
    if (auto e = ctx->Err()) return core::Fail(*e);
    if (got.error().Is(httpclient::ErrTimeout())) return core::Fail(ErrNoProgress());
  }
  return got;
}

// How much the client holds ready, under the same limit and with the same errors.
core::Result<size_t> AvailableUnderSilenceLimit(const core::Ctx& ctx, httpclient::Response& body) {
  if (auto e = ctx->Err()) return core::Fail(*e);
  auto got = body.Available();
  if (!got) {
    if (auto e = ctx->Err()) return core::Fail(*e);
    if (got.error().Is(httpclient::ErrTimeout())) return core::Fail(ErrNoProgress());
  }
  return got;
}

std::atomic<int64_t> g_reads{0}, g_runs{0};

}  // namespace

core::Result<size_t> readWithNoProgressTimeout(const core::Ctx& ctx, httpclient::Response& body, char* buf,
                                               size_t n) {
  return ReadUnderSilenceLimit(ctx, body, buf, n, false);
}

bodyReadCounts bodyReadTotals() {
  return bodyReadCounts{g_reads.load(std::memory_order_relaxed), g_runs.load(std::memory_order_relaxed)};
}

// The ring between the reader task and the consumer. The system's slim lock and condition
// variables: under Wine they wait and wake inside the process, where the threads library's
// semaphores would cost a server call for every wake-up.
struct bodyReader::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE data = CONDITION_VARIABLE_INIT;   // the consumer waits here for bytes
  CONDITION_VARIABLE space = CONDITION_VARIABLE_INIT;  // the task waits here for room
  std::vector<char> ring;
  size_t head = 0, count = 0;  // the bytes not yet handed over: [head, head + count) modulo the size
  bool taskWaiting = false;
  bool consumerWaits = false;
  bool done = false, stopping = false;
  std::optional<core::Error> err;
};

namespace {

struct SrwGuard {
  SRWLOCK* l;
  explicit SrwGuard(SRWLOCK* lock) : l(lock) { ::AcquireSRWLockExclusive(l); }
  ~SrwGuard() { ::ReleaseSRWLockExclusive(l); }
};

}  // namespace

bodyReader::bodyReader(const core::Ctx& ctx, httpclient::Response& body, size_t bufferBytes,
                       std::function<void()> stop)
    : s_(std::make_shared<State>()), stop_(std::move(stop)) {
  // Room for several chunks: the consumer (writes, digest, progress) may fall behind for a moment
  // on a busy machine without the reads waiting for it.
  s_->ring.resize(std::max<size_t>(bufferBytes, 1) * 8);
  task_ = std::thread([s = s_, ctx, &body, run = std::max<size_t>(bufferBytes, 1)] {
    bodyReadRule rule;
    for (;;) {
      size_t tail = 0, room = 0;
      {
        SrwGuard g(&s->lock);
        while (!s->stopping && s->count == s->ring.size()) {
          s->taskWaiting = true;
          ::SleepConditionVariableSRW(&s->space, &s->lock, INFINITE, 0);
          s->taskWaiting = false;
        }
        if (s->stopping) return;
        tail = (s->head + s->count) % s->ring.size();
        room = std::min(s->ring.size() - s->count, s->ring.size() - tail);
      }
      // Only this task writes the free part of the ring, so the reads run outside the lock. The
      // first call waits for data (0: the end of the body); the read then takes what is ready, or
      // a run when the link has kept a backlog.
      auto n = AvailableUnderSilenceLimit(ctx, body);
      if (n && *n > 0) {
        const bodyReadRule::step st = rule.Next(*n, room, run);
        g_reads.fetch_add(1, std::memory_order_relaxed);
        if (st.run) g_runs.fetch_add(1, std::memory_order_relaxed);
        n = ReadUnderSilenceLimit(ctx, body, s->ring.data() + tail, st.ask, true);
      }
      bool wake = false, last = false;
      {
        SrwGuard g(&s->lock);
        if (!n) {
          s->err = n.error();
          s->done = last = true;
        } else if (*n == 0) {
          s->done = last = true;
        } else {
          s->count += *n;
        }
        wake = s->consumerWaits;
      }
      if (wake) ::WakeConditionVariable(&s->data);
      if (last) return;
    }
  });
}

bodyReader::~bodyReader() {
  {
    SrwGuard g(&s_->lock);
    s_->stopping = true;
  }
  ::WakeConditionVariable(&s_->space);
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
}

core::Result<size_t> bodyReader::Next(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  size_t from = 0, take = 0;
  {
    SrwGuard g(&s_->lock);
    // Waited for as long as it takes: the task's reads have the silence limit.
    while (s_->count == 0 && !s_->done) {
      s_->consumerWaits = true;
      ::SleepConditionVariableSRW(&s_->data, &s_->lock, INFINITE, 0);
    }
    s_->consumerWaits = false;
    if (s_->count == 0) {
      if (s_->err) return core::Fail(*s_->err);
      return size_t{0};
    }
    from = s_->head;
    take = std::min(n, s_->count);
  }
  // The bytes handed over stay the consumer's until the head moves past them.
  const size_t first = std::min(take, s_->ring.size() - from);
  std::memcpy(buf, s_->ring.data() + from, first);
  std::memcpy(buf + first, s_->ring.data(), take - first);
  bool wake = false;
  {
    SrwGuard g(&s_->lock);
    s_->head = (s_->head + take) % s_->ring.size();
    s_->count -= take;
    wake = s_->taskWaiting;
  }
  if (wake) ::WakeConditionVariable(&s_->space);
  return take;
}

// The digest of a file being written, fed with the bytes that land in order from its start. Only
// the write at `next` feeds it; since no offset is written twice, at most one writer is there.
struct TempFile::orderedDigest {
  std::mutex mu;
  std::atomic<int64_t> next{0};  // bytes [0, next) have been fed
  sha256Hasher hash;             // guarded by mu

  void Written(int64_t offset, const char* data, size_t n) {
    if (offset != next.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (offset != next.load(std::memory_order_relaxed)) return;
    hash.Update(data, n);
    next.store(offset + static_cast<int64_t>(n), std::memory_order_release);
  }
};

core::Result<TempFile> TempFile::Create(const std::string& targetPath) {
  const std::string dir = winpath::Dir(targetPath);
  if (auto st = core::MakeDirs(dir); !st) return core::Fail(st.error());
  for (int attempt = 0;; ++attempt) {
    const std::string path = winpath::Join(dir, ".quillmere-download-" + std::to_string(RandomNumber()));
    // Readers may share the file; nobody else may write to it, rename it or delete it, so the name
    // holds this transfer's bytes until the file itself is renamed onto the target.
    HANDLE h = ::CreateFileW(core::FilePathW(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      TempFile t;
      t.path_ = path;
      t.handle_ = h;
      return t;
    }
    const DWORD gle = ::GetLastError();
    if ((gle == ERROR_FILE_EXISTS || gle == ERROR_ALREADY_EXISTS) && attempt < 10000) continue;
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      handle_(std::exchange(o.handle_, nullptr)),
      appendAt_(o.appendAt_),
      digest_(std::move(o.digest_)) {
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    o.path_.clear();
    handle_ = std::exchange(o.handle_, nullptr);
    appendAt_ = o.appendAt_;
    digest_ = std::move(o.digest_);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  if (handle_ != nullptr) {
    // Deleted through its handle, so what goes is this file and never one that took its name.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    const bool marked = !path_.empty() && ::SetFileInformationByHandle(H(handle_), FileDispositionInfo, &gone, sizeof gone);
    ::CloseHandle(H(std::exchange(handle_, nullptr)));
    if (marked) path_.clear();
  }
  // Best effort: the failure that led here is what gets reported.
  if (!path_.empty()) ::DeleteFileW(core::FilePathW(path_).c_str());
  path_.clear();
}

void TempFile::HashAsWritten() {
  if (!digest_) digest_ = std::make_unique<orderedDigest>();
}

core::Status TempFile::WriteAt(int64_t offset, const char* data, size_t n) {
  const int64_t at = offset;
  const char* const from = data;
  const size_t len = n;
  while (n > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(H(handle_), data, chunk, &written, &ov)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "write {}: {}", path_));
    }
    data += written;
    n -= written;
    offset += written;
  }
  if (digest_) digest_->Written(at, from, len);
  return {};
}

core::Status TempFile::Append(const char* data, size_t n) {
  if (auto st = WriteAt(appendAt_, data, n); !st) return st;
  appendAt_ += static_cast<int64_t>(n);
  return {};
}

core::Status TempFile::SetSize(int64_t size) {
  LARGE_INTEGER li;
  li.QuadPart = size;
  if (!::SetFilePointerEx(H(handle_), li, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(handle_))) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "truncate {}: {}", path_));
  }
  return {};
}

core::Status TempFile::Flush() {
  if (!::FlushFileBuffers(H(handle_))) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "sync {}: {}", path_));
  }
  return {};
}

core::Status TempFile::Commit(const std::string& targetPath, const std::string& expectedSHA256) {
  if (auto st = Flush(); !st) return st;
  const std::string expected = core::TrimSpace(expectedSHA256);
  if (!expected.empty()) {
    // What was not fed as it landed is read back through the handle the bytes were written with.
    sha256Hasher fresh;
    sha256Hasher& hash = digest_ ? digest_->hash : fresh;
    const int64_t fed = digest_ ? digest_->next.load() : 0;
    if (auto st = feedOpenFileSHA256(handle_, path_, fed, hash); !st) return core::Fail(st.error());
    if (!core::EqualFold(hash.HexDigest(), expected))
      return core::Fail(core::Errorf("下载文件 SHA256 不匹配：{}", targetPath));
  }
  // The file itself moves, still open, in one step that replaces an existing target: what was
  // written and checked is what lands there, and there is no moment without a file at the target.
  if (auto st = core::RenameOpenFile(handle_, path_, targetPath); !st) return st;
  path_.clear();
  if (!::CloseHandle(H(std::exchange(handle_, nullptr)))) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "close {}: {}", targetPath));
  }
  return {};
}

core::Result<int64_t> downloadURL(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                                  const std::string& targetPath, const DownloadOptions& opts, int64_t knownSize) {
  const DownloadOptions o = WithDefaults(opts);
  // 1-2. The request and its status. Its context ends with the transfer, which ends a read that
  // is still under way.
  core::CancelContext transfer = core::WithCancel(ctx);
  core::ScopeExit release{[&] { transfer.cancel(); }};
  auto resp = sendDownloadRequest(transfer.ctx, client, newDownloadRequest(url, o.NoProgressTimeout));
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299)
    return core::Fail(core::Errorf("下载失败：{}", resp->Status()));

  // 3. The temporary file; it goes away on every way out but success.
  auto tmp = TempFile::Create(targetPath);
  if (!tmp) return core::Fail(tmp.error());
  if (!core::IsBlank(o.ExpectedSHA256)) tmp->HashAsWritten();

  // 4-5. Chunks of up to BufferBytes, each read under the silence limit.
  std::vector<char> buf(static_cast<size_t>(o.BufferBytes));
  const auto start = Clock::now();
  const int64_t total = resp->ContentLength();
  int64_t done = 0;
  bodyReader reader(transfer.ctx, *resp, buf.size(), transfer.cancel);
  for (;;) {
    if (auto e = ctx->Err()) return core::Fail(*e);
    auto n = reader.Next(buf.data(), buf.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) {
      if (knownSize >= 0 && done < knownSize) return core::Fail(core::NewError("unexpected EOF"));
      break;
    }
    if (auto st = tmp->Append(buf.data(), *n); !st) return core::Fail(st.error());
    done += static_cast<int64_t>(*n);
    if (o.OnProgress) {
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (secs <= 0) secs = 0.001;
      o.OnProgress(Progress{url, done, total, static_cast<double>(done) / secs});
    }
  }
  resp->Close();

  // 6. Flush, digest, replace.
  if (auto st = tmp->Commit(targetPath, o.ExpectedSHA256); !st) return core::Fail(st.error());
  return done;
}

}  // namespace download
