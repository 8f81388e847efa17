// The managed key's approval in the user's Claude Code state file (~/.claude.json), which is read,
// changed and written back whole. Input: the file's text, then (after NUL bytes) the key to
// approve and the keys to withdraw, one a line (their printable ASCII characters, as in every key
// the platform hands out); when the text is no JSON object, its bytes build one instead whose
// members, and the members of its customApiKeyResponses and their lists, hold values of every
// kind and the keys' tails. Beside no crash: a text that reads as a JSON object (as Claude Code's
// files are read) is changed, any other is refused; a change writes back every member but
// customApiKeyResponses as it was, in its order, with the file's final line feed or none; where
// the approval is in place after the change (or before it, when there is none to make), whatever
// form customApiKeyResponses had (one Claude Code takes no list from is replaced, as Claude Code
// itself does), the withdrawn keys' tails are gone from approved, and where it is missing or an
// object whose approved and rejected are lists or missing, everything else in the object and its
// two lists stays, in order; the same
// change again changes nothing; and a key approved in a file without customApiKeyResponses and
// withdrawn again leaves none.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/merovant/claude.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

using OJ = nlohmann::ordered_json;

constexpr const char* kResponses = "customApiKeyResponses";
constexpr std::string_view kDefaultKey = "sk-managed-0123456789abcdefghijklmnopqrstuvwxyz";

// The file as the program reads Claude Code's files: as JavaScript reads them, every text kept.
std::optional<OJ> Read(std::string_view text) {
  if (core::IsBlank(text)) return OJ::object();
  auto parsed = core::ParseJSON<OJ>(core::ReplaceInvalidUTF8(text),
                                    {.keepNumberText = true, .keepLoneSurrogates = true, .keepDeepText = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string Show(const OJ& j) { return core::DumpJSON(j, -1); }

// A list of the bytes' picks among the keys' tails and values of other kinds.
OJ ListOf(std::string_view bytes, const std::vector<std::string>& tails) {
  OJ list = OJ::array();
  for (unsigned char b : bytes) {
    if (b % 4 != 3 && !tails.empty()) list.push_back(tails[b % tails.size()]);
    else list.push_back(fuzz::ValueOfSomeKind(b / 4));
  }
  return list;
}

// The state the bytes build: members of every kind, and when one of them is customApiKeyResponses
// with an object, that object's approved, rejected and another member, each a list of the tails
// and other values or a value of another kind.
OJ Built(std::string_view bytes, const std::vector<std::string>& tails) {
  const size_t cut = std::min(bytes.size(), size_t{8});
  OJ state = fuzz::MembersOfEveryKind(bytes.substr(0, cut),
                                      {kResponses, "primaryApiKey", "projects", "hasCompletedOnboarding"});
  if (auto it = state.find(kResponses); it != state.end() && it->is_object()) {
    OJ responses = OJ::object();
    std::string_view rest = bytes.substr(cut);
    for (const char* name : {"approved", "rejected", "other"}) {
      if (rest.empty()) break;
      const auto pick = static_cast<unsigned char>(rest[0]);
      const size_t n = std::min<size_t>(rest.size() - 1, pick % 5);
      if (pick % 7 == 0) responses[name] = fuzz::ValueOfSomeKind(pick / 7);
      else if (pick % 7 != 1) responses[name] = ListOf(rest.substr(1, n), tails);
      rest.remove_prefix(1 + n);
    }
    *it = std::move(responses);
  }
  return state;
}

bool HasText(const OJ* list, const std::string& value) {
  return list != nullptr && list->is_array() &&
         std::any_of(list->begin(), list->end(),
                     [&](const OJ& e) { return e.is_string() && e.get<std::string>() == value; });
}

const OJ* Member(const OJ& j, const char* name) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// The list without the texts of `drop`; nothing for what is no list.
std::optional<OJ> Without(const OJ* list, const std::vector<std::string>& drop) {
  if (list == nullptr || !list->is_array()) return std::nullopt;
  OJ out = OJ::array();
  for (const OJ& e : *list)
    if (!e.is_string() || std::find(drop.begin(), drop.end(), e.get<std::string>()) == drop.end()) out.push_back(e);
  return out;
}

void CheckChange(std::string_view text, const std::string& approve, const std::vector<std::string>& withdraw) {
  const auto before = Read(text);
  auto changed = merovant::claudeCodeStateWithKeyApproval(text, approve, withdraw);
  FUZZ_CHECK(changed.has_value() == before.has_value(), changed ? "a change of no JSON object" : changed.error().text);
  if (!before) return;

  const std::string tail = approve.empty() ? "" : merovant::claudeCodeKeyTail(approve);
  std::vector<std::string> gone;
  for (const std::string& k : withdraw)
    if (!k.empty() && merovant::claudeCodeKeyTail(k) != tail) gone.push_back(merovant::claudeCodeKeyTail(k));
  const OJ* oldResponses = Member(*before, kResponses);
  // Lists of texts where the change makes them: only there does it promise them.
  const auto listOrNone = [&](const char* name) {
    const OJ* l = Member(*oldResponses, name);
    return l == nullptr || l->is_array();
  };
  const bool lists = oldResponses == nullptr ||
                     (oldResponses->is_object() && listOrNone("approved") && listOrNone("rejected"));

  if (!*changed) {
    // Nothing to change: what the change would make is there already (as far as the file has
    // lists of texts where it makes them).
    const OJ* approved = oldResponses != nullptr ? Member(*oldResponses, "approved") : nullptr;
    if (!tail.empty()) {
      FUZZ_CHECK(HasText(approved, tail), tail + " not approved in " + Show(*before));
      FUZZ_CHECK(!HasText(Member(*oldResponses, "rejected"), tail), tail + " rejected in " + Show(*before));
    }
    for (const std::string& g : gone) FUZZ_CHECK(!HasText(approved, g), g + " still approved in " + Show(*before));
    return;
  }

  const std::string& written = **changed;
  const auto after = Read(written);
  FUZZ_CHECK(after.has_value(), core::Quote(written));
  FUZZ_CHECK((!text.empty() && text.back() == '\n') == (!written.empty() && written.back() == '\n'), core::Quote(written));

  // Every other member as it was, in its order.
  OJ othersBefore = OJ::array(), othersAfter = OJ::array();
  for (auto it = before->begin(); it != before->end(); ++it)
    if (it.key() != kResponses) othersBefore.push_back({it.key(), Show(it.value())});
  for (auto it = after->begin(); it != after->end(); ++it)
    if (it.key() != kResponses) othersAfter.push_back({it.key(), Show(it.value())});
  FUZZ_CHECK(othersAfter == othersBefore, Show(*before) + " -> " + written);

  // The approval in place, the withdrawn tails gone, the rest of the lists and the object kept.
  const OJ* responses = Member(*after, kResponses);
  const OJ* approved = responses != nullptr ? Member(*responses, "approved") : nullptr;
  const OJ* rejected = responses != nullptr ? Member(*responses, "rejected") : nullptr;
  if (!tail.empty()) {
    FUZZ_CHECK(HasText(approved, tail), tail + " not approved: " + written);
    FUZZ_CHECK(!HasText(rejected, tail), tail + " rejected: " + written);
  }
  for (const std::string& g : gone) FUZZ_CHECK(!HasText(approved, g), g + " still approved: " + written);
  if (oldResponses != nullptr && lists) {
    std::vector<std::string> changedTexts = gone;
    if (!tail.empty()) changedTexts.push_back(tail);
    for (const char* name : {"approved", "rejected"}) {
      const auto was = Without(Member(*oldResponses, name), changedTexts);
      const auto is = Without(responses != nullptr ? Member(*responses, name) : nullptr, changedTexts);
      if (was && !was->empty()) FUZZ_CHECK(is && *is == *was, std::string(name) + ": " + Show(*before) + " -> " + written);
    }
    for (auto it = oldResponses->begin(); it != oldResponses->end(); ++it) {
      if (it.key() == "approved" || it.key() == "rejected") continue;
      FUZZ_CHECK(responses != nullptr && Member(*responses, it.key().c_str()) != nullptr &&
                     Show(*Member(*responses, it.key().c_str())) == Show(it.value()),
                 it.key() + ": " + Show(*before) + " -> " + written);
    }
  }

  // Once is enough; and an approval taken back leaves no list behind that the file did not have.
  auto again = merovant::claudeCodeStateWithKeyApproval(written, approve, withdraw);
  FUZZ_CHECK(again && !*again, again ? **again : again.error().text);
  if (!tail.empty() && oldResponses == nullptr) {
    auto back = merovant::claudeCodeStateWithKeyApproval(written, "", {approve});
    FUZZ_CHECK(back && *back, back ? written : back.error().text);
    const auto restored = Read(**back);
    FUZZ_CHECK(restored && Member(*restored, kResponses) == nullptr, **back);
  }
}

// A key of the bytes' printable ASCII characters, as every key the platform hands out is.
std::string Key(std::string_view bytes) {
  std::string key;
  for (char c : bytes)
    if (c > ' ' && c < 0x7F) key += c;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  const std::string approve = Key(parts[1]).empty() ? std::string(kDefaultKey) : Key(parts[1]);
  std::vector<std::string> withdraw;
  for (const std::string& line : core::Split(parts[2], "\n")) withdraw.push_back(Key(line));
  withdraw.push_back(std::string(kDefaultKey) + "-old");

  CheckChange(parts[0], approve, withdraw);
  CheckChange(parts[0], "", withdraw);
  if (!Read(parts[0])) {
    std::vector<std::string> tails{merovant::claudeCodeKeyTail(approve), "users-own-key-tail-0"};
    for (const std::string& k : withdraw) tails.push_back(merovant::claudeCodeKeyTail(k));
    const std::string built = core::DumpJSON(Built(parts[0], tails), 2) + "\n";
    CheckChange(built, approve, withdraw);
    CheckChange(built, "", withdraw);
  }
  return 0;
}
