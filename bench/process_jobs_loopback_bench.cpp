// Process jobs end to end: the real palix-agent, connected over loopback to
// the test gateway, runs /bin/true as a one-shot `run_process` and lists the
// process table with `list_processes`. References timed in the same run:
// spawning /bin/true directly (posix_spawn and waitpid, and through our child
// layer with two pipes), spawning /bin/kill directly, the whole run's least
// work done directly (/bin/true, then its group killed through /bin/kill), a
// health job's round trip, and reading the process table in this process.
// Run with --benchmark_enable_random_interleaving=true so that the agent's
// figures and their references alternate under the same machine load. Every
// figure is wall-clock time: the work happens in other processes, so this
// process's CPU time would not say how many iterations make a measurement.
// A last benchmark measures how long a running one-shot child outlives the
// drop of its session.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target process_jobs_loopback_bench palix-agent
//   build/bench/process_jobs_loopback_bench

#include <benchmark/benchmark.h>
#include <signal.h>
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
#include "proc_state.h"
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
BENCHMARK(BM_LoopbackRunProcessTrue)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Starts `path` with `argv` and reaps it, once per iteration.
void spawn_and_reap(benchmark::State& state, const char* path, char* const argv[]) {
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
  }
}

void BM_SpawnTrueDirect(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  spawn_and_reap(state, "/bin/true", argv);
}
BENCHMARK(BM_SpawnTrueDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The kill program the one-shot run starts after its child's exit, alone.
void BM_SpawnKillDirect(benchmark::State& state) {
  const std::string group = "-" + std::to_string(::getpid());
  char* argv[] = {const_cast<char*>("kill"), const_cast<char*>("-0"), const_cast<char*>("--"),
                  const_cast<char*>(group.c_str()), nullptr};
  spawn_and_reap(state, "/bin/kill", argv);
}
BENCHMARK(BM_SpawnKillDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// What the one-shot run does at its least, without the agent: /bin/true in a
// group of its own, its exit seen without reaping, the group killed through
// /bin/kill, then the reap.
void BM_SpawnTrueAndKillGroupDirect(benchmark::State& state) {
  char* true_argv[] = {const_cast<char*>("true"), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, &attr, true_argv, environ) != 0) std::abort();
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const std::string group = "-" + std::to_string(pid);
    char* kill_argv[] = {const_cast<char*>("kill"), const_cast<char*>("-KILL"), const_cast<char*>("--"),
                         const_cast<char*>(group.c_str()), nullptr};
    pid_t killer;
    if (posix_spawn(&killer, "/bin/kill", nullptr, nullptr, kill_argv, environ) != 0) std::abort();
    int status;
    ::waitpid(killer, &status, 0);
    ::waitpid(pid, &status, 0);
  }
  posix_spawnattr_destroy(&attr);
}
BENCHMARK(BM_SpawnTrueAndKillGroupDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One job round trip through the gateway and the agent that starts nothing.
void BM_LoopbackHealthReference(benchmark::State& state) {
  auto& a = agent();
  for (auto _ : state) benchmark::DoNotOptimize(a.run(R"({"kind":"health"})"));
}
BENCHMARK(BM_LoopbackHealthReference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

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
BENCHMARK(BM_SpawnTrueChildLayer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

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
BENCHMARK(BM_LoopbackListProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListProcessesInProcess(benchmark::State& state) {
  auto table = palix::platform::system_process_table();
  for (auto _ : state) benchmark::DoNotOptimize(palix::processes::list_sync(*table, std::nullopt, 1000));
}
BENCHMARK(BM_ListProcessesInProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

bool gone_or_zombie(pid_t pid) {
  const char state = palix::testing::proc_state(pid);
  return state == 0 || state == 'Z';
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
