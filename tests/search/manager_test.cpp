/*
 * Tests how SearchManager admits, pages, stops, hides, expires and shuts down search sessions.
 * HeldWorkers supplies a runner that keeps each session `running` until the test changes its
 * shared state, so tests control when work finishes. The test pokes that state through set_status,
 * set_error, push_match and poison. Each test builds its own manager, and the fixture's
 * HeldWorkers outlives it. The last test uses a default manager that performs a real content
 * search of the temporary tree.
 */
#include "search/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::search {
namespace {

using namespace std::chrono_literals;
using palix::testing::TempTree;
using protocol::SearchStatus;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;

// Only the profile is set; the other policy fields keep their defaults.
protocol::JobSecurityPolicy profile(SecurityProfile p) { return {.profile = p}; }

// Workers that do nothing until the test feeds them or cancels them, so that
// sessions stay `running` for as long as a test needs.
class HeldWorkers {
 public:
  SearchManager::Runner runner() {
    // The lambda captures `this`, so this HeldWorkers must outlive every manager that runs it,
    // which the fixture member guarantees.
    return [this](const SearchSpec& spec, SearchShared& shared) {
      {
        std::lock_guard lock(mutex_);
        // Sessions are found by query text, so tests that reach a worker give each session a
        // distinct query; a repeated query would replace the earlier entry.
        by_query_[spec.query] = &shared;
        ++started_;
      }
      // Wakes any test blocked in worker() waiting for this query to register.
      changed_.notify_all();
      // An empty progress ends the wait, just as a status other than `running` does, so set_status
      // or set_error from the test lets the worker finish.
      auto running = [&] {
        auto progress = progress_of(shared);
        return progress && progress->status == SearchStatus::running;
      };
      while (!shared.cancel.load() && !released_.load() && running()) std::this_thread::sleep_for(1ms);
      // A cancelled worker ends as `stopped` and any other as `completed`.
      set_status(shared, shared.cancel.load() ? SearchStatus::stopped : SearchStatus::completed, false);
    };
  }
  // The shared state of the running worker of `query`.
  SearchShared& worker(const std::string& query) {
    std::unique_lock lock(mutex_);
    // Blocks with no timeout until the runner has registered `query`, so asking for a query that
    // never starts hangs the test.
    changed_.wait(lock, [&] { return by_query_.contains(query); });
    return *by_query_[query];
  }
  // Each worker loop sees this on its next 1 ms poll and finishes as `completed`.
  void release_all() { released_.store(true); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, SearchShared*> by_query_;
  int started_ = 0;
  std::atomic<bool> released_{false};
};

class SearchManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the tree one directory holding a file with "needle", plus a plain file, so tests can
    // use the file as a non-directory root.
    tree_.file("dir/needle.txt", "needle\n");
    tree_.file("file.txt", "x");
    std::vector<std::string> roots = {tree_.base()};
    // The tree's base is the only allowed root; the dereference relies on from_existing_roots
    // succeeding for an existing directory.
    policy_.emplace(*security::SecurityPolicy::from_existing_roots(roots));
  }

  // Without `id` the manager generates one (36 characters, as StartChecksTheRequestInOrder
  // checks); the fixed limits here never cause a test's failure.
  protocol::JobRequest::StartSearch request(std::string query, std::optional<std::string> id = std::nullopt) {
    return {.search_id = std::move(id),
            .root = tree_.base(),
            .query = std::move(query),
            .literal = true,
            .max_results = 100,
            .max_depth = 8};
  }

  // A failure carries either a message or a block kind; "<blocked>" makes a comparison against a
  // message fail readably when a block comes back instead.
  std::string failure_text(const SearchFailure& failure) { return failure.text() ? *failure.text() : "<blocked>"; }

  TempTree tree_;
  std::optional<security::SecurityPolicy> policy_;
  HeldWorkers held_;
  const protocol::JobSecurityPolicy standard_ = profile(SecurityProfile::standard);
};

TEST_F(SearchManagerTest, StartChecksTheRequestInOrder) {
  SearchManager manager({}, held_.runner());
  auto start = [&](protocol::JobRequest::StartSearch r) { return manager.start(r, *policy_, standard_); };
  // One glob over the limit of 32.
  const std::vector<std::string> too_many(33, "*.txt");

  // Every field starts out wrong, and each step fixes one, so each expected message shows which
  // check runs next: query, glob count, root existence, root kind, regex, glob syntax, id length,
  // id characters, then protected path.
  auto r = request("  ");
  r.file_globs = too_many;
  r.root = "/no/such/root";
  // A whitespace-only query counts as empty.
  EXPECT_EQ(failure_text(start(r).error()), "search query must not be empty");

  r.query = "q";
  EXPECT_EQ(failure_text(start(r).error()), "search accepts at most 32 file globs");

  // Back to exactly 32 globs, which is accepted.
  r.file_globs.pop_back();
  r.literal = false;
  r.query = "(";
  // The query "(" is an invalid regex now, but the missing root is reported first.
  EXPECT_EQ(failure_text(start(r).error()), "path does not exist or cannot be resolved: /no/such/root");

  r.root = tree_.path("file.txt");
  EXPECT_EQ(failure_text(start(r).error()), "search root is not a directory: " + tree_.path("file.txt"));

  r.root = tree_.base();
  EXPECT_TRUE(failure_text(start(r).error()).starts_with("invalid search regex: "));

  r.query = "q";
  r.file_globs = {"[x"};
  EXPECT_EQ(failure_text(start(r).error()), "invalid file glob \"[x\": unclosed \"[\"");

  r.file_globs = too_many;
  r.file_globs.pop_back();
  // 65 characters, one over the limit.
  r.search_id = std::string(65, 'a');
  EXPECT_EQ(failure_text(start(r).error()), "search id must contain 1 to 64 characters");
  // Whitespace is trimmed before the length check, so this id is empty.
  r.search_id = "  ";
  EXPECT_EQ(failure_text(start(r).error()), "search id must contain 1 to 64 characters");
  r.search_id = "a b";
  EXPECT_EQ(failure_text(start(r).error()), "search id contains unsupported characters");
  // Non-ASCII UTF-8 letters are refused.
  r.search_id = "\xc3\xa9t\xc3\xa9";
  EXPECT_EQ(failure_text(start(r).error()), "search id contains unsupported characters");

  r.root = tree_.path("dir");
  auto protected_job = standard_;
  protected_job.custom_blocked_paths = {"dir"};
  // Blocking "dir" in the job makes a root at that directory a protected-path block.
  auto blocked = manager.start(r, *policy_, protected_job);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(*blocked.error().block(), SecurityBlockKind::protected_path);
  EXPECT_EQ(manager.size(), 0u);  // a failed start creates nothing

  // Surrounding spaces are trimmed; letters, digits, '.', '_' and '-' are accepted.
  r.search_id = "  fine.id_1-x  ";
  auto started = manager.start(r, *policy_, standard_);
  ASSERT_TRUE(started) << failure_text(started.error());
  EXPECT_EQ(started->search.search_id, "fine.id_1-x");
  EXPECT_EQ(started->search.status, SearchStatus::running);
  EXPECT_EQ(started->search.root, tree_.path("dir"));
  // No first page is built unless first_page_length is set.
  EXPECT_FALSE(started->first_page.has_value());

  auto generated = manager.start(request("other"), *policy_, standard_);
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->search.search_id.size(), 36u);
}

// The registry holds 16 sessions; finished ones are only evicted when a start finds it full.
TEST_F(SearchManagerTest, AdmissionEvictsFinishedSessionsOnlyWhenFull) {
  SearchManager manager({}, held_.runner());
  ASSERT_TRUE(manager.start(request("q0", "s0"), *policy_, standard_));
  EXPECT_EQ(failure_text(manager.start(request("again", "s0"), *policy_, standard_).error()),
            "search session already exists: s0");
  // With s0 this fills all 16 slots, every one still running.
  for (int i = 1; i < 16; ++i) {
    ASSERT_TRUE(manager.start(request("q" + std::to_string(i), "s" + std::to_string(i)), *policy_, standard_));
  }
  EXPECT_EQ(failure_text(manager.start(request("x", "s16"), *policy_, standard_).error()),
            "search session limit reached (16)");

  // Two finished sessions: a full registry drops both, and the id of one is free again.
  set_status(held_.worker("q3"), SearchStatus::completed, false);
  // The held worker treats the error as the end of `running`, so this session counts as finished.
  set_error(held_.worker("q5"), "broken");
  auto reused = manager.start(request("new", "s3"), *policy_, standard_);
  ASSERT_TRUE(reused) << failure_text(reused.error());
  // 16 minus the 2 evicted plus the new s3 gives 15.
  EXPECT_EQ(manager.size(), 15u);
  EXPECT_FALSE(manager.read("s5", 0, 1, 0, standard_));
}

TEST_F(SearchManagerTest, ReadPagesAndWaits) {
  SearchManager manager({}, held_.runner());
  auto started = manager.start(request("q", "s"), *policy_, standard_);
  ASSERT_TRUE(started);
  SearchShared& worker = held_.worker("q");

  // Arguments are id, offset, length, wait in ms and job; with no wait a running session answers
  // at once with no matches but has_more.
  auto empty = manager.read("s", 0, 10, 0, standard_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->matches.empty());
  EXPECT_TRUE(empty->has_more);

  // A wait ends as soon as a match of its page exists.
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    push_match(worker, {.path = "/m0"}, 1000);
  });
  // Waits up to 10 s, but returns when the feeder's match arrives about 20 ms later.
  auto waited = manager.read("s", 0, 10, 10'000, standard_);
  feeder.join();
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->matches.size(), 1u);

  for (int i = 1; i < 600; ++i) push_match(worker, {.path = "/m" + std::to_string(i)}, 1000);
  // A length of 0 is raised to 1.
  EXPECT_EQ(manager.read("s", 0, 0, 0, standard_)->matches.size(), 1u);
  // A length of 1000 is capped at 500.
  EXPECT_EQ(manager.read("s", 0, 1000, 0, standard_)->matches.size(), 500u);
  // 600 matches in all, so offset 590 yields the last 10, starting with "/m590".
  auto tail = manager.read("s", 590, 500, 0, standard_);
  EXPECT_EQ(tail->matches.size(), 10u);
  EXPECT_EQ(tail->matches.front().path, "/m590");
  EXPECT_TRUE(tail->has_more);  // still running

  set_status(worker, SearchStatus::completed, false);
  // A finished session answers a read past its end at once, echoes the offset and reports has_more
  // false.
  auto beyond = manager.read("s", 600, 10, 10'000, standard_);  // finished: no wait
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->matches.empty());
  EXPECT_EQ(beyond->offset, 600u);
  EXPECT_FALSE(beyond->has_more);

  EXPECT_EQ(failure_text(manager.read("nope", 0, 1, 0, standard_).error()), "search session not found: nope");
}

TEST_F(SearchManagerTest, WaitEndsWhenTheJobIsStopped) {
  SearchManager manager({}, held_.runner());
  ASSERT_TRUE(manager.start(request("q", "s"), *policy_, standard_));
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  // The stop token ends the 10 s wait early; the read still succeeds, with an empty page.
  auto read = manager.read("s", 0, 10, 10'000, standard_, source.get_token());
  stopper.join();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->matches.empty());
  // Loose bound: only proves the wait did not run its full 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // it did not sit out its wait
}

TEST_F(SearchManagerTest, FirstPage) {
  SearchManager manager({}, held_.runner());
  auto r = request("q", "s");
  r.first_page_length = 10;
  auto started = manager.start(r, *policy_, standard_);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->first_page.has_value());
  // The held worker has pushed nothing yet, so the page is empty but has_more.
  EXPECT_TRUE(started->first_page->matches.empty());
  EXPECT_TRUE(started->first_page->has_more);
}

TEST_F(SearchManagerTest, StopKeepsTheSessionAndItsStatus) {
  SearchManager manager({}, held_.runner());
  ASSERT_TRUE(manager.start(request("q", "s"), *policy_, standard_));
  SearchShared& worker = held_.worker("q");
  push_match(worker, {.path = "/a"}, 1000);

  // Stop sets the cancel flag, marks the session `stopped` and returns the matches so far with
  // has_more false.
  auto stopped = manager.stop("s", standard_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->search.status, SearchStatus::stopped);
  EXPECT_EQ(stopped->matches.size(), 1u);
  EXPECT_FALSE(stopped->has_more);
  EXPECT_TRUE(worker.cancel.load());

  // The worker's own end does not turn `stopped` into `completed`; a second stop answers the same.
  set_status(worker, SearchStatus::completed, true);
  auto again = manager.stop("s", standard_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->search, stopped->search);
  // Stopping keeps the session in the registry.
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_EQ(failure_text(manager.stop("nope", standard_).error()), "search session not found: nope");
}

TEST_F(SearchManagerTest, DeveloperAndProtectedSessionsAreHidden) {
  SearchManager manager({}, held_.runner());
  ASSERT_TRUE(manager.start(request("dev", "dev"), *policy_, profile(SecurityProfile::developer)));
  auto r = request("mine", "mine");
  r.root = tree_.path("dir");
  ASSERT_TRUE(manager.start(r, *policy_, standard_));

  // A session started under the developer profile is invisible to a standard job for both read and
  // stop.
  EXPECT_EQ(*manager.read("dev", 0, 1, 0, standard_).error().block(), SecurityBlockKind::policy_isolation);
  EXPECT_EQ(*manager.stop("dev", standard_).error().block(), SecurityBlockKind::policy_isolation);
  EXPECT_TRUE(manager.read("dev", 0, 1, 0, profile(SecurityProfile::developer)));

  auto blocking = standard_;
  blocking.custom_blocked_paths = {"dir"};
  // A job that blocks the session's root cannot read it, even though a standard job started it.
  EXPECT_EQ(*manager.read("mine", 0, 1, 0, blocking).error().block(), SecurityBlockKind::protected_path);

  auto listed = manager.list(standard_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().search_id, "mine");
  EXPECT_TRUE(manager.list(blocking)->empty());
  // The developer job sees both sessions; the standard one sees only "mine", the blocking one
  // none.
  EXPECT_EQ(manager.list(profile(SecurityProfile::developer))->size(), 2u);

  EXPECT_EQ(manager.list_under_root(tree_.path("dir"), standard_)->size(), 1u);
  // The session rooted at "dir" is not under "dir/sub", so that listing is empty.
  EXPECT_TRUE(manager.list_under_root(tree_.path("dir/sub"), standard_)->empty());
}

TEST_F(SearchManagerTest, ListIsInCreationOrder) {
  SearchManager manager({}, held_.runner());
  for (int i = 0; i < 5; ++i) {
    // Ids run id4 down to id0 while queries run q0 up, so sorting by id would reverse the list;
    // the 2 ms pauses separate the starts in time.
    ASSERT_TRUE(manager.start(request("q" + std::to_string(i), "id" + std::to_string(4 - i)), *policy_, standard_));
    std::this_thread::sleep_for(2ms);
  }
  auto listed = manager.list(standard_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*listed)[i].query, "q" + std::to_string(i));
}

TEST(SearchRegistry, PruningKeepsAnHourAfterTheEnd) {
  // Times in Unix milliseconds; the retention tested is 3,600,000 ms after completion.
  constexpr uint64_t now = 10'000'000;
  SearchRegistry registry;
  auto add = [&](std::string id, std::optional<uint64_t> completed) {
    auto shared = std::make_shared<SearchShared>(protocol::SearchInfo{.search_id = id});
    shared->with_state([&](SearchState& state) {
      state.completed_unix_ms = completed;
      if (completed) state.info.status = SearchStatus::completed;
    });
    registry.emplace(id, SearchSession{.root = "/r", .shared = shared});
    return shared;
  };
  add("running", std::nullopt);
  // Exactly one hour old is kept; one millisecond more is removed.
  add("exactly_an_hour", now - 3'600'000);
  add("just_over", now - 3'600'001);
  // A completion time after `now` is kept.
  add("future", now + 5);
  // A poisoned session is kept although it ended long ago.
  add("poisoned", now - 9'000'000)->poison();
  prune_expired_searches(registry, now);
  EXPECT_TRUE(registry.contains("running"));
  EXPECT_TRUE(registry.contains("exactly_an_hour"));
  EXPECT_FALSE(registry.contains("just_over"));
  EXPECT_TRUE(registry.contains("future"));
  EXPECT_TRUE(registry.contains("poisoned"));
}

TEST_F(SearchManagerTest, ExpiredSessionsLeaveWhenTheClockPasses) {
  std::atomic<uint64_t> clock{text::unix_ms_now()};
  // The manager reads time from this injected clock, so the test can move it forward.
  SearchManager manager([&] { return clock.load(); }, held_.runner());
  ASSERT_TRUE(manager.start(request("q", "s"), *policy_, standard_));
  ASSERT_TRUE(manager.stop("s", standard_));
  // Moves past the one-hour retention by one minute after the stop ended the session.
  clock += 3'600'000 + 60'000;
  EXPECT_EQ(failure_text(manager.read("s", 0, 1, 0, standard_).error()), "search session not found: s");
}

TEST_F(SearchManagerTest, PoisonedStateFailsReadsAndLists) {
  SearchManager manager({}, held_.runner());
  ASSERT_TRUE(manager.start(request("q", "s"), *policy_, standard_));
  held_.worker("q").poison();
  // Once the worker's state is poisoned, read, stop and list each fail with the same message.
  EXPECT_EQ(failure_text(manager.read("s", 0, 1, 0, standard_).error()), "search state lock was poisoned");
  EXPECT_EQ(failure_text(manager.stop("s", standard_).error()), "search state lock was poisoned");
  EXPECT_EQ(failure_text(manager.list(standard_).error()), "search state lock was poisoned");
}

TEST_F(SearchManagerTest, RealSearchRunsToTheEndAndShutdownStopsWorkers) {
  // Default construction runs real search workers.
  SearchManager manager;
  auto r = request("needle", "real");
  r.search_type = protocol::SearchType::content;
  ASSERT_TRUE(manager.start(r, *policy_, standard_));
  protocol::SearchRead read;
  do {
    read = *manager.read("real", 0, 10, 10'000, standard_);
  } while (read.search.status == SearchStatus::running && read.matches.empty());
  ASSERT_EQ(read.matches.size(), 1u);
  // The match path is absolute, and the preview holds the matching line without its newline.
  EXPECT_EQ(read.matches[0].path, tree_.path("dir/needle.txt"));
  EXPECT_EQ(read.matches[0].preview, "needle");

  manager.shutdown_all();
  // shutdown_all stops the workers and empties the registry.
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_FALSE(manager.read("real", 0, 1, 0, standard_));
}

}  // namespace
}  // namespace palix::search
