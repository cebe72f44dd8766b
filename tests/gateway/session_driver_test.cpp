/*
 * Tests the session driver, which watches a wake descriptor for shutdown, runs one gateway session
 * at a time and waits between sessions. Each test hands the read end of a WakePipe to the driver
 * and writes to it before a session, during one, or not at all. run_session yields no SessionEnd
 * once a shutdown is seen. wait returns false on shutdown and true when its time runs out.
 */
#include "gateway/session_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_gateway.h"

namespace palix::gateway {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for the shutdown signals' wake descriptor.
struct WakePipe {
  // O_CLOEXEC keeps both ends out of any program a test process might exec; the destructor closes
  // both.
  WakePipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~WakePipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // One byte makes the read end readable, which is the signal the driver looks for.
  void signal() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

SessionInputs inputs_for(std::string url) {
  SessionInputs inputs;
  inputs.gateway_url = std::move(url);
  inputs.device_id = "d";
  inputs.sign_challenge = [](std::string_view, std::string_view) { return std::string("sig"); };
  inputs.executor = [](protocol::JobEnvelope e, std::stop_token) {
    return protocol::JobResultEnvelope{e.job_id, protocol::JobResult::error("unused")};
  };
  return inputs;
}

TEST(SessionDriver, AShutdownBeforeTheFirstWaitEndsEverythingAtOnce) {
  WakePipe wake;
  wake.signal();
  SessionDriver driver(wake.fds[0], nullptr);
  EXPECT_TRUE(driver.shutdown_requested());
  // With the shutdown already pending, no session end comes back, and the 60 s wait reports the
  // shutdown instead of sleeping.
  EXPECT_FALSE(driver.run_session(inputs_for("ws://127.0.0.1:9/"), {}));
  EXPECT_FALSE(driver.wait(60s));
}

TEST(SessionDriver, SessionsEndWithTheirErrorAndWaitsRunOut) {
  WakePipe wake;
  SessionDriver driver(wake.fds[0], nullptr);
  // With no port in the address the session fails by itself, so it returns an end; without a
  // shutdown the 1 ms wait runs out and returns true.
  auto end = driver.run_session(inputs_for("ws://127.0.0.1:/"), {});
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->rejected);
  EXPECT_TRUE(driver.wait(1ms));
  EXPECT_FALSE(driver.shutdown_requested());
}

TEST(SessionDriver, AShutdownCutsASessionOrAWaitShort) {
  auto gateway = testing::TestGateway::start();
  ASSERT_TRUE(gateway);
  WakePipe wake;
  SessionDriver driver(wake.fds[0], nullptr);
  // The gateway says nothing after the identify message and the handshake
  // timeout is an hour, so only the shutdown ends the session.
  gateway->set_script(testing::HandshakeScript::silent_after_identify);
  SessionTiming slow;
  slow.handshake_timeout = std::chrono::hours(1);
  // Signals 50 ms in, while the session waits on the silent gateway; the jthread joins when the
  // test ends.
  std::jthread signaller([&] {
    std::this_thread::sleep_for(50ms);
    wake.signal();
  });
  EXPECT_FALSE(driver.run_session(inputs_for(gateway->url()), slow));
  EXPECT_TRUE(driver.shutdown_requested());
  EXPECT_FALSE(driver.wait(std::chrono::hours(1)));
}

}  // namespace
}  // namespace palix::gateway
