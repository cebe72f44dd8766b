#pragma once
// Drives the replacement steps' test seam: fail (or observe) the n-th time a
// named step is reached.

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/atomic_write.h"

namespace palix::files::testing {

struct StepPlan {
  std::string fail_step;      // empty: fail nothing
  int fail_at = 1;            // which occurrence of `fail_step` fails (1-based)
  int fail_errno = EIO;       // the error of that failure
  bool refuse_links = false;  // every "backup_linked" fails with EPERM, as on a file system without hard links
  std::function<void(std::string_view)> observe;
  std::vector<std::string> seen;
};

inline StepPlan*& current_plan() {
  static StepPlan* plan = nullptr;
  return plan;
}

inline int run_step_plan(std::string_view step) {
  StepPlan* plan = current_plan();
  if (!plan) return 0;
  plan->seen.emplace_back(step);
  if (plan->observe) plan->observe(step);
  if (step == plan->fail_step && --plan->fail_at == 0) return plan->fail_errno;
  if (plan->refuse_links && step == "backup_linked") return EPERM;
  return 0;
}

/// Installs `plan` for the lifetime of the guard.
class ScopedStepPlan {
 public:
  explicit ScopedStepPlan(StepPlan& plan) {
    current_plan() = &plan;
    set_step_hook(&run_step_plan);
  }
  ~ScopedStepPlan() {
    set_step_hook(nullptr);
    current_plan() = nullptr;
  }
  ScopedStepPlan(const ScopedStepPlan&) = delete;
  ScopedStepPlan& operator=(const ScopedStepPlan&) = delete;
};

}  // namespace palix::files::testing
