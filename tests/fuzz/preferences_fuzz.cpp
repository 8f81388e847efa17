// The preferences file: whatever the file holds, the record it gives is written out and read back
// as the same record, and writing that again gives the same bytes.
#include "internal/settings/preferences.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const settings::Preferences p = settings::DecodePreferences(fuzz::Text(data, size));
  const std::string bytes = settings::EncodePreferences(p);
  const settings::Preferences again = settings::DecodePreferences(bytes);
  FUZZ_CHECK(again == p, bytes);
  FUZZ_CHECK(settings::EncodePreferences(again) == bytes, bytes);
  return 0;
}
