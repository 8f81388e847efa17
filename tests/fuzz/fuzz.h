// Shared pieces of the fuzz targets: each target is one libFuzzer entry point over one reader of
// outside input. A broken invariant aborts with a line saying which, so libFuzzer keeps the input
// as a crash like any sanitizer report; an exception that escapes ends the run the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/strutil.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

/// The steps a target has taken since the process began: every region of code run adds one, in
/// every file CMakeLists.txt builds (the program's, the libraries built from their sources and
/// the target's own), the templates and inline functions of the headers included, whichever copy
/// of one the linker kept. The prebuilt run-time libraries count nothing of their own (the C
/// library's copies and comparisons, the C++ library's compiled part, the sanitizers): a call
/// into one is a step of its caller. A target takes the difference around a call to bound the
/// work the call does on its input, the same on every machine however busy, where a time limit
/// would only see a loop that runs for seconds.
uint64_t Steps();

/// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

/// The input cut at every NUL byte into at most `maxParts` parts (the last takes the rest), for
/// targets that take more than one text; missing parts are empty.
inline std::vector<std::string> Parts(std::string_view in, size_t maxParts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < maxParts) {
    const size_t cut = in.find('\0');
    if (cut == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  parts.emplace_back(in);
  parts.resize(maxParts);
  return parts;
}

/// The value of one JSON kind or another that a byte picks: null, true, false, numbers whole and
/// not, texts, lists and objects, empty and not.
inline const nlohmann::ordered_json& ValueOfSomeKind(unsigned char pick) {
  static const nlohmann::ordered_json kValues = nlohmann::ordered_json::parse(
      R"([null, true, false, 0, 1, -1, 4294967296, 0.5, 1e300, "", "true", "1", "official", "x",)"
      R"( [], [true], ["x"], [1, "x"], {}, {"a": 1}, {"x": "x"}, [[]], {"": null}])");
  return kValues[pick % kValues.size()];
}

/// A JSON object built from the bytes, two at a time: the first of a pair picks one of `names`
/// (or, past them, a name of no member), the second its value (ValueOfSomeKind). So every kind
/// reaches every member of a small file from any input, where text would first have to spell the
/// object out.
inline nlohmann::ordered_json MembersOfEveryKind(std::string_view bytes, const std::vector<std::string>& names) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const size_t pick = static_cast<unsigned char>(bytes[i]) % (names.size() + 1);
    const std::string name = pick < names.size() ? names[pick] : "other";
    out[name] = ValueOfSomeKind(static_cast<unsigned char>(bytes[i + 1]));
  }
  return out;
}

// The arguments after the program name, by the rules of CommandLineToArgvW: blanks and tabs
// outside double quotes separate them; 2n backslashes before a double quote give n and the quote
// opens or closes quoting, 2n+1 give n and a literal quote; other backslashes stand as they are;
// inside quotes a doubled quote is a literal quote.
inline std::vector<std::string> SplitArgs(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false, quoted = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++backslashes;
      started = true;
      continue;
    }
    if (c == '"') {
      cur.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        cur += '"';
      } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
        cur += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      started = true;
      continue;
    }
    cur.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (started) out.push_back(std::move(cur));
      cur.clear();
      started = false;
      continue;
    }
    cur += c;
    started = true;
  }
  cur.append(backslashes, '\\');
  if (started) out.push_back(std::move(cur));
  return out;
}

// The program name of a whole command line (no escapes: up to the closing quote, or the first
// blank or tab) and the rest of the line.
inline std::pair<std::string, std::string_view> SplitProgram(std::string_view s) {
  if (!s.empty() && s[0] == '"') {
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return {std::string(s.substr(1)), {}};
    return {std::string(s.substr(1, close - 1)), s.substr(close + 1)};
  }
  const size_t end = s.find_first_of(" \t");
  if (end == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, end)), s.substr(end)};
}

// The names the system opens a device for, in every folder: the part before the first "." with
// blanks cut from its end, in any case.
inline bool OpensDevice(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* port : {"COM", "LPT"}) {
    for (char d = '0'; d <= '9'; ++d) devices.push_back(std::string(port) + d);
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) devices.push_back(std::string(port) + sup);
  }
  for (const auto& d : devices)
    if (core::EqualFold(stem, d)) return true;
  return false;
}

}  // namespace fuzz

/// Aborts with the condition's text (and a detail text) when it does not hold.
#define FUZZ_CHECK(cond, detail)                                          \
  do {                                                                    \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));       \
  } while (0)
