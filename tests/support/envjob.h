// Running one piece of the environment job inside a real job of the service, so that its state
// setters record (they record only while a job runs).
#pragma once

#include <functional>
#include <string>

#include "internal/devenv/service.h"

namespace testutil {

struct JobOutcome {
  devenv::SetupState state;
  std::string error;  // "" on success
  std::string log;    // every line, joined by line feeds
  bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

/// Runs `body` as the service's setup job and waits (at most a minute) for its end.
JobOutcome RunAsJob(devenv::Service& svc, const std::function<core::Status(const core::Ctx&)>& body);
/// Waits (at most a minute) until no job runs; the state then.
devenv::SetupState WaitJobEnded(devenv::Service& svc);

}  // namespace testutil
