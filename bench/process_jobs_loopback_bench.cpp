// Process jobs end to end: the real palix-agent, connected over loopback to
// the test gateway, runs /bin/true as a one-shot `run_process` and lists the
// process table with `list_processes`. References timed in the same run:
// spawning /bin/true directly (posix_spawn and waitpid, and through our child
// layer with two pipes) and reading the process table in this process.
// A last benchmark measures how long a running one-shot child outlives the
// drop of its session.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target process_jobs_loopback_bench palix-agent
//   build/bench/process_jobs_loopback_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "agent_process.h"
#include "child/child.h"
#include "loopback_agent.h"
#include "platform/process_table.h"
#include "processes/process_listing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The agent with process jobs allowed.
struct Agent : palix::bench::LoopbackAgent {
  Agent() : LoopbackAgent(std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}}, 30s) {}
};

Agent& agent() {
  static Agent a;
  return a;
}

void BM_LoopbackRunProcessTrue(benchmark::State& state) {
  auto& a = agent();
  const std::string request = R"({"kind":"run_process","program":"/bin/true","args":[],"cwd":")" + a.process->root() +
                              R"(","timeout_ms":10000,"max_output_bytes":65536})";
  for (auto _ : state) benchmark::DoNotOptimize(a.run(request));
}
BENCHMARK(BM_LoopbackRunProcessTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SpawnTrueDirect(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnTrueDirect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SpawnTrueChildLayer(benchmark::State& state) {
  palix::child::Command command;
  command.program = "/bin/true";
  for (auto _ : state) {
    auto child = palix::child::spawn(command);
    if (!child) std::abort();
    auto status = child->wait(std::chrono::steady_clock::now() + 10s);
    if (!status || !*status) std::abort();
  }
}
BENCHMARK(BM_SpawnTrueChildLayer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoopbackListProcesses(benchmark::State& state) {
  auto& a = agent();
  const std::string request = R"({"kind":"list_processes","max_results":1000})";
  size_t listed = 0;
  for (auto _ : state) {
    const auto frame = a.run(request);
    const std::string_view result = frame.result();
    listed = 0;
    for (size_t at = 0; (at = result.find("\"pid\":", at)) != std::string_view::npos; ++at) ++listed;
  }
  state.counters["processes"] = static_cast<double>(listed);
  state.counters["table_size"] = static_cast<double>(palix::platform::system_process_table()->snapshot({}).size());
}
BENCHMARK(BM_LoopbackListProcesses)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListProcessesInProcess(benchmark::State& state) {
  auto table = palix::platform::system_process_table();
  for (auto _ : state) benchmark::DoNotOptimize(palix::processes::list_sync(*table, std::nullopt, 1000));
}
BENCHMARK(BM_ListProcessesInProcess)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

bool gone_or_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// From the drop of the connection to the end of the running `sleep 30`.
void BM_SessionDropEndsRunningChild(benchmark::State& state) {
  auto& a = agent();
  const std::string pid_file = a.process->root() + "/sleep.pid";
  const std::string request =
      R"({"kind":"run_process","program":"/bin/sh","args":["-c","echo $$ > sleep.pid; exec sleep 30"],"cwd":")" +
      a.process->root() + R"(","timeout_ms":10000,"max_output_bytes":100})";
  for (auto _ : state) {
    std::remove(pid_file.c_str());
    a.connection->send_job(request);
    pid_t pid = 0;
    for (int i = 0; i < 10000 && pid <= 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> pid)) pid = 0;
      if (pid <= 0) std::this_thread::sleep_for(1ms);
    }
    if (pid <= 0) std::abort();
    std::this_thread::sleep_for(20ms);  // the child is sleeping now
    const auto dropped = std::chrono::steady_clock::now();
    a.connection->drop();
    while (!gone_or_zombie(pid)) std::this_thread::sleep_for(100us);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count());
    a.connect(30s);
  }
}
BENCHMARK(BM_SessionDropEndsRunningChild)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
