// The real agent killed with SIGKILL at each step of a file replacement (the
// crash points of palix-agent-crashpoints), for the atomic kinds: checked
// rewrites and creations, patches and batches. Every target afterwards holds
// its old or its new content, whole, and is never missing. (Plain writes and
// appends, checked appends included, work on the file in place, as a program
// writing a file does, and have no such points.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent_process.h"
#include "common/crypto.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentProcess;
using palix::testing::TestGateway;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 64 KiB of one repeated line after a marker line, so that a torn file shows.
std::string body(const std::string& marker, char fill) {
  std::string out = marker + "\n";
  std::string line(63, fill);
  line += '\n';
  for (int i = 0; i < 1024; ++i) out += line;
  return out;
}

struct Target {
  std::string name;
  std::optional<std::string> before;  // absent when the job creates the file
  std::string after;
};

struct Scenario {
  const char* name;
  std::vector<Target> targets;
  std::vector<std::string> crash_points;  // "step:n"
  // The job for the targets under `root`.
  std::string (*request)(const std::string& root, const std::vector<Target>& targets);
};

std::string json_text(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return escaped;
}

// A write_file or write_file_checked job putting `content` in the first target.
std::string write_job(const std::string& root, const Target& t, const char* kind, const char* mode,
                      const std::string& content, const std::string& checked_fields) {
  return std::string(R"({"kind":")") + kind + R"(","path":")" + root + "/" + t.name + R"(","content":")" +
         json_text(content) + R"(","mode":")" + mode + "\"" + checked_fields + "}";
}

std::string patch_spec(const std::string& root, const Target& t) {
  return R"({"path":")" + root + "/" + t.name + R"(","expected_sha256":")" + palix::crypto::sha256_hex(*t.before) +
         R"(","edits":[{"old":"MARK","new":"DONE","expected_occurrences":1}]})";
}

const std::vector<std::string> kSingleFilePoints = {"temp_created:1", "temp_written:1", "temp_synced:1", "renamed:1",
                                                    "replaced:1"};

const Scenario kScenarios[] = {
    {"checked rewrite",
     {{"f.txt", body("MARK", 'a'), body("DONE", 'b')}},
     kSingleFilePoints,
     [](const std::string& root, const std::vector<Target>& t) {
       return write_job(root, t[0], "write_file_checked", "rewrite", t[0].after,
                        R"(,"expected_sha256":")" + palix::crypto::sha256_hex(*t[0].before) +
                            R"(","create_only":false,"must_exist":true)");
     }},
    {"checked create",
     {{"new.txt", std::nullopt, "whole new file\n"}},
     kSingleFilePoints,
     [](const std::string& root, const std::vector<Target>& t) {
       return R"({"kind":"write_file_checked","path":")" + root + "/" + t[0].name +
              R"(","content":"whole new file\n","mode":"rewrite","create_only":true,"must_exist":false})";
     }},
    {"patch",
     {{"p.txt", body("MARK", 'a'), body("DONE", 'a')}},
     kSingleFilePoints,
     [](const std::string& root, const std::vector<Target>& t) {
       std::string spec = patch_spec(root, t[0]);
       return R"({"kind":"patch_file",)" + spec.substr(1);
     }},
    {"batch",
     {{"one.txt", body("MARK", '1'), body("DONE", '1')},
      {"two.txt", body("MARK", '2'), body("DONE", '2')},
      {"three.txt", body("MARK", '3'), body("DONE", '3')}},
     {"temp_synced:3", "backup_linked:1", "renamed:1", "replaced:1", "backup_linked:2", "replaced:2", "renamed:3",
      "replaced:3", "collected:2", "backup_removed:1", "backup_removed:3"},
     [](const std::string& root, const std::vector<Target>& t) {
       std::string files;
       for (const auto& target : t) files += (files.empty() ? "" : ",") + patch_spec(root, target);
       return R"({"kind":"patch_files","files":[)" + files + "]}";
     }},
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = TestGateway::start();
    ASSERT_TRUE(gateway_);
  }

  // Starts the agent with `crash_at`, lays out the old files, sends the job,
  // and returns the job's result (none when the agent died first, its exit
  // status then in `exit_status_`).
  std::optional<std::string> run(const Scenario& s, const std::string& crash_at, std::unique_ptr<AgentProcess>& agent) {
    std::map<std::string, std::string> env{{"CORVANE_ALLOW_MUTATIONS", "true"}};
    if (!crash_at.empty()) env["PALIX_TEST_CRASH_AT"] = crash_at;
    agent = std::make_unique<AgentProcess>(gateway_->url(), env, PALIX_CRASHPOINTS_AGENT_BINARY);
    EXPECT_TRUE(agent->started());
    auto connection = gateway_->wait_connection(10s);
    if (!connection || !connection->wait_authenticated(10s)) {
      ADD_FAILURE() << "agent did not connect";
      return std::nullopt;
    }
    for (const auto& t : s.targets) {
      if (t.before) std::ofstream(agent->root() + "/" + t.name, std::ios::binary) << *t.before;
    }
    auto id = connection->send_job(s.request(agent->root(), s.targets));
    // Whichever comes first: the agent's death or the job's result.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto result = connection->wait_result(id, 20ms)) return result;
      if (!crash_at.empty() && (exit_status_ = agent->wait_exit(20ms))) return std::nullopt;
    }
    return std::nullopt;
  }

  std::unique_ptr<TestGateway> gateway_;
  std::optional<int> exit_status_;
};

TEST_F(CrashTest, WithoutACrashEveryJobSucceeds) {
  for (const auto& s : kScenarios) {
    std::unique_ptr<AgentProcess> agent;
    auto result = run(s, "", agent);
    ASSERT_TRUE(result) << s.name;
    EXPECT_EQ(result->find("\"error\""), std::string::npos) << s.name << ": " << result->substr(0, 300);
    for (const auto& t : s.targets) EXPECT_EQ(slurp(agent->root() + "/" + t.name), t.after) << s.name;
  }
}

TEST_F(CrashTest, KilledAtEveryStepLeavesOldOrNewContent) {
  for (const auto& s : kScenarios) {
    for (const auto& point : s.crash_points) {
      SCOPED_TRACE(std::string(s.name) + " killed at " + point);
      std::unique_ptr<AgentProcess> agent;
      exit_status_.reset();
      auto result = run(s, point, agent);
      EXPECT_FALSE(result) << "the job finished: " << result->substr(0, 200);
      EXPECT_EQ(exit_status_, 128 + SIGKILL);
      int replaced = 0;
      for (const auto& t : s.targets) {
        const std::string path = agent->root() + "/" + t.name;
        if (!std::filesystem::exists(path)) {
          EXPECT_FALSE(t.before) << t.name << " is missing";
          continue;
        }
        const std::string now = slurp(path);
        const bool is_old = t.before && now == *t.before;
        EXPECT_TRUE(is_old || now == t.after) << t.name << " is torn: " << now.size() << " bytes";
        replaced += now == t.after;
      }
      // A crash just after the k-th rename finds k new files.
      if (point.starts_with("replaced:")) {
        EXPECT_EQ(replaced, std::stoi(point.substr(9)));
      }
      if (point.starts_with("temp_") || point.starts_with("renamed:1") || point.starts_with("backup_linked:1")) {
        EXPECT_EQ(replaced, 0);
      }
    }
  }
}

// `name` as the body of a JSON string (its reverse solidi escaped).
std::string json_name(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// A checked rewrite killed once its temporary file is synced leaves that file
// beside the target, holding the new bytes; a later agent must refuse it
// wherever the target itself would be refused, whatever bytes the target's
// name holds ("\\" among them, which other path rules read as "/").
TEST_F(CrashTest, ALeftoverTemporaryFileIsProtected) {
  for (const std::string name : {"id.pem", "a\\id.pem", "notes\\x.txt"}) {
    SCOPED_TRACE(name);
    const std::string key = "key material\n";
    std::unique_ptr<AgentProcess> crashed;
    {
      auto agent =
          std::make_unique<AgentProcess>(gateway_->url(),
                                         std::map<std::string, std::string>{{"CORVANE_ALLOW_MUTATIONS", "true"},
                                                                            {"PALIX_TEST_CRASH_AT", "temp_synced:1"}},
                                         PALIX_CRASHPOINTS_AGENT_BINARY);
      auto connection = gateway_->wait_connection(10s);
      ASSERT_TRUE(connection && connection->wait_authenticated(10s));
      std::ofstream(agent->root() + "/" + name, std::ios::binary) << "old\n";
      connection->send_job(
          R"({"kind":"write_file_checked","path":")" + agent->root() + "/" + json_name(name) +
              R"(","content":"key material\n","mode":"rewrite","create_only":false,"must_exist":true})",
          R"({"profile":"developer"})");
      ASSERT_EQ(agent->wait_exit(10s), 128 + SIGKILL);
      crashed = std::move(agent);
    }
    std::string leftover;
    for (const auto& entry : std::filesystem::directory_iterator(crashed->root())) {
      if (entry.path().filename().string().starts_with("." + name + ".corvane-")) leftover = entry.path().filename();
    }
    ASSERT_FALSE(leftover.empty()) << "no temporary file was left";
    ASSERT_EQ(slurp(crashed->root() + "/" + leftover), key);

    // A second agent serving the same root.
    AgentProcess agent(gateway_->url(), {{"CORVANE_ALLOWED_ROOTS", crashed->root()}});
    auto connection = gateway_->wait_connection(10s);
    ASSERT_TRUE(connection && connection->wait_authenticated(10s));
    const std::string read =
        R"({"kind":"read_file","path":")" + crashed->root() + "/" + json_name(leftover) + R"(","max_bytes":1000})";
    for (const char* profile : {"standard", "public_enforced"}) {
      auto result =
          connection->wait_result(connection->send_job(read, std::string(R"({"profile":")") + profile + R"("})"), 10s);
      ASSERT_TRUE(result) << profile;
      EXPECT_TRUE(result->starts_with(R"({"kind":"security_blocked")")) << profile << ": " << *result;
      EXPECT_EQ(result->find("key material"), std::string::npos) << profile;
    }
    // The developer profile has no built-in protection, for the target as for its copy.
    auto result = connection->wait_result(connection->send_job(read, R"({"profile":"developer"})"), 10s);
    ASSERT_TRUE(result);
    EXPECT_NE(result->find("key material"), std::string::npos) << *result;
  }
}

}  // namespace
