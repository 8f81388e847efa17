// The account state file: a file that decodes is written out and decodes to the same state; one
// that does not leaves the state it was decoded over untouched. The same bytes, read as a platform
// answer, go through the readers of loosely typed answers.
#include <nlohmann/json.hpp>

#include "internal/merovant/account.h"
#include "internal/platform/core/json.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const merovant::AccountState base = merovant::LoggedOutDefaultState();
  merovant::AccountState s = base;
  if (!merovant::DecodeAccountState(in, s)) {
    FUZZ_CHECK(merovant::AccountStateJSON(s) == merovant::AccountStateJSON(base), "a refused file changed the state");
  } else {
    const std::string text = core::DumpJSON(merovant::AccountStateJSON(s), 2);
    merovant::AccountState again = base;
    FUZZ_CHECK(merovant::DecodeAccountState(text, again), text);
    FUZZ_CHECK(merovant::AccountStateJSON(again) == merovant::AccountStateJSON(s), text);
  }

  if (auto answer = core::ParseJSON(in)) {
    for (const char* key : {"id", "balance", "status", "group", "subscriptions"}) {
      (void)merovant::accountValueString(merovant::member(*answer, key));
      (void)merovant::valueNumber(merovant::member(*answer, key));
      (void)merovant::findMapValue(&*answer, key);
    }
    (void)merovant::firstMetricNumber(&*answer, nullptr, {"api_key_count", "total_api_keys"});
    for (const merovant::Value* e : merovant::activeSubscriptionEntries(*answer))
      FUZZ_CHECK(e->is_object(), e->dump());
    (void)merovant::activeSubscriptionGroupIDs(*answer);
  }
  return 0;
}
