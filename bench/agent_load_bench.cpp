// Load on the real palix-agent over loopback: health jobs per second and
// round-trip times with 1 and with 16 jobs in flight, and the agent's
// resident memory idle and under load. Run by hand:
//
//   cmake -S . -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target agent_load_bench
//   ./build/bench/agent_load_bench [jobs]
//   PALIX_BENCH_AGENT=/path/to/other/palix-agent ./build/bench/agent_load_bench   # another build's agent
//
// The agent logs one line per job, as it does in use; its log goes to a file.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "loopback_agent.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentProcess;
using palix::testing::Clock;
using palix::testing::TestGateway;

namespace {

struct Run {
  double jobs_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  double agent_cpu_us = 0;  // per job
  size_t max_rss_kib = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Sends `count` health jobs keeping `in_flight` unanswered.
Run drive(AgentConnection& agent, const AgentProcess& process, size_t count, size_t in_flight) {
  std::deque<std::pair<std::string, Clock::time_point>> outstanding;
  std::vector<double> rtt_us;
  rtt_us.reserve(count);
  size_t sent = 0;
  Run run;
  const auto start = Clock::now();
  const double cpu_before = process.cpu_ms();
  while (sent < count || !outstanding.empty()) {
    while (sent < count && outstanding.size() < in_flight) {
      auto at = Clock::now();
      outstanding.emplace_back(agent.send_job(R"({"kind":"health"})"), at);
      ++sent;
    }
    auto [id, at] = outstanding.front();
    outstanding.pop_front();
    auto frame = agent.take_result(id, 10s);
    if (!frame) {
      std::fprintf(stderr, "no result for %s\n", id.c_str());
      std::exit(1);
    }
    rtt_us.push_back(std::chrono::duration<double, std::micro>(frame->at - at).count());
    if (sent % 2000 == 0) run.max_rss_kib = std::max(run.max_rss_kib, process.rss_kib());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.jobs_per_second = static_cast<double>(count) / seconds;
  run.agent_cpu_us = 1000.0 * (process.cpu_ms() - cpu_before) / static_cast<double>(count);
  run.median_us = percentile(rtt_us, 0.5);
  run.p99_us = percentile(rtt_us, 0.99);
  run.max_rss_kib = std::max(run.max_rss_kib, process.rss_kib());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t jobs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  palix::testing::TestGatewayOptions options;
  options.keep_history = false;  // nothing grows from job to job
  auto gateway = TestGateway::start(options);
  if (!gateway) return 1;
  AgentProcess process(gateway->url(), {}, palix::bench::agent_binary());
  auto agent = gateway->wait_connection(10s);
  if (!agent || !agent->wait_authenticated(10s)) {
    std::fprintf(stderr, "the agent did not connect:\n%s\n", process.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const size_t idle_kib = process.rss_kib();

  drive(*agent, process, 2000, 16);  // warm-up
  Run one = drive(*agent, process, std::max<size_t>(jobs / 10, 1000), 1);
  Run sixteen = drive(*agent, process, jobs, 16);

  std::printf("agent idle RSS:                 %.1f MiB\n", static_cast<double>(idle_kib) / 1024.0);
  std::printf("1 in flight:   %8.0f jobs/s  median %7.1f us  p99 %7.1f us  agent CPU %5.1f us/job\n",
              one.jobs_per_second, one.median_us, one.p99_us, one.agent_cpu_us);
  std::printf("16 in flight:  %8.0f jobs/s  median %7.1f us  p99 %7.1f us  agent CPU %5.1f us/job\n",
              sixteen.jobs_per_second, sixteen.median_us, sixteen.p99_us, sixteen.agent_cpu_us);
  std::printf("agent RSS under load (max):     %.1f MiB\n",
              static_cast<double>(std::max(one.max_rss_kib, sixteen.max_rss_kib)) / 1024.0);
  process.signal(SIGTERM);
  auto status = process.wait_exit(10s);
  return status == 0 ? 0 : 1;
}
