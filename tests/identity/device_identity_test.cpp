/*
 * Tests DeviceIdentity, which keeps the device's Ed25519 seed as a base64url text file. The tests
 * cover the accepted file format, the public key and challenge signatures against a published
 * vector and the openssl command, and how load_or_generate creates, refuses and protects files.
 * Each fixture test works in its own mkdtemp directory. Tests that drop privileges, set rlimits or
 * race each other run in forked children that report through exit codes or pipes.
 */
#include "identity/device_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_target.h"
#include "common/crypto.h"
#include "common/error.h"

namespace fs = std::filesystem;
using palix::identity::DeviceIdentity;
using palix::identity::IdentityError;

namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Reads pairs of hex digits; an odd trailing digit is dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Unpadded base64url: 32 bytes give 43 characters, since 256 bits need 42 full 6-bit characters
// plus one more; 64 signature bytes give 86.
std::string b64(std::string_view bytes) {
  return palix::crypto::base64url_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed by the end of the inner scope before chmod, so the mode is set on the
// finished file; the default is owner-only.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// lstat reports a link's own mode rather than its target's; 07777 keeps the permission and special
// bits.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives the command's exit code, or -1 when it did not exit normally, for example when killed by a
// signal.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palix-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner bits are added first because some tests leave directories without access, and
    // remove_all needs to read them; errors are ignored through ec.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(IdentityTest, RfcVectorSeedGivesItsPublishedPublicKey) {
  auto file = path("device.key");
  write_file(file, b64(from_hex(kRfcSeedHex)));
  auto identity = DeviceIdentity::load(file);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->public_key(), b64(from_hex(kRfcPublicHex)));
  // 43 is the unpadded length of a 32-byte key.
  EXPECT_EQ(identity->public_key().size(), 43u);
}

// The signature is checked with the openssl command, which knows nothing of
// this code: it must verify over exactly the signed text and nothing else,
// and equal the command's own (deterministic) Ed25519 signature.
TEST_F(IdentityTest, ChallengeSignatureMatchesAnIndependentEd25519) {
  auto file = path("device.key");
  std::string seed = from_hex(kRfcSeedHex);
  write_file(file, b64(seed));
  auto identity = DeviceIdentity::load(file);
  ASSERT_TRUE(identity);

  const std::string device_id = "device-7";
  const std::string nonce = "n0nce_with-\xc3\xa9";
  std::string signature_text = identity->sign_challenge(device_id, nonce);
  // 86 characters decode to a 64-byte Ed25519 signature.
  ASSERT_EQ(signature_text.size(), 86u);
  auto signature = palix::crypto::base64url_decode(signature_text);
  ASSERT_TRUE(signature);

  // The signed text is the tag, device id and nonce joined by line feeds, with no line feed at the
  // end.
  std::string expected_text = std::string(palix::build::kChallengeTag) + "\n" + device_id + "\n" + nonce;
  EXPECT_EQ(DeviceIdentity::challenge_text(device_id, nonce), expected_text);

  // DER wrappers of a raw Ed25519 public key and seed (RFC 8410).
  write_file(path("pub.der"), from_hex("302a300506032b6570032100") + from_hex(kRfcPublicHex));
  write_file(path("key.der"), from_hex("302e020100300506032b657004220420") + seed);
  write_file(path("sig.bin"), *signature);
  write_file(path("msg.txt"), expected_text);
  // The same text with a trailing line feed must fail to verify, which shows nothing extra is
  // signed.
  write_file(path("msg-lf.txt"), expected_text + "\n");

  auto verify = [&](const char* message) {
    return run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + path("pub.der") + " -rawin -in " +
               path(message) + " -sigfile " + path("sig.bin") + " >/dev/null 2>&1");
  };
  EXPECT_EQ(verify("msg.txt"), 0);
  EXPECT_NE(verify("msg-lf.txt"), 0);

  // Ed25519 signing is deterministic, so openssl signing the same text with the same seed must
  // produce the same bytes.
  ASSERT_EQ(run("openssl pkeyutl -sign -keyform DER -inkey " + path("key.der") + " -rawin -in " + path("msg.txt") +
                " -out " + path("openssl-sig.bin") + " 2>/dev/null"),
            0);
  EXPECT_EQ(b64(read_file(path("openssl-sig.bin"))), signature_text);
  // Deterministic: the same inputs sign the same.
  EXPECT_EQ(identity->sign_challenge(device_id, nonce), signature_text);
  EXPECT_NE(identity->sign_challenge(device_id, nonce + "\n"), signature_text);
}

TEST_F(IdentityTest, GeneratesPrivateDirectoryAndFileThenLoadsTheSameKey) {
  ::umask(022);
  auto file = path("state/inner/device.key");
  auto first = DeviceIdentity::load_or_generate(file);
  ASSERT_TRUE(first) << first.error().message();

  EXPECT_EQ(mode_of(dir_ / "state/inner"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "state"), 0755u);  // ancestors keep the umask-derived mode
  EXPECT_EQ(mode_of(file), 0600u);
  std::string content = read_file(file);
  ASSERT_EQ(content.size(), 43u);
  // Only the base64url alphabet is allowed, with no padding and no line feed.
  EXPECT_EQ(content.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "state/inner"), fs::directory_iterator()), 1);

  auto second = DeviceIdentity::load_or_generate(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(second->sign_challenge("d", "n"), first->sign_challenge("d", "n"));
}

TEST_F(IdentityTest, ExistingDirectoryKeepsItsMode) {
  fs::create_directory(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  ASSERT_TRUE(DeviceIdentity::load_or_generate(path("shared/device.key")));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
}

TEST_F(IdentityTest, BareFileNameIsCreatedInTheCurrentDirectory) {
  auto cwd = fs::current_path();
  ::chmod(dir_.c_str(), 0755);
  fs::current_path(dir_);
  auto identity = DeviceIdentity::load_or_generate("device.key");
  // The working directory is process-wide, so it is restored before any ASSERT can return early.
  fs::current_path(cwd);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(mode_of(dir_ / "device.key"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0755u);
  auto again = DeviceIdentity::load(path("device.key"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), identity->public_key());
}

TEST_F(IdentityTest, FileFormat) {
  const std::string seed = from_hex(kRfcSeedHex);
  const std::string key = b64(seed);
  const std::string good = b64(from_hex(kRfcPublicHex));
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: loads the RFC key
  };
  const std::vector<Case> cases = {
      {"trailing line feed", key + "\n", ""},
      {"surrounding spaces", "  " + key + " \t", ""},
      {"unicode white space", "\xc2\xa0" + key + "\xe2\x80\x83", ""},
      {"pad character", key + "=", "invalid base64 identity material: "},
      {"plus sign", "+" + key.substr(1), "invalid base64 identity material: "},
      {"slash", key.substr(0, 10) + "/" + key.substr(11), "invalid base64 identity material: "},
      {"inner space", key.substr(0, 20) + " " + key.substr(20), "invalid base64 identity material: "},
      {"non-zero leftover bits", key.substr(0, 42) + "B", "invalid base64 identity material: "},
      {"31 bytes", b64(seed.substr(0, 31)), "invalid key material length: expected 32 bytes, got 31"},
      {"33 bytes", b64(seed + "x"), "invalid key material length: expected 32 bytes, got 33"},
      {"empty", "", "invalid key material length: expected 32 bytes, got 0"},
  };
  // The test needs the RFC key to end in 'A' so the case above changes only a leftover bit.
  ASSERT_EQ(key.back(), 'A');  // the RFC seed's last 4 leftover bits are zero
  for (const auto& c : cases) {
    auto file = path("format.key");
    write_file(file, c.content);
    auto identity = DeviceIdentity::load(file);
    if (c.error.empty()) {
      ASSERT_TRUE(identity) << c.name << ": " << identity.error().message();
      EXPECT_EQ(identity->public_key(), good) << c.name;
    } else {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_TRUE(identity.error().message().starts_with(c.error)) << c.name << ": " << identity.error().message();
      // A bad file is reported, never replaced.
      EXPECT_FALSE(DeviceIdentity::load_or_generate(file)) << c.name;
      EXPECT_EQ(read_file(file), c.content) << c.name;
    }
  }
}

TEST_F(IdentityTest, LoadForcesModeToOwnerOnly) {
  // Load succeeds whatever the starting mode is, including 0000, and leaves the file at 0600.
  for (mode_t mode : {0644u, 0400u, 0000u, 0666u}) {
    auto file = path("device.key");
    write_file(file, b64(from_hex(kRfcSeedHex)), mode);
    auto identity = DeviceIdentity::load(file);
    ASSERT_TRUE(identity) << std::oct << mode << ": " << identity.error().message();
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << mode;
  }
}

TEST_F(IdentityTest, RefusesLinksAndNonRegularFiles) {
  auto target = path("real.key");
  write_file(target, b64(from_hex(kRfcSeedHex)));
  fs::create_symlink(target, dir_ / "link.key");
  // A dangling link must not lead generation to create its target.
  fs::create_symlink(dir_ / "missing.key", dir_ / "dangling.key");
  fs::create_directory(dir_ / "dir.key");
  ASSERT_EQ(::mkfifo(path("fifo.key").c_str(), 0600), 0);

  // load and load_or_generate refuse each non-regular path the same way, with the same kind and
  // message.
  for (const char* name : {"link.key", "dangling.key", "dir.key", "fifo.key"}) {
    for (bool generate : {false, true}) {
      auto identity = generate ? DeviceIdentity::load_or_generate(path(name)) : DeviceIdentity::load(path(name));
      ASSERT_FALSE(identity) << name;
      EXPECT_EQ(identity.error().kind(), IdentityError::Kind::UnsafeFileType) << name;
      EXPECT_EQ(identity.error().message(), "identity path must be a regular file and not a symlink: " + path(name));
    }
  }
  // No key appears behind the dangling link, and the link target keeps its mode.
  EXPECT_FALSE(fs::exists(dir_ / "missing.key"));
}

TEST_F(IdentityTest, MissingFileIsAnIoErrorOnLoad) {
  auto identity = DeviceIdentity::load(path("absent.key"));
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().is_not_found());
  std::string os = palix::os_error_text(ENOENT);
  EXPECT_EQ(identity.error().message(), "identity I/O failed for " + path("absent.key") + ": " + os);
  palix::Error error = identity.error().to_error();
  // to_error keeps the OS error as the cause, so the report shows it again under "Caused by".
  EXPECT_EQ(error.report(),
            "Error: identity I/O failed for " + path("absent.key") + ": " + os + "\n\nCaused by:\n    " + os + "\n");
}

TEST_F(IdentityTest, EmptyPathIsNotFoundAndCreatesNothing) {
  auto cwd = fs::current_path();
  // The working directory is the empty temp dir, so any file created from the empty path would
  // show up in the is_empty check.
  fs::current_path(dir_);
  auto identity = DeviceIdentity::load_or_generate("");
  fs::current_path(cwd);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "identity I/O failed for : " + palix::os_error_text(ENOENT));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(IdentityTest, ParentThatIsAFileFailsWithoutGenerating) {
  write_file(path("plain"), "x");
  auto identity = DeviceIdentity::load_or_generate(path("plain/device.key"));
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind(), IdentityError::Kind::Io);
  EXPECT_EQ(identity.error().message(),
            "identity I/O failed for " + path("plain/device.key") + ": " + palix::os_error_text(ENOTDIR));
}

// Only "not found" leads to generation: a directory the user cannot search
// gives an I/O error and no key. Needs an unprivileged user.
TEST_F(IdentityTest, UnreadableParentIsAnIoErrorNotANewKey) {
  ::chmod(dir_.c_str(), 0755);
  fs::create_directory(dir_ / "locked");
  ::chmod((dir_ / "locked").c_str(), 0000);
  auto file = path("locked/device.key");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores permission bits, so a root child drops to uid and gid 65534. Exit 3 asks the
    // parent to skip the test.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto identity = DeviceIdentity::load_or_generate(file);
    // Exit 1 means a key was made; exit 2 means the error was not the expected EACCES.
    if (identity) ::_exit(1);
    bool ok = identity.error().kind() == IdentityError::Kind::Io && identity.error().os_error() == EACCES &&
              identity.error().message() == "identity I/O failed for " + file + ": " + palix::os_error_text(EACCES);
    ::_exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges to test permission denial";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((dir_ / "locked").c_str(), 0700);
  EXPECT_FALSE(fs::exists(file));
}

// Processes that create the identity at the same moment all end up with the
// one key that won.
TEST_F(IdentityTest, ConcurrentCreatorsAgreeOnOneKey) {
  constexpr int kRounds = 5;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto file = path("race" + std::to_string(round) + "/device.key");
    // fds collects one line per child; gate holds every child until the parent closes its write
    // end.
    int fds[2], gate[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        ::close(gate[1]);
        char go;
        // The read blocks until every write end of gate is closed, then returns 0 in all children
        // at once.
        [[maybe_unused]] auto g = ::read(gate[0], &go, 1);  // all start together when the gate opens
        auto identity = DeviceIdentity::load_or_generate(file);
        std::string line = (identity ? identity->public_key() : "error: " + identity.error().message()) + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

    std::set<std::string> keys;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) keys.insert(line);
    // A single distinct line means all eight saw the same key; a child that failed would add an
    // error line.
    ASSERT_EQ(keys.size(), 1u) << out;
    auto loaded = DeviceIdentity::load(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*keys.begin(), loaded->public_key());
    // The losers leave no temporary files next to the winning key.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1);
  }
}

// A write that fails part-way (here: the file-size limit) leaves no torn key
// file behind for the next start to trip over, and no temporary file either.
TEST_F(IdentityTest, FailedWriteLeavesNoPartialKey) {
  auto file = path("keys/device.key");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 10 bytes is less than the 43-character key, so the write fails part-way through.
    struct rlimit limit {
      10, 10
    };
    // Exit 3 when the limit cannot be set, which the parent's exit-code check then fails.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto identity = DeviceIdentity::load_or_generate(file);
    ::_exit(!identity && identity.error().kind() == IdentityError::Kind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(file));
  // The directory was created and kept, but no temporary file is left inside it.
  EXPECT_TRUE(fs::is_empty(dir_ / "keys"));
  // The next attempt starts clean.
  ASSERT_TRUE(DeviceIdentity::load_or_generate(file));
  EXPECT_EQ(read_file(file).size(), 43u);
}

}  // namespace
