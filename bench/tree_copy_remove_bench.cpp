// Copying and then removing a tree of 10,000 small files end to end: the real
// palix-agent over loopback to the test gateway (copy_path, then remove_path),
// side by side with `cp -a` and `rm -r` of the same tree, process starts included.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target tree_copy_remove_bench palix-agent
//   build/bench/tree_copy_remove_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mutation_agent.h"

namespace {

using namespace std::chrono_literals;
using palix::bench::run_program;

struct Agent : palix::bench::MutationAgent {
  std::string tree;

  Agent() {
    // 100 directories of 99 files each: 9,900 files, 10,000 entries.
    tree = process->root() + "/tree";
    for (int d = 0; d < 100; ++d) {
      const std::string dir = tree + "/dir" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 99; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "small file " << f;
    }
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

void BM_AgentCopyTree(benchmark::State& state) {
  auto& a = agent();
  const std::string copy = a.process->root() + "/copy";
  const std::string request =
      R"({"kind":"copy_path","source":")" + a.tree + R"(","destination":")" + copy + R"(","recursive":true})";
  for (auto _ : state) {
    a.run(request);
    state.PauseTiming();
    run_program({"/bin/rm", "-r", copy});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentCopyTree)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CpReference(benchmark::State& state) {
  auto& a = agent();
  const std::string copy = a.process->root() + "/copy";
  for (auto _ : state) {
    run_program({"/bin/cp", "-a", a.tree, copy});
    state.PauseTiming();
    run_program({"/bin/rm", "-r", copy});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AgentRemoveTree(benchmark::State& state) {
  auto& a = agent();
  const std::string copy = a.process->root() + "/copy";
  const std::string request = R"({"kind":"remove_path","path":")" + copy + R"(","recursive":true})";
  for (auto _ : state) {
    state.PauseTiming();
    run_program({"/bin/cp", "-a", a.tree, copy});
    state.ResumeTiming();
    a.run(request);
  }
}
BENCHMARK(BM_AgentRemoveTree)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RmReference(benchmark::State& state) {
  auto& a = agent();
  const std::string copy = a.process->root() + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    run_program({"/bin/cp", "-a", a.tree, copy});
    state.ResumeTiming();
    run_program({"/bin/rm", "-r", copy});
  }
}
BENCHMARK(BM_RmReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
