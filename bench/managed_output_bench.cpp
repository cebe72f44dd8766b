// Throughput of a managed process's output path: a child writes 200 MB as
// fast as it can, and the pumps, the ring and the secret scan take it in.
// Reference: /bin/cat of the same file into a pipe drained by this process.
// The agent-side memory stays bounded by the two rings of 1 MiB each.
//
//   build/bench/managed_output_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cat_reference.h"
#include "processes/process_manager.h"
#include "security/security_policy.h"

namespace {

constexpr size_t kBytes = 200u << 20;

struct Fixture {
  std::string dir;
  std::string file;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palix-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/output.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (size_t i = 0, written = 0; written < kBytes; ++i) {
      line = "build step " + std::to_string(i) + ": compiling src/module_" + std::to_string(i % 977) +
             ".cpp with -O2 -Wall (ok)\n";
      out << line;
      written += line.size();
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

void BM_ManagedProcessOutput(benchmark::State& state) {
  auto& f = fixture();
  const auto policy = *palix::security::SecurityPolicy::from_existing_roots(std::vector{f.dir});
  const palix::protocol::JobSecurityPolicy job{.profile = palix::protocol::SecurityProfile::standard};
  palix::processes::ProcessManager manager;
  const size_t size = std::filesystem::file_size(f.file);
  size_t peak = 0;
  for (auto _ : state) {
    auto started = manager.start({.program = "/bin/cat", .args = {f.file}, .cwd = f.dir}, policy, job);
    const std::string id = started.get_if<palix::protocol::JobResult::ProcessStarted>()->process.process_id;
    for (;;) {
      // Only the tail is read, so the reader costs little beside the pumps.
      auto r = manager.read({.process_id = id, .max_bytes = 1, .wait_ms = 10000, .tail_bytes = 1}, job, {});
      const auto& read = r.get_if<palix::protocol::JobResult::ProcessRead>()->read;
      peak = std::max(peak, rss_kib());
      if (read.process.status != palix::protocol::ManagedProcessStatus::running && !read.has_more &&
          read.stdout_cursor >= size) {
        break;
      }
    }
    manager.stop(id, &job);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_ManagedProcessOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatReference(benchmark::State& state) {
  auto& f = fixture();
  std::string buffer(8192, '\0');
  size_t total = 0;
  for (auto _ : state) total += palix::bench::cat_file(f.file, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
