// The real agent's mutating jobs while another program keeps exchanging a
// directory of the allowed root with a link to a directory outside it
// (renameat2 with RENAME_EXCHANGE in a loop), so that any step naming a path
// by its full text after the authorisation may be sent through the link.
// Rounds of every mutating kind (write, checked write, append, patch, patch
// batch, create directory, move, checked move, copy, remove) run against the
// directory's entries and against entries moved or copied into and out of it.
// Afterwards the outside tree is exactly as before (names, kinds, bits,
// inodes, bytes), nothing from it came in, and every answer tells what
// happened: a job that answered success did its work inside the root, one
// that answered an error left its files as they were.
//
// PALIX_SWAP_ROUNDS sets the number of rounds: 1,000 by default (a few
// seconds), 20,000 for a thorough run (a minute or two).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "agent_process.h"
#include "common/crypto.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;
namespace fs = std::filesystem;

namespace {

int rounds() {
  const char* text = std::getenv("PALIX_SWAP_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every entry below `root`: kind, bits, inode, and bytes or link target.
std::map<std::string, std::string> fingerprint(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":";
    if (S_ISLNK(st.st_mode)) {
      value += fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      value += palix::crypto::sha256_hex(slurp(e.path().string()));
    }
    out[e.path().string().substr(root.size())] = value;
  }
  return out;
}

bool succeeded(const std::string& result) {
  return result.find(R"({"kind":"error")") != 0 && result.find(R"({"kind":"security_blocked")") != 0;
}

struct Round {
  int n;
  std::string name(const char* stem) const { return stem + std::to_string(n); }
};

// The same name inside the exchanged directory and outside: an escape through
// the link would find it there (with the same bytes where a digest guards the
// job, so that only the link could stop it).
const char* const kGuardedStems[] = {"k", "p", "bx", "by", "q"};
const char* const kOutsideOnlyStems[] = {"w", "m", "cp", "r"};

std::string guarded_content(const std::string& name) { return "MARK " + name + "\n"; }
const std::string kOutsideBytes = "OUTSIDE bytes that must never come in\n";

class RootsSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = TestGateway::start({.keep_history = false});
    ASSERT_TRUE(gateway_);
    agent_ = std::make_unique<AgentProcess>(gateway_->url(),
                                            std::map<std::string, std::string>{{"CORVANE_ALLOW_MUTATIONS", "true"}});
    ASSERT_TRUE(agent_->started());
    connection_ = gateway_->wait_connection(10s);
    ASSERT_TRUE(connection_ && connection_->wait_authenticated(10s)) << agent_->log();
    root_ = fs::canonical(agent_->root()).string();
    outside_ = fs::canonical(agent_->dir()).string() + "/outside";
    fs::create_directory(outside_);
    fs::create_directory(root_ + "/d");
    fs::create_symlink(outside_, root_ + "/l");
    real_fd_ = ::open((root_ + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real_fd_, 0);
    put(root_ + "/copy-in", "copied in\n");
  }
  void TearDown() override {
    if (real_fd_ >= 0) ::close(real_fd_);
  }

  // A path of the real directory's entry `name`, through its descriptor.
  std::string real(const std::string& name) const { return "/proc/self/fd/" + std::to_string(real_fd_) + "/" + name; }
  std::string in_d(const std::string& name) const { return root_ + "/d/" + name; }
  std::string in_root(const std::string& name) const { return root_ + "/" + name; }

  void lay_outside(const Round& r) {
    for (const char* stem : kGuardedStems) put(outside_ + "/" + r.name(stem), guarded_content(r.name(stem)));
    for (const char* stem : kOutsideOnlyStems) put(outside_ + "/" + r.name(stem), kOutsideBytes);
    fs::create_directory(outside_ + "/" + r.name("rt"));
    put(outside_ + "/" + r.name("rt") + "/inner", kOutsideBytes);
  }

  void lay_inside(const Round& r) {
    for (const char* stem : kGuardedStems) put(real(r.name(stem)), guarded_content(r.name(stem)));
    for (const char* stem : {"w", "m", "cp", "r"}) put(real(r.name(stem)), "inside " + r.name(stem) + "\n");
    fs::create_directory(real(r.name("rt")));
    put(real(r.name("rt")) + "/inner", "inside\n");
    put(in_root(r.name("mi")), "moved in\n");
  }

  // The jobs of one round, by name.
  std::vector<std::pair<std::string, std::string>> jobs(const Round& r) const {
    auto digest = [&](const char* stem) { return palix::crypto::sha256_hex(guarded_content(r.name(stem))); };
    auto patch_spec = [&](const char* stem) {
      return R"({"path":")" + in_d(r.name(stem)) + R"(","expected_sha256":")" + digest(stem) +
             R"(","edits":[{"old":"MARK","new":"DONE","expected_occurrences":1}]})";
    };
    const std::string round = "round " + std::to_string(r.n) + "\\n";
    return {
        {"write", R"({"kind":"write_file","path":")" + in_d(r.name("w")) + R"(","content":")" + round +
                      R"(","mode":"rewrite"})"},
        {"append",
         R"({"kind":"write_file","path":")" + in_d("a") + R"(","content":")" + round + R"(","mode":"append"})"},
        {"create", R"({"kind":"write_file_checked","path":")" + in_d(r.name("c")) + R"(","content":")" + round +
                       R"(","mode":"rewrite","create_only":true,"must_exist":false})"},
        {"checked", R"({"kind":"write_file_checked","path":")" + in_d(r.name("k")) + R"(","content":")" + round +
                        R"(","mode":"rewrite","expected_sha256":")" + digest("k") +
                        R"(","create_only":false,"must_exist":true})"},
        {"patch", R"({"kind":"patch_file",)" + patch_spec("p").substr(1)},
        {"batch", R"({"kind":"patch_files","files":[)" + patch_spec("bx") + "," + patch_spec("by") + "]}"},
        {"mkdir", R"({"kind":"create_directory","path":")" + in_d(r.name("n")) + R"(/sub"})"},
        {"move out", R"({"kind":"move_path","source":")" + in_d(r.name("m")) + R"(","destination":")" +
                         in_root(r.name("mo")) + R"("})"},
        {"move in", R"({"kind":"move_path","source":")" + in_root(r.name("mi")) + R"(","destination":")" +
                        in_d(r.name("mid")) + R"("})"},
        {"checked move", R"({"kind":"move_path_checked","source":")" + in_d(r.name("q")) + R"(","destination":")" +
                             in_d(r.name("qd")) + R"(","expected_sha256":")" + digest("q") +
                             R"(","expected_kind":"file"})"},
        {"copy out", R"({"kind":"copy_path","source":")" + in_d(r.name("cp")) + R"(","destination":")" +
                         in_root(r.name("cpo")) + R"(","recursive":false})"},
        {"copy in", R"({"kind":"copy_path","source":")" + in_root("copy-in") + R"(","destination":")" +
                        in_d(r.name("cpi")) + R"(","recursive":false})"},
        {"remove", R"({"kind":"remove_path","path":")" + in_d(r.name("r")) + R"(","recursive":false})"},
        {"remove tree", R"({"kind":"remove_path","path":")" + in_d(r.name("rt")) + R"(","recursive":true})"},
    };
  }

  // Every answer against the files it speaks of, in the real directory.
  void check_answers(const Round& r, const std::map<std::string, std::string>& results, std::string& appended) {
    auto ok = [&](const char* job) { return succeeded(results.at(job)); };
    auto has = [&](const std::string& path) { return fs::exists(fs::symlink_status(path)); };
    const std::string round = "round " + std::to_string(r.n) + "\n";
    SCOPED_TRACE("round " + std::to_string(r.n));
    EXPECT_EQ(slurp(real(r.name("w"))), ok("write") ? round : "inside " + r.name("w") + "\n") << results.at("write");
    if (ok("append")) appended += round;
    EXPECT_EQ(has(real(r.name("c"))), ok("create")) << results.at("create");
    if (ok("create")) {
      EXPECT_EQ(slurp(real(r.name("c"))), round);
    }
    EXPECT_EQ(slurp(real(r.name("k"))), ok("checked") ? round : guarded_content(r.name("k"))) << results.at("checked");
    for (auto [job, stems] :
         {std::pair<const char*, std::vector<const char*>>{"patch", {"p"}}, {"batch", {"bx", "by"}}}) {
      for (const char* stem : stems) {
        std::string expected = guarded_content(r.name(stem));
        if (ok(job)) expected.replace(0, 4, "DONE");
        EXPECT_EQ(slurp(real(r.name(stem))), expected) << results.at(job);
      }
    }
    EXPECT_EQ(fs::is_directory(real(r.name("n") + "/sub")), ok("mkdir")) << results.at("mkdir");
    EXPECT_EQ(has(in_root(r.name("mo"))), ok("move out")) << results.at("move out");
    EXPECT_EQ(has(real(r.name("m"))), !ok("move out")) << results.at("move out");
    EXPECT_EQ(has(real(r.name("mid"))), ok("move in")) << results.at("move in");
    EXPECT_EQ(has(in_root(r.name("mi"))), !ok("move in")) << results.at("move in");
    EXPECT_EQ(has(real(r.name("qd"))), ok("checked move")) << results.at("checked move");
    EXPECT_EQ(has(real(r.name("q"))), !ok("checked move")) << results.at("checked move");
    EXPECT_EQ(has(in_root(r.name("cpo"))), ok("copy out")) << results.at("copy out");
    if (ok("copy out")) {
      EXPECT_EQ(slurp(in_root(r.name("cpo"))), "inside " + r.name("cp") + "\n");
    }
    EXPECT_EQ(has(real(r.name("cpi"))), ok("copy in")) << results.at("copy in");
    EXPECT_EQ(has(real(r.name("r"))), !ok("remove")) << results.at("remove");
    EXPECT_EQ(has(real(r.name("rt"))), !ok("remove tree")) << results.at("remove tree");
  }

  std::unique_ptr<TestGateway> gateway_;
  std::unique_ptr<AgentProcess> agent_;
  std::shared_ptr<palix::testing::AgentConnection> connection_;
  std::string root_, outside_;
  int real_fd_ = -1;
};

TEST_F(RootsSwapTest, MutatingJobsStayInsideTheRootsWhileADirectoryIsSwappedForALink) {
  const int total = rounds();
  for (int n = 0; n < total; ++n) lay_outside(Round{n});
  put(outside_ + "/a", kOutsideBytes);
  put(real("a"), "");
  const auto outside_before = fingerprint(outside_);
  std::set<ino_t> outside_inodes;
  for (const auto& e : fs::recursive_directory_iterator(outside_)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    outside_inodes.insert(st.st_ino);
  }

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  const std::string d = root_ + "/d";
  const std::string l = root_ + "/l";
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      std::this_thread::yield();
    }
  });

  std::map<std::string, int> successes;
  std::string appended;
  for (int n = 0; n < total && !HasFailure(); ++n) {
    const Round r{n};
    lay_inside(r);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, request] : jobs(r)) sent.emplace_back(name, connection_->send_job(request));
    std::map<std::string, std::string> results;
    for (const auto& [name, id] : sent) {
      auto frame = connection_->take_result(id, 60s);
      ASSERT_TRUE(frame) << name << " got no answer in round " << n << "\n" << agent_->log().substr(0, 2000);
      results[name] = std::string(frame->result());
      successes[name] += succeeded(results[name]);
    }
    check_answers(r, results, appended);
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(slurp(real("a")), appended);
  // Nothing outside changed, appeared or went.
  const auto outside_after = fingerprint(outside_);
  EXPECT_EQ(outside_after.size(), outside_before.size());
  for (const auto& [path, value] : outside_before) {
    auto it = outside_after.find(path);
    EXPECT_TRUE(it != outside_after.end() && it->second == value) << "outside entry changed or gone: " << path;
  }
  for (const auto& [path, value] : outside_after) {
    EXPECT_TRUE(outside_before.count(path)) << "outside entry appeared: " << path;
  }
  // Nothing came in: no outside file (by inode) and no outside bytes in the root.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_FALSE(outside_inodes.count(st.st_ino)) << "outside file in the root: " << e.path();
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(slurp(e.path().string()).find("OUTSIDE"), std::string::npos) << "outside bytes in " << e.path();
    }
  }
  // Each kind got through now and then (the directory was in place at times),
  // so none of them passed by failing always.
  std::string tally;
  for (const auto& [name, count] : successes) tally += name + " " + std::to_string(count) + "; ";
  std::printf("%d rounds, %ld swaps; successes: %s\n", total, swaps.load(), tally.c_str());
  if (HasFailure()) return;
  for (const auto& [name, count] : successes) EXPECT_GT(count, 0) << name;
}

}  // namespace
