/*
 * Builds a two-level test PKI by running the openssl command three times. First it makes a
 * self-signed EC P-256 CA, then a server key with a signing request, then a server certificate
 * signed by the CA, carrying the alternative names from an extension file. run spawns each command
 * and turns a failed start, a failed wait or a nonzero exit into an error. make_test_pki stops at
 * the first step that fails.
 */
#include "test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace palix::testing {
namespace {

Result<void> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so a failure reports only the joined arguments,
  // not openssl's own message.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0], so "openssl" must be found there.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::os(rc).context("failed to start " + args[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_os(errno);
  }
  // A child killed by a signal counts as failed, just like a nonzero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    return fail("command failed: " + line);
  }
  return {};
}

}  // namespace

Result<TestPki> make_test_pki(const std::string& dir, const std::vector<std::string>& alt_names) {
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < alt_names.size(); ++i) san += (i ? "," : "") + alt_names[i];
  {
    // Kept in its own block so the file is closed, and so flushed, before openssl reads it as
    // -extfile.
    std::ofstream out(ext);
    out << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    if (!out) return fail("failed to write " + ext);
  }
  const std::string curve = "ec_paramgen_curve:prime256v1";
  // The CA certificate is valid for two days and marked as a CA that may sign certificates and
  // CRLs.
  if (auto r = run({"openssl", "req",
                    "-x509",   "-newkey",
                    "ec",      "-pkeyopt",
                    curve,     "-nodes",
                    "-keyout", ca_key,
                    "-out",    pki.ca_cert,
                    "-days",   "2",
                    "-subj",   "/CN=palix test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !r) {
    return fail(r.error());
  }
  if (auto r = run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", pki.server_key,
                    "-out", csr, "-subj", "/CN=palix test gateway"});
      !r) {
    return fail(r.error());
  }
  // -CAcreateserial writes a serial-number file next to the CA certificate, inside dir.
  if (auto r = run({"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", pki.server_cert, "-days", "2", "-extfile", ext});
      !r) {
    return fail(r.error());
  }
  return pki;
}

}  // namespace palix::testing
