// Claude Code's switch state file (the byte backup's flags, the last platform model and the
// source the first switch left). Input: the file's text. Beside no crash: the state read holds
// each field as the JSON object has it when every field it has is of its kind, and is all false
// and empty otherwise; what the program writes for that state reads back as the same state and is
// written again byte for byte; and a state with any texts (taken from the input) reads back from
// what the program writes for it. The input's bytes also build a file whose members hold values of
// every JSON kind (fuzz::MembersOfEveryKind), which reads by the same rule.
#include <nlohmann/json.hpp>

#include "internal/merovant/claude.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

using State = merovant::claudeCodeSwitchState;

bool Same(const State& a, const State& b) {
  return a.backupCaptured == b.backupCaptured && a.hadSettings == b.hadSettings &&
         a.lastMerovantClaudeModel == b.lastMerovantClaudeModel && a.sourceBeforePlatform == b.sourceBeforePlatform;
}

std::string Show(const State& s) { return merovant::claudeCodeSwitchStateText(s); }

// The state the text holds by the rule above, read field by field.
State Want(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& j = *parsed;
  State s;
  for (const auto& [key, flag] : {std::pair<const char*, bool*>{"backupCaptured", &s.backupCaptured},
                                  {"hadSettings", &s.hadSettings}})
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_boolean()) return {};
      *flag = it->get<bool>();
    }
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"lastMerovantClaudeModel", &s.lastMerovantClaudeModel},
                                   {"sourceBeforePlatform", &s.sourceBeforePlatform}})
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_string()) return {};
      *field = it->get<std::string>();
    }
  return s;
}

void CheckWritten(const State& s) {
  const std::string text = merovant::claudeCodeSwitchStateText(s);
  const State back = merovant::decodeClaudeCodeSwitchState(text);
  FUZZ_CHECK(Same(back, s), text);
  FUZZ_CHECK(merovant::claudeCodeSwitchStateText(back) == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const State read = merovant::decodeClaudeCodeSwitchState(in);
  const State want = Want(in);
  FUZZ_CHECK(Same(read, want), Show(read) + " for " + Show(want));
  CheckWritten(read);

  const std::string kinds = core::DumpJSON(fuzz::MembersOfEveryKind(
      in.substr(0, 16), {"backupCaptured", "hadSettings", "lastMerovantClaudeModel", "sourceBeforePlatform"}));
  FUZZ_CHECK(Same(merovant::decodeClaudeCodeSwitchState(kinds), Want(kinds)), kinds);

  // A state of the program's own: texts as the platform's answers give them (UTF-8).
  const auto parts = fuzz::Parts(in, 3);
  State own;
  own.backupCaptured = !parts[0].empty() && (parts[0][0] & 1);
  own.hadSettings = !parts[0].empty() && (parts[0][0] & 2);
  own.lastMerovantClaudeModel = core::ReplaceInvalidUTF8(parts[1]);
  own.sourceBeforePlatform = core::ReplaceInvalidUTF8(parts[2]);
  CheckWritten(own);
  return 0;
}
