#include "internal/merovant/service.h"

namespace merovant {

// Until Codex's own configuration is read, Codex counts as using its official sign-in.
CodexSource detectCodexSource() { return {"official", ""}; }

}  // namespace merovant
