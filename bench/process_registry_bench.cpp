// The process registry under load, through the real palix-agent over
// loopback. Two figures, each measured beside its reference in one run:
//
//   sleepers: 4 batches of 8 sleeping children started by jobs that carry
//     1,000 custom protected-path patterns; while the children sleep, the
//     agent's CPU share over 10 s and the round trip of `read_process` jobs
//     (with no patterns of their own) reading one of the children. Reference:
//     the same rounds with batches started without patterns, and the agent's
//     CPU share with no batch at all. Rounds of the two kinds alternate on the
//     same agent.
//   storm: the agent's resident memory when idle (connected, no job yet), at
//     its peak and after 200
//     batches of 16 short children (4 batches in flight, 4 children of each
//     at a time: 16 running, within the registry's 32), once everything has
//     finished and the agent has had 3 s of quiet.
//
// With PALIX_BENCH_REFERENCE_AGENT set to another build's palix-agent, that
// agent gets the same work in the same run, alternating round by round (the
// sleepers) and chunk by chunk (the storm), so both are measured under the
// same machine load and the same harness.
//
//   cmake -S . -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target process_registry_bench palix-agent
//   ./build/bench/process_registry_bench [sleepers|storm|all] [storm pattern count; default 0 and 1000]
//   PALIX_BENCH_REFERENCE_AGENT=/path/to/old/palix-agent ./build/bench/process_registry_bench
//
// The harness (the test gateway) runs in this process; every figure is the
// agent's own (its CPU from /proc, its VmRSS) or a round trip whose harness
// part is the same in the figure and its reference.

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentProcess;
using palix::testing::Clock;
using palix::testing::TestGateway;

namespace {

struct Agent {
  std::string label;
  std::unique_ptr<TestGateway> gateway;
  std::unique_ptr<AgentProcess> process;
  std::shared_ptr<AgentConnection> connection;
  std::string root;

  Agent(std::string name, const std::string& binary) : label(std::move(name)) {
    palix::testing::TestGatewayOptions options;
    options.keep_history = false;
    gateway = TestGateway::start(options);
    if (!gateway) std::abort();
    process = std::make_unique<AgentProcess>(
        gateway->url(), std::map<std::string, std::string>{{"CORVANE_ALLOW_EXECUTION", "true"}}, binary);
    connection = gateway->wait_connection(30s);
    if (!connection || !connection->wait_authenticated(10s)) {
      std::fprintf(stderr, "the agent did not connect:\n%s\n", process->log().c_str());
      std::abort();
    }
    root = process->root();
  }
  ~Agent() {
    process->signal(SIGTERM);
    process->wait_exit(60s);
  }

  std::string job(const std::string& request, const std::string& security = {}) {
    const std::string id = connection->send_job(request, security);
    auto frame = connection->take_result(id, 60s);
    if (!frame) {
      std::fprintf(stderr, "no result for %s\n", request.substr(0, 200).c_str());
      std::abort();
    }
    return std::string(frame->result());
  }
};

std::string patterns_policy(size_t count) {
  std::string json = R"({"profile":"standard","custom_blocked_paths":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i) json += ',';
    json += "\"**/nothing-here-" + std::to_string(i) + "/*.bin\"";
  }
  return json + "]}";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool batch_running_all(Agent& a, const std::string& id) {
  const std::string status = a.job(R"({"kind":"status_process_batch","batch_id":")" + id + R"("})");
  return status.find(R"("status":"queued")") == std::string::npos &&
         status.find(R"("status":"start_failed")") == std::string::npos &&
         status.find(R"("kind":"process_batch_status")") != std::string::npos;
}

// ---- sleepers ----

// Long enough for the 10 ms ticks of /proc to resolve a tenth of a percent.
constexpr auto kCpuWindow = 10s;

double cpu_percent_over(Agent& a, std::chrono::milliseconds window) {
  const double before = a.process->cpu_ms();
  std::this_thread::sleep_for(window);
  return (a.process->cpu_ms() - before) / static_cast<double>(window.count()) * 100.0;
}

struct SleepersRound {
  double cpu_percent = 0;
  std::vector<double> read_ms;
};

SleepersRound sleepers_round(Agent& a, size_t patterns, int round) {
  const std::string security = patterns_policy(patterns);
  std::vector<std::string> batches;
  std::string child_id;
  for (int b = 0; b < 4; ++b) {
    const std::string id = "sleepers-" + std::to_string(round) + "-" + std::to_string(b);
    std::string commands;
    for (int c = 0; c < 8; ++c) commands += std::string(c ? "," : "") + R"({"program":"/bin/sleep","args":["600"]})";
    const std::string started = a.job(R"({"kind":"start_process_batch","batch_id":")" + id + R"(","commands":[)" +
                                          commands + R"(],"cwd":")" + a.root + R"(","concurrency":8})",
                                      security);
    if (started.find("process_batch_started") == std::string::npos) {
      std::fprintf(stderr, "batch start failed: %s\n", started.substr(0, 300).c_str());
      std::abort();
    }
    if (b == 0) {
      const auto at = started.find(R"("process_id":")");
      child_id = started.substr(at + 14, started.find('"', at + 14) - (at + 14));
    }
    batches.push_back(id);
  }
  for (const auto& id : batches) {
    for (int i = 0; i < 500 && !batch_running_all(a, id); ++i) std::this_thread::sleep_for(10ms);
  }
  // The starts' own work is over, and so is the return of what their
  // compiles freed (the agent looks at its memory once a second).
  std::this_thread::sleep_for(2500ms);

  SleepersRound r;
  r.cpu_percent = cpu_percent_over(a, kCpuWindow);
  for (int i = 0; i < 40; ++i) {
    const auto at = Clock::now();
    const std::string read =
        a.job(R"({"kind":"read_process","process_id":")" + child_id + R"(","max_bytes":1000,"wait_ms":0})");
    r.read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    if (read.find("process_read") == std::string::npos) {
      std::fprintf(stderr, "read failed: %s\n", read.substr(0, 300).c_str());
      std::abort();
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& id : batches) a.job(R"({"kind":"stop_process_batch","batch_id":")" + id + R"("})", security);
  return r;
}

void run_sleepers(std::vector<Agent*> agents) {
  constexpr int kRounds = 3;
  struct Totals {
    std::vector<double> cpu;
    std::vector<double> reads;
  };
  std::vector<std::array<Totals, 2>> totals(agents.size());
  // The agent with nothing to do, connected and settled: what the batches add
  // comes on top.
  std::this_thread::sleep_for(3s);
  std::vector<double> idle(agents.size());
  for (size_t i = 0; i < agents.size(); ++i) {
    idle[i] = cpu_percent_over(*agents[i], kCpuWindow);
    std::printf("  %-9s idle, no batches: agent CPU %5.2f %%\n", agents[i]->label.c_str(), idle[i]);
  }
  int round = 0;
  for (int r = 0; r < kRounds; ++r) {
    // ABBA within each round, so neither kind always goes first.
    const size_t order[2][2] = {{0, 1000}, {1000, 0}};
    for (size_t patterns : order[r % 2]) {
      for (size_t i = 0; i < agents.size(); ++i) {
        auto result = sleepers_round(*agents[i], patterns, round++);
        auto& t = totals[i][patterns ? 1 : 0];
        t.cpu.push_back(result.cpu_percent);
        t.reads.insert(t.reads.end(), result.read_ms.begin(), result.read_ms.end());
        std::printf("  %-9s %4zu patterns: agent CPU %5.2f %%, read_process median %6.2f ms, max %7.2f ms\n",
                    agents[i]->label.c_str(), patterns, result.cpu_percent, percentile(result.read_ms, 0.5),
                    percentile(result.read_ms, 1.0));
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n32 sleeping batch children (4 batches of 8), %d rounds each, %lld s CPU window, 40 reads per round\n",
              kRounds, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCpuWindow).count()));
  std::printf("%-10s %9s %14s %14s %14s %14s\n", "agent", "patterns", "CPU mean %", "CPU max %", "read p50 ms",
              "read max ms");
  for (size_t i = 0; i < agents.size(); ++i) {
    std::printf("%-10s %9s %14.2f %14s %14s %14s\n", agents[i]->label.c_str(), "idle", idle[i], "", "", "");
    for (int k = 0; k < 2; ++k) {
      const auto& t = totals[i][k];
      double mean = 0;
      for (double c : t.cpu) mean += c;
      mean /= static_cast<double>(std::max<size_t>(t.cpu.size(), 1));
      std::printf("%-10s %9d %14.2f %14.2f %14.2f %14.2f\n", agents[i]->label.c_str(), k ? 1000 : 0, mean,
                  percentile(t.cpu, 1.0), percentile(t.reads, 0.5), percentile(t.reads, 1.0));
    }
  }
}

// ---- storm ----

struct Memory {
  size_t start_failed = 0;
  size_t idle_kib = 0;
  size_t peak_kib = 0;
  size_t after_kib = 0;
};

// Runs `count` batches of 16 short children, 4 in flight at a time.
void storm_chunk(Agent& a, int first, int count, const std::string& security, Memory& m) {
  std::string commands;
  for (int c = 0; c < 16; ++c) {
    commands += std::string(c ? "," : "") + R"({"program":"/bin/sh","args":["-c","echo out $$; echo err >&2"]})";
  }
  for (int b = first; b < first + count; b += 4) {
    std::vector<std::string> ids;
    for (int k = b; k < std::min(b + 4, first + count); ++k) {
      const std::string id = "storm-" + std::to_string(k);
      const std::string started = a.job(R"({"kind":"start_process_batch","batch_id":")" + id + R"(","commands":[)" +
                                            commands + R"(],"cwd":")" + a.root + R"(","concurrency":4})",
                                        security);
      if (started.find("process_batch_started") == std::string::npos) {
        std::fprintf(stderr, "batch start failed: %s\n", started.substr(0, 300).c_str());
        std::abort();
      }
      ids.push_back(id);
    }
    for (const auto& id : ids) {
      for (int i = 0; i < 20; ++i) {
        const std::string s = a.job(R"({"kind":"wait_process_batch","batch_id":")" + id + R"(","wait_ms":10000})");
        if (s.find(R"("batch_id":")" + id + R"(","status":"running")") != std::string::npos) continue;
        // A child whose record was evicted (the registry holds 32) before its
        // runner saw it end is counted as not started.
        for (size_t at = s.find(R"("status":"start_failed")"); at != std::string::npos;
             at = s.find(R"("status":"start_failed")", at + 1)) {
          ++m.start_failed;
        }
        break;
      }
    }
    m.peak_kib = std::max(m.peak_kib, a.process->rss_kib());
  }
}

void run_storm(std::vector<Agent*> agents, size_t patterns) {
  const std::string security = patterns_policy(patterns);
  constexpr int kBatches = 200;
  constexpr int kChunk = 20;
  std::vector<Memory> memory(agents.size());
  // Idle: connected, its start-up work (the secret detector) done, no job yet.
  std::this_thread::sleep_for(3s);
  for (size_t i = 0; i < agents.size(); ++i) memory[i].idle_kib = agents[i]->process->rss_kib();
  for (int first = 0; first < kBatches; first += kChunk) {
    for (size_t i = 0; i < agents.size(); ++i) storm_chunk(*agents[i], first, kChunk, security, memory[i]);
  }
  std::this_thread::sleep_for(3s);
  for (size_t i = 0; i < agents.size(); ++i) memory[i].after_kib = agents[i]->process->rss_kib();

  std::printf(
      "\n%d batches of 16 short children, 4 batches in flight of concurrency 4, %zu custom patterns; "
      "agent VmRSS in MiB\n",
      kBatches, patterns);
  std::printf("%-10s %10s %10s %10s %14s %14s\n", "agent", "idle", "peak", "after", "after - idle", "start_failed");
  for (size_t i = 0; i < agents.size(); ++i) {
    const auto& m = memory[i];
    std::printf("%-10s %10.1f %10.1f %10.1f %14.1f %14zu\n", agents[i]->label.c_str(), m.idle_kib / 1024.0,
                m.peak_kib / 1024.0, m.after_kib / 1024.0,
                (static_cast<double>(m.after_kib) - static_cast<double>(m.idle_kib)) / 1024.0, m.start_failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const char* reference = std::getenv("PALIX_BENCH_REFERENCE_AGENT");
  auto make = [&] {
    std::vector<std::unique_ptr<Agent>> agents;
    agents.push_back(std::make_unique<Agent>("this", ""));
    if (reference != nullptr && *reference != '\0') agents.push_back(std::make_unique<Agent>("reference", reference));
    return agents;
  };
  auto raw = [](const std::vector<std::unique_ptr<Agent>>& agents) {
    std::vector<Agent*> out;
    for (const auto& a : agents) out.push_back(a.get());
    return out;
  };
  if (which == "sleepers" || which == "all") {
    auto agents = make();
    run_sleepers(raw(agents));
  }
  if (which == "storm" || which == "all") {
    // Fresh agents for each: a storm starts from an idle one.
    std::vector<size_t> counts = {0, 1000};
    if (argc > 2) counts = {std::strtoul(argv[2], nullptr, 10)};
    for (size_t patterns : counts) {
      auto agents = make();
      run_storm(raw(agents), patterns);
    }
  }
  return 0;
}
