// File jobs end to end: the real palix-agent, connected over loopback to the
// test gateway, reads a 1 MiB text file, stats it (digest and line count) and
// lists a directory of 1,000 entries. Each iteration is one job: request sent,
// result received whole. `cat` of the same file into a drained pipe is the
// physical reference, a health job the fixed cost of any job. Run the sides
// alternately:
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target file_jobs_loopback_bench palix-agent
//   build/bench/file_jobs_loopback_bench --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cat_reference.h"
#include "loopback_agent.h"

namespace {

using namespace std::chrono_literals;

struct Agent : palix::bench::LoopbackAgent {
  std::string file;
  std::string dir;

  Agent() {
    const std::string root = process->root();
    file = root + "/one-mebibyte.txt";
    std::ofstream out(file, std::ios::binary);
    const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n";
    for (size_t written = 0; written + line.size() <= 1024 * 1024; written += line.size()) out << line;
    out << std::string(1024 * 1024 % line.size(), 'z');
    out.close();
    dir = root + "/thousand";
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/entry-" + std::to_string(i) + ".txt") << i;
  }

  // Sends one job and waits for its whole result; aborts when it failed.
  size_t run_job(const std::string& request) { return run(request, 10s).result().size(); }
};

Agent& agent() {
  static Agent a;
  return a;
}

// Runs `request` once per iteration and reports the agent's own CPU time per job.
void run_jobs(benchmark::State& state, const std::string& request) {
  auto& a = agent();
  const double before = a.process->cpu_ms();
  for (auto _ : state) benchmark::DoNotOptimize(a.run_job(request));
  const double used = a.process->cpu_ms() - before;
  state.counters["agent_cpu_ms"] = benchmark::Counter(used / static_cast<double>(state.iterations()));
}

void BM_LoopbackReadFile1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string request = R"({"kind":"read_file","path":")" + a.file + R"(","max_bytes":1048576})";
  run_jobs(state, request);
}
BENCHMARK(BM_LoopbackReadFile1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoopbackListDirectory1000(benchmark::State& state) {
  auto& a = agent();
  const std::string request = R"({"kind":"list_directory","path":")" + a.dir + R"(","max_entries":1000,"max_depth":1})";
  run_jobs(state, request);
}
BENCHMARK(BM_LoopbackListDirectory1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoopbackStatPath1MiB(benchmark::State& state) {
  auto& a = agent();
  run_jobs(state, R"({"kind":"stat_path","path":")" + a.file + R"("})");
}
BENCHMARK(BM_LoopbackStatPath1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The fixed cost of any job end to end: the reference for the file jobs.
void BM_LoopbackHealth(benchmark::State& state) { run_jobs(state, R"({"kind":"health"})"); }
BENCHMARK(BM_LoopbackHealth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The first job after an agent connects, against the second one of the same
// kind (the reference: a warm agent). Each iteration starts a fresh agent; the
// job reads a small text file, whose content the agent scans for secrets.
void BM_LoopbackFirstJobAfterConnecting(benchmark::State& state) {
  double later_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto agent = std::make_unique<palix::bench::LoopbackAgent>();
    const std::string file = agent->process->root() + "/notes.txt";
    std::ofstream(file) << "user = alice\nrole = reader\nsee https://example.com/docs\n";
    const std::string request = R"({"kind":"read_file","path":")" + file + R"(","max_bytes":65536})";
    state.ResumeTiming();
    agent->run(request, 10s);
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    agent->run(request, 10s);
    later_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    agent.reset();
    state.ResumeTiming();
  }
  state.counters["second_job_ms"] = later_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoopbackFirstJobAfterConnecting)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_CatReference(benchmark::State& state) {
  auto& a = agent();
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(palix::bench::cat_file(a.file, buffer));
}
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
