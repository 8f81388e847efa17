// One run of the downloader for the benchmark (bench/run.sh): a single DownloadWithFallback with
// the platform's default client, timed inside the process so that Wine's start-up is left out,
// and one JSON line on standard output:
//   {"ok":…, "bytes":…, "seconds":…, "sourceUrl":…, "usedFallback":…, "error":…, "reads":…, "runs":…}
// ("reads": body reads of the reader tasks, "runs": those that asked for a whole run of bytes).
// Each finished attempt goes to standard error, one line each, for looking into a run.
//
//   dlbench --target PATH [--sha256 HEX] [--fallback URL] [--min-bps N] [--slow-min-s S]
//           [--slow-max-s S] [--no-progress-s S] URL...      (each URL a range mirror)
//   dlbench --hash-only PATH                                   (only the SHA-256 passes, timed)
//   dlbench --client-only URL    (the HTTP client alone: one GET on one connection, its body read
//                                 in 128 KiB calls on one thread and dropped, timed)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/download.h"
#include "internal/platform/download/sha256.h"
#include "internal/platform/download/transfer.h"
#include "internal/platform/httpclient/httpclient.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds Seconds(const std::string& s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::strtod(s.c_str(), nullptr) * 1e9));
}

void Print(const nlohmann::ordered_json& j) {
  const std::string line = core::DumpJSON(j, -1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: dlbench --target PATH [--sha256 HEX] [--fallback URL] [--min-bps N] [--slow-min-s S]\n"
               "               [--slow-max-s S] [--no-progress-s S] URL...\n"
               "       dlbench --hash-only PATH\n"
               "       dlbench --client-only URL\n");
  return 2;
}

// The program's one digest (FileSHA256), timed.
int HashOnly(const std::string& path) {
  const auto t0 = Clock::now();
  auto digest = download::FileSHA256(path);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  nlohmann::ordered_json j;
  j["ok"] = digest.has_value();
  j["sha256"] = digest ? *digest : "";
  j["seconds"] = secs;
  j["accelerated"] = download::sha256Hasher::Accelerated();
  j["error"] = digest ? "" : digest.error().text;
  Print(j);
  return digest ? 0 : 1;
}

// What the HTTP client delivers on one connection with nothing else in the way (no reader task,
// no file, no digest): the most one mirror's worker could get from it on this machine.
int ClientOnly(const std::string& url) {
  const auto t0 = Clock::now();
  const core::Ctx ctx = core::Context::Background();
  auto resp = httpclient::Client().Do(ctx, download::newDownloadRequest(url, std::chrono::seconds(20)));
  int64_t bytes = 0, calls = 0;
  std::string err;
  if (!resp) {
    err = resp.error().text;
  } else if (resp->StatusCode() != 200) {
    err = resp->Status();
  } else {
    std::vector<char> buf(128 * 1024);
    for (;;) {
      auto n = resp->ReadMany(buf.data(), buf.size());
      if (!n) {
        err = n.error().text;
        break;
      }
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
      ++calls;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  nlohmann::ordered_json j;
  j["ok"] = err.empty();
  j["bytes"] = bytes;
  j["seconds"] = secs;
  j["reads"] = calls;
  j["error"] = err;
  Print(j);
  return err.empty() ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::Narrow(wargv[i]));

  std::string target, fallback;
  std::vector<download::Source> sources;
  download::DownloadOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      sources.push_back(download::Source{"", a, ""});
      continue;
    }
    if (i + 1 >= args.size()) return Usage();
    const std::string& v = args[++i];
    if (a == "--hash-only") return HashOnly(v);
    if (a == "--client-only") return ClientOnly(v);
    if (a == "--target") target = v;
    else if (a == "--sha256") o.ExpectedSHA256 = v;
    else if (a == "--fallback") fallback = v;
    else if (a == "--min-bps") o.MinimumBytesPerSecond = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--slow-min-s") o.SlowSourceMinDuration = Seconds(v);
    else if (a == "--slow-max-s") o.SlowSourceMaxDuration = Seconds(v);
    else if (a == "--no-progress-s") o.NoProgressTimeout = Seconds(v);
    else return Usage();
  }
  if (target.empty()) return Usage();

  // Chunks written: their mean size is how much one read of the HTTP client brings in.
  std::atomic<int64_t> chunks{0};
  o.OnProgress = [&](const download::Progress&) { ++chunks; };
  const auto t0 = Clock::now();
  auto r = download::DownloadWithFallback(core::Context::Background(), sources, fallback, target, o);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  const download::DownloadResult* res = r ? &*r : core::FindPayload<download::DownloadResult>(r.error());
  const download::DownloadResult none;
  if (res == nullptr) res = &none;
  for (const auto& p : res->SourceResults) {
    std::fprintf(stderr, "attempt %s bytes=%lld-%lld got=%lld %.1fs %.0f B/s%s%s%s%s%s%s\n", p.Source.URL.c_str(),
                 static_cast<long long>(p.RangeStart), static_cast<long long>(p.RangeEnd),
                 static_cast<long long>(p.BytesRead), std::chrono::duration<double>(p.Duration).count(),
                 p.BytesPerSecond, p.RangeCompleted ? " completed" : "", p.TakenOver ? " taken-over" : "",
                 p.Retired ? " retired" : "", p.Fallback ? " fallback" : "", p.Error.empty() ? "" : " error: ",
                 p.Error.c_str());
  }
  if (chunks > 0)
    std::fprintf(stderr, "chunks %lld, %.0f bytes each on average\n", static_cast<long long>(chunks.load()),
                 static_cast<double>(res->BytesWritten) / static_cast<double>(chunks.load()));
  nlohmann::ordered_json j;
  j["ok"] = r.has_value();
  j["bytes"] = res->BytesWritten;
  j["seconds"] = secs;
  j["sourceUrl"] = res->SourceURL;
  j["usedFallback"] = res->UsedFallback;
  j["error"] = r ? "" : r.error().text;
  const download::bodyReadCounts reads = download::bodyReadTotals();
  j["reads"] = reads.reads;
  j["runs"] = reads.runs;
  Print(j);
  return r ? 0 : 1;
}
