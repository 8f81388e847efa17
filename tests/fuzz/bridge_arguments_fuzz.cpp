// The bridge's calls from the pages: the method table that takes a call's name and its JSON list
// of arguments, checks their number and kinds, and runs the method with them decoded. The table
// here has one method for every form the program's bound methods take (no argument, a text, true
// or false, a list of texts, two texts, the wizard's create request) and every form of result (none,
// a status, a value). Input: the method's name, then (after a NUL byte) the arguments' text; the
// input's first bytes also build a call (a method, the number of its arguments, each of one JSON
// kind or another, a request's members of every kind under their names in any letter case).
// Beside no crash: a call runs its method exactly when the name is the method's, the text is a JSON
// list of as many arguments as the method takes and each is of its kind (a text; true or false; a
// list of texts, or null for none; a request: an object whose members, matched to the request's
// fields by name or else by name in another letter case, are texts or null, others skipped), and
// then the method gets those very values; otherwise the call is refused with the text that names
// the first fault (the unknown method, the list, the count, or the argument and the kind it must
// be); and the result is the method's, written as JSON.
#include <nlohmann/json.hpp>

#include "internal/app/contract.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/projects/wizard.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Json = app::Json;

enum class Kind { Text, Flag, Texts, Request };

struct Form {
  const char* name;
  std::vector<Kind> args;
};
const Form kForms[] = {
    {"GetState", {}},
    {"OpenFolder", {Kind::Text}},
    {"SetHidden", {Kind::Flag}},
    {"RepairItems", {Kind::Texts}},
    {"SwitchWithModel", {Kind::Text, Kind::Text}},
    {"CreateProject", {Kind::Request}},
};
const char* const kRequestFields[] = {"name", "location", "series", "chip", "developmentEnvironment", "aiProvider"};

// What the last method run was given, as JSON, and how many runs there were.
Json g_got;
int g_runs = 0;

const app::ContractTable& Table() {
  static const app::ContractTable table = [] {
    app::ContractTable t;
    t.Add("GetState", [] {
      ++g_runs;
      g_got = Json::array();
      return std::string("state");
    });
    t.Add("OpenFolder", [](std::string folder) {
      ++g_runs;
      g_got = Json::array({folder});
    });
    t.Add("SetHidden", [](bool hidden) -> core::Status {
      ++g_runs;
      g_got = Json::array({hidden});
      if (hidden) return core::Fail(core::NewError("refused: hidden"));
      return {};
    });
    t.Add("RepairItems", [](std::vector<std::string> ids) {
      ++g_runs;
      g_got = Json::array({ids});
      return ids;
    });
    t.Add("SwitchWithModel", [](std::string provider, std::string model) {
      ++g_runs;
      g_got = Json::array({provider, model});
      return provider + "/" + model;
    });
    t.Add("CreateProject", [](projects::CreateRequest request) {
      ++g_runs;
      g_got = Json::array({Json(request)});
      return request;
    });
    return t;
  }();
  return table;
}

// One argument as the method must get it, or the kind it must be.
struct Decoded {
  std::optional<Json> value;
  const char* mustBe = "";
};

Decoded Decode(Kind kind, const Json& j) {
  switch (kind) {
    case Kind::Text:
      if (j.is_string()) return {j, ""};
      return {std::nullopt, "a text"};
    case Kind::Flag:
      if (j.is_boolean()) return {j, ""};
      return {std::nullopt, "true or false"};
    case Kind::Texts: {
      if (j.is_null()) return {Json::array(), ""};
      if (!j.is_array()) return {std::nullopt, "a list of texts"};
      for (const Json& e : j)
        if (!e.is_string()) return {std::nullopt, "a list of texts"};
      return {j, ""};
    }
    case Kind::Request: {
      if (!j.is_object()) return {std::nullopt, "a record"};
      Json fields = Json::object();
      for (const char* f : kRequestFields) fields[f] = "";
      for (auto it = j.begin(); it != j.end(); ++it) {
        const char* field = nullptr;
        for (const char* f : kRequestFields)
          if (it.key() == f) field = f;
        for (const char* f : kRequestFields)
          if (field == nullptr && core::EqualFold(it.key(), f)) field = f;
        if (field == nullptr || it.value().is_null()) continue;
        if (!it.value().is_string()) return {std::nullopt, "a record of the expected shape"};
        fields[field] = it.value();
      }
      return {fields, ""};
    }
  }
  return {};
}

void CheckCall(const std::string& method, const std::string& argsText) {
  const Form* form = nullptr;
  for (const Form& f : kForms)
    if (method == f.name) form = &f;
  const int runsBefore = g_runs;
  const window::CallOutcome out = Table().Call(method, argsText);
  const bool ran = g_runs != runsBefore;
  const std::string shown = core::Quote(method) + " " + core::Quote(argsText) + " -> " +
                            (out.ok ? "ok " + out.json : "refused " + core::Quote(out.error));
  FUZZ_CHECK(g_runs - runsBefore <= 1, shown);

  std::string refusal;
  Json want = Json::array();
  if (form == nullptr) {
    refusal = "unknown method " + core::Quote(method);
  } else if (auto args = core::ParseJSON<Json>(argsText); !args || !args->is_array()) {
    refusal = method + ": the arguments must be a list";
  } else if (args->size() != form->args.size()) {
    const size_t n = form->args.size();
    refusal = method + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
              std::to_string(args->size());
  } else {
    for (size_t i = 0; i < form->args.size(); ++i) {
      const Decoded d = Decode(form->args[i], (*args)[i]);
      if (!d.value) {
        refusal = method + ": argument " + std::to_string(i + 1) + " must be " + d.mustBe;
        break;
      }
      want.push_back(*d.value);
    }
  }
  if (!refusal.empty()) {
    FUZZ_CHECK(!ran && !out.ok && out.error == refusal, shown + " (want " + core::Quote(refusal) + ")");
    return;
  }
  FUZZ_CHECK(ran && g_got == want, shown + " got " + g_got.dump() + " for " + want.dump());
  // The result: the method's own, as JSON; a status rejects with its error.
  const std::string m = form->name;
  if (m == "SetHidden" && want[0] == true) {
    FUZZ_CHECK(!out.ok && out.error == "refused: hidden", shown);
    return;
  }
  FUZZ_CHECK(out.ok, shown);
  Json result;
  if (m == "GetState") result = "state";
  if (m == "RepairItems" || m == "CreateProject") result = want[0];
  if (m == "SwitchWithModel") result = want[0].get<std::string>() + "/" + want[1].get<std::string>();
  FUZZ_CHECK(out.json == core::DumpJSON(result), shown + " for " + core::DumpJSON(result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const std::vector<std::string> parts = fuzz::Parts(in, 2);
  CheckCall(parts[0], parts[1]);

  // A call built from the first bytes: the method, the count, a kind for each argument, and the
  // request's members.
  if (size < 2) return 0;
  const auto byte = [&](size_t i) { return i < size ? data[i] : uint8_t{0}; };
  const size_t pick = byte(0) % (std::size(kForms) + 1);
  const std::string method = pick < std::size(kForms) ? kForms[pick].name : "getstate";
  Json args = Json::array();
  for (size_t i = 0; i < byte(1) % 4u; ++i) {
    if (byte(2 + i) & 0x80) {
      std::vector<std::string> names;
      for (const char* f : kRequestFields) {
        names.push_back(f);
        names.push_back(core::ToUpperASCII(f));
      }
      args.push_back(fuzz::MembersOfEveryKind(in.substr(std::min<size_t>(size, 5), 12), names));
    } else {
      args.push_back(fuzz::ValueOfSomeKind(byte(2 + i)));
    }
  }
  CheckCall(method, core::DumpJSON(args));
  return 0;
}
