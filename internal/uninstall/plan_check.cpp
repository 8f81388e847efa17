#include "internal/uninstall/plan_check.h"

#include <cstdint>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace uninstall {
namespace {

// A process id has 32 bits: a larger number would wrap round to some other process.
constexpr int64_t kPidLimit = 0xFFFFFFFF;

std::string ComparablePath(std::string_view path, const CleanPathFn& clean) {
  std::string p = core::ToLower(clean(path));
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

}  // namespace

bool isWithinBy(std::string_view path, std::string_view root, const CleanPathFn& clean) {
  const std::string p = ComparablePath(path, clean), r = ComparablePath(root, clean);
  return p == r || core::HasPrefix(p, r + "\\");
}

bool isStageFolderBy(std::string_view dir, std::string_view tempDir, const CleanPathFn& clean) {
  const std::string d = clean(dir), temp = ComparablePath(tempDir, clean);
  if (d.empty() || temp.empty()) return false;
  return ComparablePath(winpath::Dir(d), clean) == temp && IsStageFolderName(winpath::Base(d));
}

core::Status checkPlanText(std::string_view planPath, const Plan& plan, std::string_view tempDir,
                           std::string_view localAppData, const CleanPathFn& clean) {
  if (plan.schema != 1 || plan.parentPid <= 0 || plan.parentPid > kPidLimit || core::IsBlank(plan.originalExecutable) ||
      core::IsBlank(plan.stageDir))
    return core::Fail(core::NewError("invalid uninstall plan"));
  if (auto st = validateIDs(normalizeIDs(plan.itemIds)); !st) return st;
  // The stage is removed whole at the end: only a folder that Start made, directly in the
  // temporary folder and with our name, never another program's folder there.
  const std::string stage = clean(plan.stageDir), temp = clean(tempDir);
  if (!isWithinBy(clean(planPath), stage, clean) || !isStageFolderBy(stage, temp, clean))
    return core::Fail(core::NewError("refusing an uninstall plan outside the temporary directory"));
  const std::string expected = clean(winpath::Join(localAppData, "Quillmere"));
  if (core::ToLower(clean(plan.installRoot)) != core::ToLower(expected))
    return core::Fail(core::NewError("invalid Quillmere data path"));
  return {};
}

}  // namespace uninstall
