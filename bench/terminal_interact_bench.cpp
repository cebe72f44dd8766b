// A terminal round trip end to end: the real palix-agent, connected over
// loopback to the test gateway, runs `echo` in a running shell through one
// interact_terminal job (input written, output waited for and read back).
// References in the same run: a health job through the same agent (the job
// path alone), and `echo` through a shell's pipes without the agent.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target terminal_interact_bench
//   build/bench/terminal_interact_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "agent_process.h"
#include "child/child.h"
#include "loopback_agent.h"

namespace {

using namespace std::chrono_literals;

// The agent with a terminal session open.
struct Agent : palix::bench::LoopbackAgent {
  Agent()
      : LoopbackAgent(std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}, {"SHELL", "/bin/sh"}}) {
    run(R"({"kind":"start_terminal","session_id":"bench","cwd":")" + process->root() + R"("})", 10s,
        "terminal_started");
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

void BM_InteractTerminalEcho(benchmark::State& state) {
  auto& a = agent();
  const std::string request =
      R"({"kind":"interact_terminal","session_id":"bench","input":"echo round-trip\n","max_bytes":65536,"wait_ms":5000})";
  for (auto _ : state) a.run(request, 10s, "terminal_interacted");
}
BENCHMARK(BM_InteractTerminalEcho)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HealthJobReference(benchmark::State& state) {
  auto& a = agent();
  for (auto _ : state) a.run(R"({"kind":"health"})", 10s, "health");
}
BENCHMARK(BM_HealthJobReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// `echo` in a shell on plain pipes, without the agent or the gateway.
void BM_ShellPipeEchoReference(benchmark::State& state) {
  palix::child::Command command;
  command.program = "/bin/sh";
  command.stdin_mode = palix::child::Stdio::pipe;
  auto shell = palix::child::spawn(command);
  if (!shell) std::abort();
  auto in = shell->take_stdin();
  auto out = shell->take_stdout();
  const std::string line = "echo round-trip\n";
  char buffer[256];
  for (auto _ : state) {
    if (::write(in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (::read(out.get(), buffer, sizeof buffer) <= 0) std::abort();
  }
}
BENCHMARK(BM_ShellPipeEchoReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
