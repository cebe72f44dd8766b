// The content search's window of matches read ahead of the report, narrowed
// so that files' matches overflow it: whatever the threads and the window,
// the report is the one a single thread gives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "search/content_search.h"
#include "search/worker.h"
#include "secret_pieces.h"
#include "temp_tree.h"

namespace palix::search {
namespace {

using palix::testing::TempTree;
using protocol::SearchStatus;

// Files whose matches, with two lines of context each, take tens of
// kilobytes (a few holding a credential line, which is never reported),
// small files with a match or none, and a file that is not UTF-8.
class ContentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string token = palix::testing::token("gh", "p_", 36);
    for (int d = 0; d < 3; ++d) {
      const std::string dir = "d" + std::to_string(d) + "/";
      for (int f = 0; f < 6; ++f) {
        std::string content;
        for (int line = 0; line < 60; ++line) {
          std::string text = (line % 3 == 2 ? "hay " : "needle ") + std::to_string(line);
          if (f == 2 && line == 10) text += " token = " + token;
          text.resize(100, '.');
          content += text + "\n";
        }
        tree_.file(dir + "big" + std::to_string(f) + ".txt", content);
      }
      for (int f = 0; f < 30; ++f) {
        std::string content = "one\ntwo\n";
        if (f % 3 == 0) content += "a needle\nthree\n";
        if (f % 6 == 0) content += "needle again";
        tree_.file(dir + "small" + std::to_string(f) + ".txt", content);
      }
      tree_.file(dir + "binary.txt", std::string("needle \xff\n"));
    }
  }

  SearchSpec spec(unsigned threads, uint64_t window) const {
    SearchSpec spec{.root = tree_.base(), .query = "needle", .max_results = 1000, .max_depth = 8, .context_lines = 2};
    spec.search_type = protocol::SearchType::content;
    spec.literal = true;
    spec.job.profile = protocol::SecurityProfile::standard;
    spec.content_threads = threads;
    spec.content_window_bytes = window;
    return spec;
  }

  static protocol::SearchRead run(const SearchSpec& spec) {
    SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
    run_search(spec, shared);
    auto read = snapshot(shared, 0, UINT64_MAX);
    EXPECT_TRUE(read.has_value());
    return std::move(*read);
  }

  TempTree tree_;
};

TEST_F(ContentWindow, ReportIsTheOneThreadsWhateverTheThreadsAndTheWindow) {
  const auto whole = run(spec(1, 0)).matches;
  ASSERT_GT(whole.size(), 400u);
  ASSERT_LT(whole.size(), 1000u);
  // The first big file in walk order and the place of its tenth match.
  size_t mid_file = 0;
  std::map<std::string, size_t> file_bytes;
  for (size_t i = 0; i < whole.size(); ++i) {
    file_bytes[whole[i].path] += whole[i].preview->size();
    if (mid_file == 0 && file_bytes[whole[i].path] > 10 * 500) mid_file = i;
  }
  constexpr uint64_t kSmallWindow = 4096;
  ASSERT_GT(file_bytes[whole[mid_file].path], 4 * kSmallWindow);  // one file's matches overflow the window
  ASSERT_EQ(whole[mid_file - 1].path, whole[mid_file].path);      // the limit below falls inside the file

  struct Limits {
    uint64_t max_results;
    uint64_t max_scanned;
  };
  const Limits limits[] = {
      {1000, kMaxScannedEntries},      // the whole tree
      {mid_file, kMaxScannedEntries},  // the result limit inside a big file
      {1, kMaxScannedEntries},        {whole.size() - 3, kMaxScannedEntries}, {1000, 40},  // the entry cap
  };
  for (const auto& limit : limits) {
    auto one = spec(1, 0);
    one.max_results = limit.max_results;
    one.max_scanned = limit.max_scanned;
    const auto expected = run(one);
    for (unsigned threads : {1u, 2u, 8u}) {
      for (uint64_t window : {uint64_t{1}, kSmallWindow, uint64_t{0}}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, window " << window << ", max_results "
                                          << limit.max_results << ", max_scanned " << limit.max_scanned);
        auto many = spec(threads, window);
        many.max_results = limit.max_results;
        many.max_scanned = limit.max_scanned;
        const auto got = run(many);
        EXPECT_EQ(got.search.status, expected.search.status);
        EXPECT_EQ(got.search.truncated, expected.search.truncated);
        EXPECT_EQ(got.search.scanned, expected.search.scanned);
        EXPECT_EQ(got.search.matched, expected.search.matched);
        ASSERT_EQ(got.matches.size(), expected.matches.size());
        for (size_t i = 0; i < got.matches.size(); ++i) ASSERT_EQ(got.matches[i], expected.matches[i]) << i;
      }
    }
  }
}

// Readers that wait for room, in a file or before one, wake and go when the
// search is stopped; what was reported is where the search stood.
TEST_F(ContentWindow, StopRequestReachesReadersWaitingForRoom) {
  const auto whole = run(spec(1, 0)).matches;
  for (uint64_t window : {uint64_t{1}, uint64_t{4096}}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(::testing::Message() << "window " << window << ", attempt " << attempt);
      SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
      std::thread stopper([&] {
        for (;;) {
          const uint64_t seen = shared.changed.arm();
          auto read = snapshot(shared, 0, 1);
          if (!read || read->search.status != SearchStatus::running || read->search.matched >= 30) break;
          shared.changed.wait_for(seen, std::chrono::milliseconds(50));
        }
        shared.cancel.store(true);
      });
      run_search(spec(8, window), shared);
      stopper.join();
      auto read = snapshot(shared, 0, UINT64_MAX);
      ASSERT_TRUE(read);
      if (read->search.status == SearchStatus::completed) continue;  // it ended before the stop came
      EXPECT_EQ(read->search.status, SearchStatus::stopped);
      ASSERT_LE(read->matches.size(), whole.size());
      for (size_t i = 0; i < read->matches.size(); ++i) ASSERT_EQ(read->matches[i], whole[i]) << i;
    }
  }
}

}  // namespace
}  // namespace palix::search
