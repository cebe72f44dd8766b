// Copying and then removing a tree of 10,000 small files end to end: the real
// palix-agent over loopback to the test gateway (copy_path, then remove_path),
// side by side with `cp -a` and `rm -r` of the same tree, process starts included.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target tree_copy_remove_bench palix-agent
//   build/bench/tree_copy_remove_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "test_gateway.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct Agent {
  std::unique_ptr<palix::testing::TestGateway> gateway;
  std::unique_ptr<palix::testing::AgentProcess> process;
  std::shared_ptr<palix::testing::AgentConnection> connection;
  std::string tree;

  Agent() {
    gateway = palix::testing::TestGateway::start();
    if (!gateway) std::abort();
    process = std::make_unique<palix::testing::AgentProcess>(
        gateway->url(), std::map<std::string, std::string>{{"CORVANE_ALLOW_MUTATIONS", "true"}});
    if (!process->started()) std::abort();
    connection = gateway->wait_connection(10s);
    if (!connection || !connection->wait_authenticated(10s)) std::abort();
    // 100 directories of 99 files each: 9,900 files, 10,000 entries.
    tree = process->root() + "/tree";
    for (int d = 0; d < 100; ++d) {
      const std::string dir = tree + "/dir" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 99; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "small file " << f;
    }
  }

  void run(const std::string& request) {
    auto id = connection->send_job(request);
    auto result = connection->wait_result(id, 60s);
    if (!result || result->find("\"kind\":\"error\"") != std::string::npos ||
        result->find("\"kind\":\"security_blocked\"") != std::string::npos) {
      std::fprintf(stderr, "job failed: %s\n", result ? result->substr(0, 300).c_str() : "(no result)");
      std::abort();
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
