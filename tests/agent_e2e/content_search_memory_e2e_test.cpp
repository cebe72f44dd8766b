// The memory a content search holds, through the real palix-agent: files
// whose matches, with their context, far outgrow the window of work read
// ahead of the report. The report needs only the first file; the agent's
// peak resident memory may grow by that report, the window and the readers'
// buffers, and no more.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_process.h"
#include "protocol/json_reader.h"
#include "search/content_search.h"
#include "search/worker.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;

namespace {

constexpr int kFiles = 24;
constexpr size_t kLines = 1001;
constexpr size_t kLineBytes = 4190;  // with its "\n"
constexpr uint64_t kMaxResults = 1000;
constexpr uint64_t kContext = 10;
constexpr uint64_t kPageLength = 50;

// A line of `kLineBytes` holding the query, with words that no secret rule takes for a credential.
std::string line_text() {
  std::string line = "needle";
  while (line.size() < kLineBytes - 1) line += " hay and straw";
  line.resize(kLineBytes - 1);
  return line + "\n";
}

// The preview of the match on line `index` (from 0): the line and up to
// `kContext` lines on each side, joined by "\n".
size_t preview_bytes(size_t index) {
  const size_t first = index >= kContext ? index - kContext : 0;
  const size_t last = std::min(kLines - 1, index + kContext);
  const size_t lines = last - first + 1;
  return lines * (kLineBytes - 1) + (lines - 1);
}

unsigned usable_cores() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                       : std::thread::hardware_concurrency();
}

TEST(AgentContentSearchMemory, PeakGrowthStaysWithinTheReportTheWindowAndTheReadersBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and adds its own: the agent's memory is not its own";
#endif
  auto gateway = TestGateway::start({.keep_history = false});
  ASSERT_TRUE(gateway);
  AgentProcess agent(gateway->url());
  ASSERT_TRUE(agent.started());
  const std::string root = std::filesystem::canonical(agent.root()).string();
  {
    std::string content;
    const std::string line = line_text();
    for (size_t i = 0; i < kLines; ++i) content += line;
    ASSERT_LE(content.size(), palix::search::kMaxContentFileBytes);  // every file is searched
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream(root + "/hay" + std::to_string(f) + ".txt", std::ios::binary) << content;
    }
  }

  auto connection = gateway->wait_connection(10s);
  ASSERT_TRUE(connection && connection->wait_authenticated(10s)) << agent.log();
  // A first job brings the agent to its working size (the secret detector is built by then).
  ASSERT_TRUE(connection->take_result(connection->send_job(R"({"kind":"health"})"), 10s)) << agent.log();
  const size_t before_kib = agent.peak_rss_kib();
  ASSERT_GT(before_kib, 0u);

  const std::string start = R"({"kind":"start_search","search_id":"hay","root":")" + root +
                            R"(","search_type":"content","query":"needle","literal":true,"ignore_case":false,)"
                            R"("file_globs":[],"include_hidden":false,"max_results":1000,"max_depth":8,)"
                            R"("context_lines":10,"first_page_length":0,"first_page_wait_ms":0})";
  auto started = connection->take_result(connection->send_job(start), 10s);
  ASSERT_TRUE(started) << agent.log();
  ASSERT_NE(started->result().find(R"("kind":"search_started")"), std::string_view::npos) << started->result();

  // The report, page by page: every match is in one file, line after line.
  size_t report_bytes = 0;
  std::string path;
  uint64_t offset = 0;
  const palix::protocol::JsonValue* info = nullptr;
  palix::Result<palix::protocol::JsonValue> page;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (bool more = true; more;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the search did not end; " << offset << " matches read";
    const std::string read = R"({"kind":"read_search","search_id":"hay","offset":)" + std::to_string(offset) +
                             R"(,"length":)" + std::to_string(kPageLength) + R"(,"wait_ms":10000})";
    auto frame = connection->take_result(connection->send_job(read), 30s);
    ASSERT_TRUE(frame) << agent.log();
    page = palix::protocol::parse_json(frame->result());
    ASSERT_TRUE(page) << frame->result().substr(0, 200);
    const auto* body = page->find("read");
    ASSERT_TRUE(body) << frame->result().substr(0, 200);
    info = body->find("search");
    for (const auto& match : body->find("matches")->as_array()) {
      const std::string& match_path = match.find("path")->as_string();
      if (path.empty()) path = match_path;
      ASSERT_EQ(match_path, path);
      ASSERT_EQ(match.find("line_number")->as_unsigned(), offset + 1);
      ASSERT_EQ(match.find("preview")->as_string().size(), preview_bytes(offset)) << offset;
      report_bytes += match_path.size() + preview_bytes(offset);
      ++offset;
    }
    more = body->find("has_more")->as_bool();
  }
  EXPECT_EQ(info->find("status")->as_string(), "completed");
  EXPECT_EQ(info->find("matched")->as_unsigned(), kMaxResults);
  EXPECT_TRUE(info->find("truncated")->as_bool());
  EXPECT_EQ(info->find("scanned")->as_unsigned(), 1u);
  ASSERT_EQ(offset, kMaxResults);

  // What the search may hold at its peak: the report; the window of matches
  // read ahead; each reader's file. Beyond these, room for the allocator and
  // for a page on its way out (copied, encoded and framed). The agent reads
  // with a thread per core it may use, at most 8, as this test may; the
  // search tests try thread counts a machine cannot give.
  const size_t threads = std::clamp(usable_cores(), 1u, palix::search::kMaxContentThreads);
  const size_t page_bytes = kPageLength * (path.size() + preview_bytes(kContext));
  const size_t bound = report_bytes + palix::search::kContentWindowBytes +
                       threads * palix::search::kMaxContentFileBytes + 4 * page_bytes + (16u << 20);
  const size_t growth = (agent.peak_rss_kib() - before_kib) * 1024;
  EXPECT_LE(growth, bound) << "threads " << threads << ", report " << (report_bytes >> 20) << " MiB";
  std::printf("%zu threads: peak grew by %zu MiB (report %zu MiB, bound %zu MiB)\n", threads, growth >> 20,
              report_bytes >> 20, bound >> 20);
}

}  // namespace
