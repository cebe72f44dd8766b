#pragma once
// The real palix-agent connected over loopback to the test gateway, for
// benchmarks of jobs end to end. The gateway keeps nothing from job to job:
// each result is parsed once as it arrives and handed over when taken.
//
//   palix::bench::LoopbackAgent agent({{"CORVANE_ALLOW_MUTATIONS", "true"}});
//   auto frame = agent.run(R"({"kind":"health"})");  // aborts unless it succeeded
//   std::string_view result = frame.result();

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent_process.h"
#include "test_gateway.h"

namespace palix::bench {

/// The agent program the benchmarks start: the one named by PALIX_BENCH_AGENT
/// when it is set (another build's, to compare two builds side by side with
/// the same harness), else this build's (empty).
inline std::string agent_binary() {
  const char* chosen = std::getenv("PALIX_BENCH_AGENT");
  return chosen != nullptr ? chosen : "";
}

struct LoopbackAgent {
  std::unique_ptr<palix::testing::TestGateway> gateway;
  std::unique_ptr<palix::testing::AgentProcess> process;
  std::shared_ptr<palix::testing::AgentConnection> connection;

  /// Starts the agent with `env` on top of the defaults (one INFO log line per
  /// job, as a real agent writes) and waits until it is authenticated.
  explicit LoopbackAgent(std::map<std::string, std::string> env = {},
                         std::chrono::milliseconds connect_timeout = std::chrono::seconds(10)) {
    palix::testing::TestGatewayOptions options;
    options.keep_history = false;
    gateway = palix::testing::TestGateway::start(options);
    if (!gateway) std::abort();
    process = std::make_unique<palix::testing::AgentProcess>(gateway->url(), std::move(env), agent_binary());
    if (!process->started()) std::abort();
    connect(connect_timeout);
  }

  /// Takes the next connection of the agent (after it reconnected).
  void connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    connection = gateway->wait_connection(timeout);
    if (!connection || !connection->wait_authenticated(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the agent did not connect:\n%s\n", process->log().c_str());
      std::abort();
    }
  }

  /// Sends one job and takes its result. Aborts when none comes in time, and
  /// when the result is an error or a security block or, with `kind`, when it
  /// is of another kind.
  palix::testing::JobResultFrame run(const std::string& request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                     std::string_view kind = {}) {
    auto id = connection->send_job(request);
    auto frame = connection->take_result(id, timeout);
    if (!frame || failed(frame->result(), kind)) {
      std::fprintf(stderr, "job failed: %s\n",
                   frame ? std::string(frame->result().substr(0, 300)).c_str() : "(no result)");
      std::abort();
    }
    return std::move(*frame);
  }

 private:
  // The kind of a result is its first member.
  static bool failed(std::string_view result, std::string_view kind) {
    auto is = [&](std::string_view k) {
      return result.starts_with(R"({"kind":")") && result.substr(9).starts_with(k) &&
             result.substr(9 + k.size()).starts_with("\"");
    };
    if (!kind.empty()) return !is(kind);
    return is("error") || is("security_blocked");
  }
};

}  // namespace palix::bench
