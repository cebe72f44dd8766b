// The state directory and config.json: layout, reading rules, refusals, and
// atomic replacement under failures and crashes at every step.

#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_test_support.h"
#include "common/error.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Shared by load and save for each non-regular target: a link, a dangling link, a directory or a
// FIFO.
const std::string kNotRegular = "CLI configuration must be a regular file, not a symlink or directory";

class ConfigFile : public ::testing::Test {
 protected:
  TempDir home_;
  // Declared after home_ so HOME points at the fresh temporary home. state_ and file_ follow home_
  // for the same reason, since their initializers read home_.path().
  ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path state_ = home_.path() / "Library" / "Application Support" / "PALIX Remote Control";
  fs::path file_ = state_ / "config.json";

  // The fixture never creates the state directory. Tests that write config.json by hand call this
  // first, while save_config creates the directory itself.
  void make_state_dir() { fs::create_directories(state_); }

  // Leftover temporaries are found by their .config- prefix. The error_code overload keeps a
  // missing state directory from throwing and yields an empty list instead.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".config-")) names.push_back(name);
    }
    return names;
  }

  // The name mixes non-ASCII bytes, double quotes, a backslash and a tab to exercise escaping.
  // There are two roots, and allow_lima_host_mounts is turned on.
  static CliConfig sample() {
    CliConfig c;
    c.api_origin = "https://api.example.test";
    c.app_origin = "https://app.example.test";
    c.gateway_ws = "wss://api.example.test/v1/agent/connect";
    c.device_id = "device-6f1c7c0e-4d55-4a55-9b0c-3f2f7f2d9a10";
    c.device_name =
        "Ren\xC3\xA9"
        "e's \"Mac\" \\ tab\there";
    c.allowed_roots = {"/srv/one", "/srv/two"};
    c.allow_mutations = true;
    c.allow_execution = false;
    c.security_preferences.allow_lima_host_mounts = true;
    return c;
  }
};

TEST_F(ConfigFile, StatePathsFollowHomeAndNeedIt) {
  EXPECT_EQ(*config_dir(), state_);
  EXPECT_EQ(*config_path(), file_);
  EXPECT_EQ(*identity_path(), state_ / "device.key");
  EXPECT_EQ(*home_dir(), home_.path());
  EXPECT_FALSE(fs::exists(state_)) << "looking up paths creates nothing";

  // An unset HOME and an empty one are refused alike: an empty one must not
  // put the private state (and the device key) below the working directory.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", home);
    const std::string message = "user home directory is required";
    EXPECT_EQ(home_dir().error().chain(), message);
    EXPECT_EQ(config_dir().error().chain(), message);
    EXPECT_EQ(identity_path().error().chain(), message);
    // Load and save both stop at the home lookup, before any file or directory is touched.
    EXPECT_EQ(load_config().error().chain(), message);
    EXPECT_EQ(save_config(sample()).error().chain(), message);
  }
}

TEST_F(ConfigFile, FirstSaveCreatesPrivateDirectoryAndExactPrettyFile) {
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto saved = save_config(sample());
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().chain();
  // These modes hold even with umask 0, so the save cannot be relying on the process mask to
  // narrow them.
  EXPECT_EQ(mode_of(state_), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_TRUE(temp_files().empty());
  // The exact text uses a two-space indent with keys in field order, and escapes the quote,
  // backslash and tab. The non-ASCII bytes are written as they are, and the file ends with a
  // newline.
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"api_origin\": \"https://api.example.test\",\n"
            "  \"app_origin\": \"https://app.example.test\",\n"
            "  \"gateway_ws\": \"wss://api.example.test/v1/agent/connect\",\n"
            "  \"device_id\": \"device-6f1c7c0e-4d55-4a55-9b0c-3f2f7f2d9a10\",\n"
            "  \"device_name\": \"Ren\xC3\xA9"
            "e's \\\"Mac\\\" \\\\ tab\\there\",\n"
            "  \"allowed_roots\": [\n"
            "    \"/srv/one\",\n"
            "    \"/srv/two\"\n"
            "  ],\n"
            "  \"allow_mutations\": true,\n"
            "  \"allow_execution\": false,\n"
            "  \"security_preferences\": {\n"
            "    \"allow_wsl_windows_drives\": true,\n"
            "    \"allow_wsl_fstab\": false,\n"
            "    \"allow_wsl_interop\": false,\n"
            "    \"allow_wsl_windows_path\": false,\n"
            "    \"allow_lima_host_mounts\": true,\n"
            "    \"allow_lima_ssh_agent_forwarding\": false\n"
            "  }\n"
            "}\n");
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, sample());

  // An emptied root list must be written as [] on one line and must read back equal.
  CliConfig empty_roots = sample();
  empty_roots.allowed_roots.clear();
  ASSERT_TRUE(save_config(empty_roots));
  EXPECT_NE(read_file(file_).find("  \"allowed_roots\": [],\n"), std::string::npos);
  EXPECT_EQ(*load_config(), empty_roots);
}

// An existing directory with mode 0755 is narrowed to 0700 by a save, not only a directory the
// save creates.
TEST_F(ConfigFile, SaveTightensAnOpenStateDirectory) {
  make_state_dir();
  ::chmod(state_.c_str(), 0755);
  ASSERT_TRUE(save_config(sample()));
  EXPECT_EQ(mode_of(state_), 0700u);
}

TEST_F(ConfigFile, ReadsDefaultsExtraKeysAndTheArrayForm) {
  make_state_dir();
  // Every case supplies these keys. The three origins and the preferences are left out, so a file
  // without them must load with their defaults.
  const std::string required =
      R"("device_id":"d","device_name":"n","allowed_roots":[],"allow_mutations":false,"allow_execution":true)";
  CliConfig defaults;
  defaults.device_id = "d";
  defaults.device_name = "n";
  defaults.allow_execution = true;
  // This guards the premise: a default-built CliConfig carries the default origins, so defaults
  // stands for a file that omitted them.
  ASSERT_EQ(defaults.api_origin, default_api_origin());
  ASSERT_EQ(defaults.app_origin, default_app_origin());
  ASSERT_EQ(defaults.gateway_ws, default_gateway());

  // Preferences given in part keep their defaults for the keys they omit, and the unknown key
  // "other" is ignored.
  CliConfig partial_prefs = defaults;
  partial_prefs.security_preferences.allow_wsl_windows_drives = false;
  partial_prefs.security_preferences.allow_wsl_interop = true;

  // The array form lists fields by position in declaration order. Eight elements are enough, and a
  // ninth supplies the preferences, also by position.
  CliConfig from_array = defaults;
  from_array.api_origin = "a";
  from_array.app_origin = "b";
  from_array.gateway_ws = "c";
  from_array.allowed_roots = {"/r"};
  CliConfig full_array = from_array;
  // For example, [false,true] gives allow_wsl_windows_drives false and allow_wsl_fstab true, with
  // the other four false.
  full_array.security_preferences = {false, true, false, false, false, false};

  struct Case {
    std::string content;
    CliConfig expected;
  };
  // Surrounding whitespace is allowed, and unknown keys may hold any nested value, before or after
  // the known ones.
  const std::vector<Case> cases = {
      {"{" + required + "}", defaults},
      {" \n\t{" + required + "}\n\n", defaults},
      {"{\"later\":{\"deep\":[1,{\"x\":null}]}," + required + ",\"zz\":-1.5e3}", defaults},
      {"{" + required +
           R"(,"security_preferences":{"allow_wsl_windows_drives":false,"allow_wsl_interop":true,"other":1}})",
       partial_prefs},
      {R"(["a","b","c","d","n",["/r"],false,true])", from_array},
      {R"(["a","b","c","d","n",["/r"],false,true,[false,true]])", full_array},
  };
  for (const auto& c : cases) {
    write_file(file_, c.content);
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << c.content << ": " << loaded.error().chain();
    EXPECT_EQ(*loaded, c.expected) << c.content;
  }

  // An unknown key is not carried over by a save.
  write_file(file_, "{\"extra\":\"kept?\"," + required + "}");
  ASSERT_TRUE(save_config(*load_config()));
  EXPECT_EQ(read_file(file_).find("extra"), std::string::npos);
}

TEST_F(ConfigFile, MalformedContentGivesTheReaderErrorAndIsLeftAlone) {
  make_state_dir();
  const std::string invalid = "PALIX Remote Control CLI config is invalid";
  const std::string required =
      R"("device_id":"d","device_name":"n","allowed_roots":[],"allow_mutations":false,"allow_execution":true)";
  struct Case {
    std::string content, cause;  // the cause up to its column
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1"},
      {"not json", "expected ident at line 1"},
      {"{\"device_id\":\"d\",\"device_na", "EOF while parsing a string at line 1"},
      {"{" + required, "EOF while parsing an object at line 1"},
      {"{" + required + "} {}", "trailing characters at line 1"},
      {R"({"device_name":"n","allowed_roots":[],"allow_mutations":false})", "missing field `device_id` at line 1"},
      {"{\n  \"device_id\": \"a\",\n  \"device_id\": \"b\"\n}", "duplicate field `device_id` at line 3"},
      {"5", "invalid type: integer `5`, expected struct CliConfig at line 1"},
      {"{" + std::string(R"("device_id":null,)") + required.substr(16) + "}",
       "invalid type: null, expected a string at line 1"},
      {R"({"device_id":"d","device_name":"n","allowed_roots":"/","allow_mutations":false,"allow_execution":true})",
       "invalid type: string \"/\", expected a sequence at line 1"},
      {R"({"device_id":"d","device_name":"n","allowed_roots":[],"allow_mutations":"yes","allow_execution":true})",
       "invalid type: string \"yes\", expected a boolean at line 1"},
      {"{" + required + R"(,"security_preferences":1})",
       "invalid type: integer `1`, expected struct SecurityPreferences at line 1"},
      {"{" + required + R"(,"api_origin":null})", "invalid type: null, expected a string at line 1"},
      {R"(["a","b","c"])", "invalid length 3, expected struct CliConfig with 9 elements at line 1"},
  };
  for (const auto& c : cases) {
    write_file(file_, c.content);
    auto loaded = load_config();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().message(), invalid) << c.content;
    // Exactly one cause sits under the fixed message, and it is the reader's own text with no
    // extra wrapping.
    ASSERT_EQ(loaded.error().causes().size(), 1u) << c.content;
    // The reader's message and line; the column is the reader's own business.
    EXPECT_TRUE(loaded.error().causes()[0].starts_with(c.cause + " column "))
        << c.content << "\n gave: " << loaded.error().causes()[0];
    // A file that fails to parse is never rewritten or removed by the load.
    EXPECT_EQ(read_file(file_), c.content);
  }

  // Not UTF-8: a read failure, not a JSON one.
  write_file(file_, "{\"device_name\":\"\xFF\"}");
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  // Invalid UTF-8 fails while the file is read, so it gets the read wording with the path rather
  // than the invalid-config message.
  EXPECT_EQ(loaded.error().chain(), "failed to read " + file_.string() + ": stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, MissingFileIsAReadFailure) {
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  // The state directory does not exist here, so opening the file fails with ENOENT and the message
  // names the full path.
  EXPECT_EQ(loaded.error().chain(), "failed to read " + file_.string() + ": " + os_error_text(ENOENT));
}

TEST_F(ConfigFile, NonRegularTargetsAreRefusedAndLeftInPlace) {
  make_state_dir();
  const fs::path real = home_.path() / "real.json";
  ASSERT_TRUE(save_config(sample()));
  // The valid file is moved aside so that later links can point at it while the test checks it
  // stays untouched.
  fs::rename(file_, real);
  const std::string real_content = read_file(real);

  // A link to a valid file.
  fs::create_symlink(real, file_);
  EXPECT_EQ(load_config().error().chain(), kNotRegular);
  EXPECT_EQ(save_config(sample()).error().chain(), kNotRegular);
  EXPECT_TRUE(fs::is_symlink(file_));
  // Neither the load nor the save followed the link: it is still a link, and its target keeps its
  // bytes.
  EXPECT_EQ(read_file(real), real_content);
  fs::remove(file_);

  // A dangling link, a directory and a FIFO (which must not block the read).
  fs::create_symlink(home_.path() / "nowhere", file_);
  EXPECT_EQ(load_config().error().chain(), kNotRegular);
  EXPECT_EQ(save_config(sample()).error().chain(), kNotRegular);
  // The save did not create the dangling link's target, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
  fs::remove(file_);

  fs::create_directory(file_);
  EXPECT_EQ(load_config().error().chain(), kNotRegular);
  EXPECT_EQ(save_config(sample()).error().chain(), kNotRegular);
  EXPECT_TRUE(fs::is_directory(file_));
  fs::remove(file_);

  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(load_config().error().chain(), kNotRegular);
  EXPECT_EQ(save_config(sample()).error().chain(), kNotRegular);
  // Refusing the FIFO leaves no temporary file in the state directory.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ConfigFile, LinkedStateDirectoryIsRefused) {
  const fs::path target = home_.path() / "elsewhere";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directories(state_.parent_path());
  fs::create_directory_symlink(target, state_);
  auto saved = save_config(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(),
            "could not protect the CLI state directory: private state directory must not be a symlink");
  EXPECT_TRUE(fs::is_symlink(state_));
  // The linked directory is refused rather than tightened: its target keeps mode 0755 and stays
  // empty, so nothing went through the link.
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_TRUE(fs::is_empty(target));

  // A file where the state directory or one of its ancestors belongs: the
  // creation's own error is the cause.
  fs::remove(state_);
  // A regular file stands where the state directory belongs. Creation fails with EEXIST, that
  // error is reported as the cause, and the file keeps its content.
  write_file(state_, "x");
  saved = save_config(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "could not protect the CLI state directory: " + os_error_text(EEXIST));
  EXPECT_EQ(read_file(state_), "x");

  fs::remove_all(home_.path() / "Library");
  // With Library itself a file, creating the directories below it fails with ENOTDIR instead.
  write_file(home_.path() / "Library", "x");
  saved = save_config(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "could not protect the CLI state directory: " + os_error_text(ENOTDIR));
  EXPECT_EQ(read_file(home_.path() / "Library"), "x");
}

TEST_F(ConfigFile, UnreadableFileIsAReadFailure) {
  ASSERT_TRUE(save_config(sample()));
  // Root reads anything: check as an unprivileged user in a child process.
  for (fs::path p = state_; p != home_.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(file_.c_str(), 0600);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is changed before the user because after setuid the process could no longer change
    // its group. Any failure exits with 2, which the parent turns into a skip.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    if (::getuid() == 0) ::_exit(2);
    auto loaded = load_config();
    // The outcome reaches the parent as text through the pipe: either the error chain or the word
    // "loaded".
    const std::string chain = loaded ? std::string("loaded") : loaded.error().chain();
    (void)!::write(pipe_fds[1], chain.data(), chain.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The read loop below reaches end of file only because the parent has already closed its own
  // write end.
  std::string chain;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) chain.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  // Without root the child never changed identity, so it owns the file and can read it, and there
  // is nothing to check.
  if (::getuid() != 0) GTEST_SKIP() << "the file is the caller's own and readable";
  EXPECT_EQ(chain, "failed to read " + file_.string() + ": " + os_error_text(EACCES));
}

// Fails the save at each step in turn: the old file stays byte for byte and no
// temporary file is left behind. After the rename the new file is in place, so
// a failing directory sync still ends in success.
TEST_F(ConfigFile, FailedSaveAtAnyStepKeepsTheOldFile) {
  ASSERT_TRUE(save_config(sample()));
  const std::string old_content = read_file(file_);
  CliConfig changed = sample();
  changed.device_name = "changed";
  changed.allowed_roots = {"/elsewhere"};

  const SaveStep steps[] = {SaveStep::CreateTemp, SaveStep::Write,  SaveStep::Sync,
                            SaveStep::Recheck,    SaveStep::Rename, SaveStep::SyncDirectory};
  for (SaveStep failing : steps) {
    // The hook returns EIO at the chosen step and success at every other step.
    auto saved = save_config(changed, [&](SaveStep s) -> Result<void> {
      if (s == failing) return fail_os(EIO);
      return {};
    });
    // Checked for every step, including those after the temporary file already exists.
    EXPECT_TRUE(temp_files().empty()) << int(failing);
    if (failing == SaveStep::SyncDirectory) {
      EXPECT_TRUE(saved) << "the new file is in place: reporting a failure would claim the old one was kept";
      EXPECT_EQ(*load_config(), changed);
      // The original is restored so that the next iteration again starts from old_content, because
      // continue skips the checks below.
      ASSERT_TRUE(save_config(sample()));
      continue;
    }
    ASSERT_FALSE(saved) << int(failing);
    EXPECT_EQ(read_file(file_), old_content) << int(failing);
    EXPECT_EQ(mode_of(file_), 0600u);
    // Only a failed rename adds its own context, while the other steps pass the OS error up bare.
    if (failing == SaveStep::Rename) {
      EXPECT_EQ(saved.error().chain(), "could not atomically replace CLI configuration: " + os_error_text(EIO));
    } else {
      EXPECT_EQ(saved.error().chain(), os_error_text(EIO));
    }
  }
}

// A process that dies at any point of a save leaves the old file or the new
// one, never a mix; at most one temporary file remains.
TEST_F(ConfigFile, CrashDuringSaveLeavesOldOrNewFile) {
  ASSERT_TRUE(save_config(sample()));
  const std::string old_content = read_file(file_);
  CliConfig changed = sample();
  changed.device_name = std::string(100000, 'x');  // a write that takes more than one block
  // This is what a completed save writes: the encoded configuration followed by a newline.
  const std::string new_content = encode_config(changed) + "\n";

  const SaveStep steps[] = {SaveStep::CreateTemp, SaveStep::Write,  SaveStep::Sync,
                            SaveStep::Recheck,    SaveStep::Rename, SaveStep::SyncDirectory};
  for (SaveStep dying : steps) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)save_config(changed, [&](SaveStep s) -> Result<void> {
        // _exit ends the child at once, with no destructors or cleanup, as a crash at that step
        // would. Exit status 1 below would mean the hook never fired.
        if (s == dying) ::_exit(0);
        return {};
      });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << int(dying);
    const std::string content = read_file(file_);
    // The new content is expected only when dying at the directory sync, which comes after the
    // rename.
    const bool renamed = dying == SaveStep::SyncDirectory;
    EXPECT_EQ(content, renamed ? new_content : old_content) << int(dying);
    // A crash after the temporary file is created may leave it behind, but never more than one.
    EXPECT_LE(temp_files().size(), 1u);
    ASSERT_TRUE(load_config()) << int(dying);
    // Leftovers are cleared and the old content is saved again, so every step starts from the same
    // state.
    for (const auto& name : temp_files()) fs::remove(state_ / name);
    ASSERT_TRUE(save_config(sample()));
  }
}

// The target is checked again just before the rename: a link swapped in
// during the save is not replaced.
TEST_F(ConfigFile, TargetSwappedForALinkDuringSaveIsNotReplaced) {
  ASSERT_TRUE(save_config(sample()));
  const fs::path real = home_.path() / "other.json";
  write_file(real, "other");
  auto saved = save_config(sample(), [&](SaveStep s) -> Result<void> {
    // At the recheck, config.json is swapped for a link to another file while the temporary is
    // still pending.
    if (s == SaveStep::Recheck) {
      fs::remove(file_);
      fs::create_symlink(real, file_);
    }
    return {};
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), kNotRegular);
  EXPECT_TRUE(fs::is_symlink(file_));
  // other.json keeps its content, so the rename did not land through the link, and the temporary
  // was removed.
  EXPECT_EQ(read_file(real), "other");
  EXPECT_TRUE(temp_files().empty());
}

}  // namespace
}  // namespace palix::cli
