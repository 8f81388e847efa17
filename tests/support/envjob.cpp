/*
 * Puts a caller's function in place of the service's setup body, starts the job, then polls until
 * it ends and gathers the outcome.
 */
#include "tests/support/envjob.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"

namespace testutil {

devenv::SetupState WaitJobEnded(devenv::Service& svc) {
  devenv::SetupState st;
  // 6000 rounds of 10 ms give the 60 s limit.
  for (int i = 0; i < 6000; ++i) {
    st = svc.GetSetupState();
    if (!st.Running) return st;
    ::Sleep(10);
  }
  ADD_FAILURE() << "the job did not end";
  return st;
}

JobOutcome RunAsJob(devenv::Service& svc, const std::function<core::Status(const core::Ctx&)>& body) {
  svc.bodies.setup = [body](const core::Ctx& ctx, const std::string&) { return body(ctx); };
  svc.StartSetup("");
  JobOutcome out;
  out.state = WaitJobEnded(svc);
  out.error = out.state.Error;
  out.log = out.state.Logs ? core::Join(*out.state.Logs, "\n") : "";
  return out;
}

}  // namespace testutil
