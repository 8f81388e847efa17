/*
 * Reads the saved account state without a Service.
 */
#include "internal/merovant/public.h"

#include "internal/merovant/paths.h"
#include "internal/merovant/storage.h"

namespace merovant {

// LoggedIn comes as stored, unchecked against the credential store.
AccountState DefaultAccountState() { return ReadAccountState(aiAccountStatePath()); }

}  // namespace merovant
