/*
 * Loads the trust anchors into an OpenSSL context. Without an override it uses OpenSSL's default
 * verify paths. With one, it adds every PEM certificate read from SSL_CERT_FILE and from each
 * regular file in SSL_CERT_DIR to the context's store. load_tls_trust drives the work:
 * load_directory lists the entries, then passes each readable file to add_pem_certificates, which
 * counts what the store accepts.
 */
#include "gateway/tls_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.h"

namespace palix::gateway {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report
// this one; gives "unknown error" when the queue is empty.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every PEM certificate in `pem` to `store`; returns how many were added.
size_t add_pem_certificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // A certificate the store refuses is not counted, but reading goes on with the next block.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // On success the store holds its own reference, so this copy is freed either way.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input shows up as an error
  return added;
}

Result<size_t> load_directory(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail_os(errno);
  // All names are gathered first, so the directory stream is closed before any file is opened.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  size_t added = 0;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // stat follows links; entries that cannot be stat'd, or that are not regular files, are
    // skipped without failing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto pem = read_regular_file(path);
    if (!pem) continue;
    added += add_pem_certificates(store, *pem);
  }
  return added;
}

}  // namespace

Result<void> load_tls_trust(SSL_CTX* ctx, const TlsTrustOverride& trust) {
  const auto& file = trust.cert_file;
  const auto& dir = trust.cert_dir;
  // The system roots are loaded only when neither variable names certificates; with an override
  // they are never added.
  if (!trust.replaces_system_roots()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail(Error(openssl_error_text()).context("failed to load the system's trusted root certificates"));
    }
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t added = 0;
  if (file) {
    auto pem = read_regular_file(*file);
    if (!pem) return fail(std::move(pem.error()).context("failed to read SSL_CERT_FILE " + *file));
    added += add_pem_certificates(store, *pem);
  }
  if (dir) {
    auto n = load_directory(store, *dir);
    if (!n) return fail(std::move(n.error()).context("failed to read SSL_CERT_DIR " + *dir));
    added += *n;
  }
  // The counts of file and directory are summed, so one source with certificates is enough; a
  // PEM-free file and no directory give 0 and fail.
  if (added == 0) return fail("no trusted certificate found in SSL_CERT_FILE or SSL_CERT_DIR");
  return {};
}

}  // namespace palix::gateway
