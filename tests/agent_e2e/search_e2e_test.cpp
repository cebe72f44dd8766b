// Search sessions through the real palix-agent: a session started on one
// gateway connection is still there, with its matches, after the gateway
// dropped the connection and the agent reconnected.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_process.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;

namespace {

// Starts a content search for "needle" on one connection, drops that connection, and on the
// agent's next connection reads, lists and stops the same search by its id "kept".
TEST(AgentSearchE2E, SearchSessionSurvivesAGatewayReconnect) {
  auto gateway = TestGateway::start();
  ASSERT_TRUE(gateway);
  AgentProcess agent(gateway->url());
  ASSERT_TRUE(agent.started());
  std::filesystem::create_directories(agent.root() + "/src");
  std::ofstream(agent.root() + "/src/notes.txt") << "first line\nfind the needle here\nlast line\n";

  auto first = gateway->wait_connection(10s);
  ASSERT_TRUE(first && first->wait_authenticated(10s)) << agent.log();
  // The search root is given with symlinks resolved, as the canonical path.
  const std::string root = std::filesystem::canonical(agent.root()).string();
  const std::string start = R"({"kind":"start_search","search_id":"kept","root":")" + root +
                            R"(","search_type":"content","query":"needle","literal":true,"ignore_case":false,)"
                            R"("file_globs":[],"include_hidden":false,"max_results":10,"max_depth":8,)"
                            R"("context_lines":1,"first_page_length":10,"first_page_wait_ms":5000})";
  // With a first page of 10 and a 5000 ms wait, the start answer can wait for early matches, but
  // only its kind and id are checked here.
  auto started = first->wait_result(first->send_job(start), 10s);
  ASSERT_TRUE(started) << agent.log();
  EXPECT_NE(started->find(R"("kind":"search_started")"), std::string::npos) << *started;
  EXPECT_NE(started->find(R"("search_id":"kept")"), std::string::npos) << *started;

  // After the drop, the next connection the gateway accepts is the agent's reconnect, hence the
  // longer 15 s wait for it.
  first->drop();
  auto second = gateway->wait_connection(15s);
  ASSERT_TRUE(second && second->wait_authenticated(10s)) << agent.log();

  // Reading from offset 0 with a 5000 ms wait lets the search finish, so the page reports
  // "completed".
  const std::string read = R"({"kind":"read_search","search_id":"kept","offset":0,"length":10,"wait_ms":5000})";
  auto page = second->wait_result(second->send_job(read), 10s);
  ASSERT_TRUE(page) << agent.log();
  EXPECT_NE(page->find(R"("kind":"search_read")"), std::string::npos) << *page;
  EXPECT_NE(page->find(R"("status":"completed")"), std::string::npos) << *page;
  EXPECT_NE(page->find(R"("preview":"first line\nfind the needle here\nlast line")"), std::string::npos) << *page;
  EXPECT_NE(page->find(R"("line_number":2)"), std::string::npos) << *page;

  auto listed = second->wait_result(second->send_job(R"({"kind":"list_searches"})"), 10s);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("search_id":"kept")"), std::string::npos) << *listed;

  auto stopped = second->wait_result(second->send_job(R"({"kind":"stop_search","search_id":"kept"})"), 10s);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->find(R"("kind":"search_stopped")"), std::string::npos) << *stopped;
}

}  // namespace
