// File inspection measured in-process: reading a 1 MiB text file and listing a
// directory of 1,000 entries through the same calls the agent's jobs make, next
// to `cat` of the same file as the physical reference.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target file_inspection_bench
//   build/bench/file_inspection_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/executor.h"
#include "cat_reference.h"
#include "files/filesystem.h"
#include "protocol/messages.h"
#include "security/security_policy.h"

namespace {

struct Fixture {
  std::string root;
  std::string file;
  std::string dir;
  palix::security::SecurityPolicy policy;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palix-bench-XXXXXX").string();
    root = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
    file = root + "/one-mebibyte.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n";
    for (size_t written = 0; written + line.size() <= 1024 * 1024; written += line.size()) out << line;
    out << std::string(1024 * 1024 % line.size(), 'z');
    out.close();
    dir = root + "/thousand";
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/entry-" + std::to_string(i) + ".txt") << i;
    std::vector<std::string> roots{root};
    policy = *palix::security::SecurityPolicy::from_existing_roots(roots);
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadFile1MiB(benchmark::State& state) {
  auto& f = fixture();
  palix::protocol::JobSecurityPolicy job;
  for (auto _ : state) {
    auto result = palix::files::read_file(f.file, 1024 * 1024, {}, f.policy, job);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReadFile1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListDirectory1000(benchmark::State& state) {
  auto& f = fixture();
  palix::protocol::JobSecurityPolicy job;
  for (auto _ : state) {
    auto result = palix::files::list(f.dir, 1000, 1, f.policy, job);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ListDirectory1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// `cat` of the same file into a pipe that is drained, so the bytes really move;
// it includes starting the process, as the agent's figure includes the job.
// The whole job as the agent runs it, guards included, and its result written
// as the job_result text that goes on the wire.
void BM_ExecuteReadFile1MiB(benchmark::State& state) {
  auto& f = fixture();
  const palix::agent::ExecutionInputs inputs{.policy = f.policy};
  for (auto _ : state) {
    palix::protocol::JobEnvelope envelope{
        .job_id = "bench",
        .security = {},
        .request = palix::protocol::JobRequest::ReadFile{.path = f.file, .max_bytes = 1024 * 1024}};
    auto answer = palix::agent::execute_job(std::move(envelope), inputs);
    if (!answer.result.is<palix::protocol::JobResult::File>()) std::abort();
    auto text = palix::protocol::AgentToGateway(std::move(answer)).serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExecuteReadFile1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExecuteListDirectory1000(benchmark::State& state) {
  auto& f = fixture();
  const palix::agent::ExecutionInputs inputs{.policy = f.policy};
  for (auto _ : state) {
    palix::protocol::JobEnvelope envelope{
        .job_id = "bench",
        .security = {},
        .request = palix::protocol::JobRequest::ListDirectory{.path = f.dir, .max_entries = 1000, .max_depth = 1}};
    auto answer = palix::agent::execute_job(std::move(envelope), inputs);
    if (!answer.result.is<palix::protocol::JobResult::Directory>()) std::abort();
    auto text = palix::protocol::AgentToGateway(std::move(answer)).serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExecuteListDirectory1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CatReference(benchmark::State& state) {
  auto& f = fixture();
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(palix::bench::cat_file(f.file, buffer));
}
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
