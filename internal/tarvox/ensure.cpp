/*
 * Turns a two-argument command line into one install attempt, one JSON line and an exit code that
 * agrees with the line's "ok" field.
 */
#include "internal/tarvox/ensure.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/service.h"

namespace tarvox {
namespace {

void WriteStdoutHandle(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // A write may take fewer bytes than offered, so the rest is offered again; zero bytes written
  // ends the loop, which would otherwise spin.
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

EnsureCommandOutcome HandleEnsureSeriesCommand(const std::vector<std::string>& args, const EnsureCommandOptions& opts) {
  if (args.size() != 2 || args[0] != "--ensure-tarvox") return {};
  const std::string series = core::TrimSpace(args[1]);
  nlohmann::ordered_json line;
  bool ok = false;
  std::string error;
  // Checked before a service exists, so a refused name causes no request but still prints its
  // line.
  if (!IsSafeSeriesName(series)) {
    error = "Tarvox 系列名称无效。";
  } else {
    auto svc = NewService(std::nullopt, opts.updateBaseURL, nullptr,
                          [](std::string_view l) { applog::Write(l); }, nullptr);
    if (auto st = svc->EnsureSeries(series); st) ok = true;
    else error = st.error().Text();
  }
  // The ordered JSON type keeps insertion order, so "ok" comes first and "error", present only on
  // failure, last.
  line["ok"] = ok;
  line["series"] = series;
  if (!error.empty()) line["error"] = error;
  const std::string bytes = core::DumpJSON(line) + "\n";
  if (opts.writeStdout) opts.writeStdout(bytes);
  else WriteStdoutHandle(bytes);
  return {true, ok ? 0 : 1};
}

}  // namespace tarvox
