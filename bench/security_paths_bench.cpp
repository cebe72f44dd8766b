// Costs of the protected-path checks: matching one path against the built-in
// set (paid for every path and every walked entry), building a job's matcher
// with custom patterns (paid once per job or walk), and a full authorisation.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "security/protected_paths.h"
#include "security/security_policy.h"

namespace {

using palix::protocol::JobSecurityPolicy;
using palix::protocol::SecurityProfile;
using palix::security::PathProtection;

const std::vector<std::string> kPaths = {
    "/Users/dev/projects/app/src/components/Button.tsx",  // the common case: not protected
    "/Users/dev/projects/app/.env.local",                 // blocked early in the list
    "/Users/dev/.config/gcloud/legacy_credentials/a/adc.json",
    "/Users/dev/projects/app/.env.example",  // blocked, then lifted by a safe example
    "/Users/dev/projects/app/node_modules/some-package/dist/very/deep/path/index.min.js",
};

void BM_BuiltinIsBlocked(benchmark::State& state) {
  PathProtection protection(JobSecurityPolicy{});
  const std::string& path = kPaths[state.range(0)];
  (void)protection.is_blocked(path);  // compile the process-wide sets outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(protection.is_blocked(path));
  state.SetLabel(path);
}
BENCHMARK(BM_BuiltinIsBlocked)->DenseRange(0, static_cast<int>(kPaths.size()) - 1);

JobSecurityPolicy custom_policy(int count) {
  JobSecurityPolicy policy{SecurityProfile::standard, {}, {"/Users/dev/projects/app/.env"}};
  for (int i = 0; i < count; ++i)
    policy.custom_blocked_paths.push_back("private-" + std::to_string(i) + "/**/*.{csv,xlsx}");
  return policy;
}

void BM_BuildJobMatcher(benchmark::State& state) {
  JobSecurityPolicy policy = custom_policy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PathProtection protection(policy);
    benchmark::DoNotOptimize(protection);
  }
  state.SetLabel(std::to_string(state.range(0)) + " custom patterns");
}
BENCHMARK(BM_BuildJobMatcher)->Arg(0)->Arg(1)->Arg(8)->Arg(32);

void BM_IsBlockedWithCustomPatterns(benchmark::State& state) {
  PathProtection protection(custom_policy(static_cast<int>(state.range(0))));
  const std::string& path = kPaths[0];
  for (auto _ : state) benchmark::DoNotOptimize(protection.is_blocked(path));
  state.SetLabel(std::to_string(state.range(0)) + " custom patterns");
}
BENCHMARK(BM_IsBlockedWithCustomPatterns)->Arg(1)->Arg(8)->Arg(32);

// One read authorisation with a matcher built once per job: realpath plus the match.
void BM_AuthorizeExistingPathFor(benchmark::State& state) {
  std::string base = (std::filesystem::temp_directory_path() / "palix-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::create_directories(base + "/src/components");
  std::ofstream(base + "/src/components/Button.tsx") << "x";
  std::vector<std::string> roots{base};
  auto policy = palix::security::SecurityPolicy::from_existing_roots(roots);
  PathProtection protection(JobSecurityPolicy{});
  std::string path = base + "/src/components/Button.tsx";
  for (auto _ : state) benchmark::DoNotOptimize(policy->authorize_existing_path_for(path, protection));
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_AuthorizeExistingPathFor);

}  // namespace

BENCHMARK_MAIN();
