// The rules that both ways of the downloader share: normalised sources, the request headers and
// limits, the silence limit on every read, the temporary file beside the target and its commit,
// and the plain whole-file transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/download/download.h"
#include "internal/platform/httpclient/httpclient.h"

namespace download {

/// "下载源长时间无响应": no data came for the no-progress timeout, on a read or while waiting for the
/// response headers.
const core::Error& ErrNoProgress();

/// Name and URL trimmed, kind trimmed and lower-cased, a blank name replaced by the URL.
Source normalizeSource(Source s);
/// The normalised sources whose URL is not blank, in input order.
std::vector<Source> normalizeSources(const std::vector<Source>& sources);
/// The normalised sources that serve byte ranges: URL not blank, kind empty or "range".
std::vector<Source> rangeCapableSources(const std::vector<Source>& sources);

/// Adds "User-Agent: Quillmere/1.0" and "Accept: */*", each unless the request has it already.
void setDefaultDownloadHeaders(httpclient::Request& req);

/// A GET with the default headers whose wait for the response headers and every body read are
/// limited by `noProgress` (the silence limit; non-positive means its default). The limit rides on
/// the request itself: WinHTTP's own receive limit, which also holds under Wine, where closing a
/// request from another thread does not end a read that is already blocked.
httpclient::Request newDownloadRequest(const std::string& url, std::chrono::nanoseconds noProgress);

/// Sends a request made by newDownloadRequest. A header wait that hit the silence limit gives
/// ErrNoProgress; the end of the context gives the context's error (wrapped as the client wraps it).
core::Result<httpclient::Response> sendDownloadRequest(const core::Ctx& ctx, const httpclient::Client& client,
                                                       const httpclient::Request& req);

/// One body read under the silence limit that the request carries: up to n bytes, 0 at the end of
/// the body. No data for that long gives ErrNoProgress; the end of the context gives its error.
core::Result<size_t> readWithNoProgressTimeout(const core::Ctx& ctx, httpclient::Response& body, char* buf, size_t n);

/// How the body reads of this process went: every read of a reader task, and those of them that
/// asked for a whole run of bytes instead of the piece the client had ready (for the benchmark).
struct bodyReadCounts {
  int64_t reads = 0;
  int64_t runs = 0;
};
bodyReadCounts bodyReadTotals();

/// The body of one answer, read by one reader task for the whole attempt or transfer, each read
/// under the silence limit that the request carries, into a buffer of eight times `bufferBytes`; Next
/// waits for data and hands over all that has arrived, up to n bytes. The task asks the client how
/// much it holds ready and reads by bodyReadRule: pieces as they come on a slow link, runs of
/// `bufferBytes` on one that keeps a backlog. Destroying the reader ends the task: `stop` (the
/// cancel of the context the request was sent with) makes a blocked read return.
class bodyReader {
 public:
  bodyReader(const core::Ctx& ctx, httpclient::Response& body, size_t bufferBytes, std::function<void()> stop);
  ~bodyReader();
  bodyReader(const bodyReader&) = delete;
  bodyReader& operator=(const bodyReader&) = delete;

  /// Between 1 and n bytes, 0 at the end of the body, or the error of the read that failed (as
  /// readWithNoProgressTimeout gives it) once every byte before it has been handed over.
  core::Result<size_t> Next(char* buf, size_t n);

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::function<void()> stop_;
  std::thread task_;
};

/// A new file ".quillmere-download-<random decimal>" in the target's folder, open from its creation
/// until it lies at the target: others may read it, but nobody can write to it, rename it or delete
/// it meanwhile. Until Commit succeeds it is deleted (through its handle) and closed on every way
/// out (destruction included).
class TempFile {
 public:
  /// Creates the target's folder when missing, then the file (exclusively; a name in use is
  /// replaced by another random number).
  static core::Result<TempFile> Create(const std::string& targetPath);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  /// Writes at the end of what was appended so far.
  core::Status Append(const char* data, size_t n);
  /// Writes at `offset`; several threads may write disjoint ranges at once. Every byte offset is
  /// written once (the digest fed as the bytes land relies on it).
  core::Status WriteAt(int64_t offset, const char* data, size_t n);
  /// Feeds the digest that Commit checks as the bytes are written, where they land in order from
  /// the start of the file; Commit then reads only the rest back. For a transfer that checks one.
  void HashAsWritten();
  /// Gives the file its final size before any byte arrives.
  core::Status SetSize(int64_t size);
  core::Status Flush();
  /// Flushes the file; when `expectedSHA256` is not blank after trimming, compares the file's
  /// digest with it ignoring case ("下载文件 SHA256 不匹配：<target>" when they differ); then moves
  /// the file, through its own handle, over the target in one step, and closes it. On failure the
  /// target is untouched. The digest is of the file's whole content: what HashAsWritten fed, then
  /// the rest read back through the same handle.
  core::Status Commit(const std::string& targetPath, const std::string& expectedSHA256);

 private:
  TempFile() = default;
  void Discard();

  struct orderedDigest;

  std::string path_;
  void* handle_ = nullptr;  // the file's HANDLE; null once closed
  int64_t appendAt_ = 0;
  std::unique_ptr<orderedDigest> digest_;  // set by HashAsWritten
};

/// One whole-file transfer: a GET without a range into a temporary file beside the target, under
/// the silence limit, with OnProgress after every chunk (total -1 when the answer declares no
/// length), then flush, digest and replace. Returns the bytes read. A status outside 2xx fails
/// with "下载失败：<status line>". `knownSize` is the file's size when a probe revealed it (else
/// -1): a body that ends short of it fails with "unexpected EOF", as one short of its own declared
/// length does, since a chunked body cut before its last chunk reads as a plain end.
core::Result<int64_t> downloadURL(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                                  const std::string& targetPath, const DownloadOptions& opts,
                                  int64_t knownSize = -1);

}  // namespace download
