// Writes and patches end to end: the real palix-agent over loopback to the
// test gateway, process starts included on the reference side. A plain 1 MiB
// rewrite (in place, no sync) beside `cp` of the same bytes; a checked 1 MiB
// rewrite (temporary file, fsync, rename, directory fsync) and a 128-edit
// patch of a 4 MiB file beside `cp` followed by `sync -f`. Run the sides
// alternately:
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target file_writes_bench palix-agent
//   build/bench/file_writes_bench --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "mutation_agent.h"

namespace {

using namespace std::chrono_literals;
using palix::bench::run_program;

std::string json_text(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Text of about `bytes` bytes, with `markers` numbered markers spread through it.
std::string text_with_markers(size_t bytes, int markers, const char* mark) {
  std::string out;
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n";
  const size_t lines = bytes / line.size();
  const size_t every = lines / static_cast<size_t>(std::max(markers, 1));
  int placed = 0;
  for (size_t i = 0; i < lines; ++i) {
    if (placed < markers && i % every == 0) {
      char m[32];
      std::snprintf(m, sizeof m, "%s%04d%s\n", mark, placed++, mark);
      out += m;
    }
    out += line;
  }
  out.resize(bytes, 'z');
  return out;
}

using Agent = palix::bench::MutationAgent;

Agent& agent() {
  static Agent a;
  return a;
}

const std::string& mebibyte() {
  static const std::string text = text_with_markers(1024 * 1024, 0, "");
  return text;
}

// CPU time (all threads) this process, the harness with its test gateway,
// has used so far, in milliseconds.
double harness_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `request` once per iteration (its result of kind `kind` when given)
// and reports the agent's own CPU time per job, and the harness's.
void run_jobs(benchmark::State& state, const std::string& request, std::string_view kind = {}) {
  auto& a = agent();
  const double before = a.process->cpu_ms();
  const double harness_before = harness_cpu_ms();
  for (auto _ : state) a.run(request, std::chrono::seconds(20), kind);
  const double used = a.process->cpu_ms() - before;
  const auto jobs = static_cast<double>(state.iterations());
  state.counters["agent_cpu_ms"] = benchmark::Counter(used / jobs);
  state.counters["harness_cpu_ms"] = benchmark::Counter((harness_cpu_ms() - harness_before) / jobs);
}

void BM_WriteFileRewrite1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string path = a.process->root() + "/rewrite.txt";
  const std::string request =
      R"({"kind":"write_file","path":")" + path + R"(","content":")" + json_text(mebibyte()) + R"(","mode":"rewrite"})";
  run_jobs(state, request);
}

// What carrying 1 MiB of content to the agent and an answer back costs when
// no file is touched: a checked write refused on its flags alone.
void BM_WriteFileRefused1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string path = a.process->root() + "/refused.txt";
  const std::string request = R"({"kind":"write_file_checked","path":")" + path + R"(","content":")" +
                              json_text(mebibyte()) + R"(","mode":"rewrite","create_only":true,"must_exist":true})";
  run_jobs(state, request, "error");
}
BENCHMARK(BM_WriteFileRefused1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteFileRewrite1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteFileCheckedRewrite1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string path = a.process->root() + "/checked.txt";
  std::ofstream(path) << "old";
  const std::string request = R"({"kind":"write_file_checked","path":")" + path + R"(","content":")" +
                              json_text(mebibyte()) + R"(","mode":"rewrite","create_only":false,"must_exist":true})";
  run_jobs(state, request);
}
BENCHMARK(BM_WriteFileCheckedRewrite1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference of the plain rewrite: `cp` over an existing file truncates
// and rewrites it in place, without a sync, as the plain write does.
void BM_CpReference1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string source = a.process->root() + "/reference-source.txt";
  std::ofstream(source, std::ios::binary) << mebibyte();
  const std::string dest = a.process->root() + "/reference-plain-copy.txt";
  for (auto _ : state) run_program({"/bin/cp", source, dest});
}
BENCHMARK(BM_CpReference1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CpSyncReference1MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string source = a.process->root() + "/reference-source.txt";
  std::ofstream(source, std::ios::binary) << mebibyte();
  const std::string dest = a.process->root() + "/reference-copy.txt";
  for (auto _ : state) {
    run_program({"/bin/cp", source, dest});
    run_program({"/bin/sync", "-f", dest});
  }
}
BENCHMARK(BM_CpSyncReference1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 128 markers of a 4 MiB file turned from "@@nnnn@@" to "##nnnn##" and back,
// alternately, each job with the digest of the file as it stands.
void BM_Patch128Edits4MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string path = a.process->root() + "/patched.txt";
  const std::string at = text_with_markers(4 * 1024 * 1024 - 128 * 9, 128, "@@");
  std::string hash = at;
  for (size_t i = 0; i + 1 < hash.size(); ++i) {
    if (hash[i] == '@' && hash[i + 1] == '@') hash[i] = hash[i + 1] = '#', ++i;
  }
  std::ofstream(path, std::ios::binary) << at;
  auto request = [&](const std::string& current, const char* from, const char* to) {
    std::string edits;
    for (int i = 0; i < 128; ++i) {
      char o[32], n[32];
      std::snprintf(o, sizeof o, "%s%04d%s", from, i, from);
      std::snprintf(n, sizeof n, "%s%04d%s", to, i, to);
      edits += std::string(edits.empty() ? "" : ",") + R"({"old":")" + o + R"(","new":")" + n +
               R"(","expected_occurrences":1})";
    }
    return R"({"kind":"patch_file","path":")" + path + R"(","expected_sha256":")" + palix::crypto::sha256_hex(current) +
           R"(","edits":[)" + edits + "]}";
  };
  const std::string forward = request(at, "@@", "##");
  const std::string back = request(hash, "##", "@@");
  bool flip = false;
  const double before = a.process->cpu_ms();
  for (auto _ : state) {
    a.run(flip ? back : forward);
    flip = !flip;
  }
  state.counters["agent_cpu_ms"] =
      benchmark::Counter((a.process->cpu_ms() - before) / static_cast<double>(state.iterations()));
  if (flip) a.run(back);
}
BENCHMARK(BM_Patch128Edits4MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CpSyncReference4MiB(benchmark::State& state) {
  auto& a = agent();
  const std::string source = a.process->root() + "/reference-source-4.txt";
  std::ofstream(source, std::ios::binary) << text_with_markers(4 * 1024 * 1024, 128, "@@");
  const std::string dest = a.process->root() + "/reference-copy-4.txt";
  for (auto _ : state) {
    run_program({"/bin/cp", source, dest});
    run_program({"/bin/sync", "-f", dest});
  }
}
BENCHMARK(BM_CpSyncReference4MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
