/*
 * Compares errors by walking the shared chain of causes, and builds the errors that begin or
 * extend such a chain.
 */
#include "internal/platform/core/error.h"

namespace core {

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    // A target with neither a sentinel nor a code matches nothing, not even itself.
    if (target.sentinel != nullptr && e->sentinel == target.sentinel) return true;
    if (target.sentinel == nullptr && target.osKind != OsCodeKind::None && e->osKind == target.osKind &&
        e->os == target.os)
      return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

Error WrapText(Error cause, std::string text) {
  Error e;
  e.text = std::move(text);
  // The code is copied outward so callers can test it without walking the chain; the sentinel
  // stays with the cause.
  e.osKind = cause.osKind;
  e.os = cause.os;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error MakeSentinel(std::string text, const void* identity) {
  Error e;
  e.text = std::move(text);
  e.sentinel = identity;
  return e;
}

Error OsError(OsCodeKind kind, uint32_t code, std::string text) {
  Error e;
  e.text = std::move(text);
  e.osKind = kind;
  e.os = code;
  return e;
}

}  // namespace core
