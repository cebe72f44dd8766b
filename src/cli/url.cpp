/*
 * Parses absolute URLs for service origins: `preprocess` trims the text, the scheme is read and
 * lower-cased, and special-scheme text is rewritten into a form libcurl's URL API accepts. Host,
 * credentials, port and path are then read back out of the libcurl handle. Non-special and file
 * URLs stop after the scheme. Hosts pass through `serialise_host`, which lower-cases them,
 * converts non-ASCII names with libidn2 and accepts a host ending in a numeric label only if it is
 * dotted-quad IPv4. Each failure becomes an Error carrying the parser's wording.
 */
#include "cli/url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "common/text.h"

namespace palix::cli {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only these six schemes get the authority, host and path parsing below; any other scheme ends
// `parse_url` right after the scheme.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Drops leading and trailing C0 controls and spaces, and every tab and line break.
std::string preprocess(std::string_view input) {
  size_t begin = 0;
  size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
  }
  return out;
}

// Lets `CurlUrl` release a libcurl URL handle on every return path of `parse_url`.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Maps the four codes a host or port error most often yields to the parser's own wording; any
// other code keeps libcurl's text.
std::string curl_error_text(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_IPV6:
      return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME:
      return "invalid domain character";
    default:
      return curl_url_strerror(code);
  }
}

// Reads one part; an absent part gives "".
std::string get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A failing lookup and an absent part both give "", so an empty host reaches `serialise_host`
  // and fails there as "empty host".
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Dotted decimal with four parts, each 0..255 without leading zeros.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = host.find('.', pos);
    std::string_view part =
        host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// A host whose last label is a number must be an IPv4 address; libcurl has
// already rewritten every valid IPv4 form as dotted decimal.
Result<std::string> check_numeric_host(std::string host) {
  std::string_view labels = host;
  if (!labels.empty() && labels.back() == '.') labels.remove_suffix(1);
  const size_t dot = labels.rfind('.');
  std::string_view last = dot == std::string_view::npos ? labels : labels.substr(dot + 1);
  bool numeric = !last.empty();
  // A "0x" prefix makes the label hexadecimal, so "example.0x1f" counts as numeric and fails. "0x"
  // alone also counts as numeric, since the loop over its empty rest leaves `numeric` true.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) numeric = numeric && std::isxdigit(static_cast<unsigned char>(c));
  } else {
    for (char c : last) numeric = numeric && is_digit(c);
  }
  if (!numeric) return host;
  if (is_dotted_quad(labels)) return std::string(labels);
  return fail("invalid IPv4 address");
}

Result<std::string> serialise_host(std::string raw) {
  if (raw.empty()) return fail("empty host");
  // A bracketed host is an IPv6 literal that libcurl has already checked; it is only lower-cased.
  if (raw.front() == '[') return text::ascii_lower(raw);
  bool ascii = true;
  for (unsigned char c : raw) ascii = ascii && c < 0x80;
  if (!ascii) {
    char* converted = nullptr;
    // Non-ASCII names go through IDNA with nontransitional processing after NFC normalisation. Any
    // libidn2 failure becomes one fixed message.
    const int rc = idn2_to_ascii_8z(raw.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) return fail("invalid international domain name");
    raw.assign(converted);
    idn2_free(converted);
  }
  return check_numeric_host(text::ascii_lower(raw));
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<Url> parse_url(std::string_view input) {
  const std::string text = preprocess(input);
  size_t colon = 0;
  // The scheme must start with a letter and be followed by ":"; "//host" and "1http:x" both fail
  // as relative.
  if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return fail("relative URL without a base");

  Url url;
  url.scheme = text::ascii_lower(std::string_view(text).substr(0, colon));
  url.special = is_special(url.scheme);
  // Only `scheme` and `special` are filled in for these URLs.
  if (!url.special || url.scheme == "file") return url;

  // Special schemes: any run of "/" or "\" after the colon introduces the
  // authority, and "\" separates path segments like "/".
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string normalised = url.scheme + "://";
  bool in_path = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#') {
      // A "?" before any "#" starts the query; a "#" anywhere after starts the fragment.
      url.has_query = c == '?';
      // Searching from `i` covers both a "#" right here and one after a query, so "?#" sets both
      // flags even though the parts are empty.
      url.has_fragment = rest.find('#', i) != std::string_view::npos;
      normalised.append(rest.substr(i));
      break;
    }
    if (c == '/' || c == '\\') {
      in_path = true;
      normalised += '/';
      continue;
    }
    // "%2e" is "." in a path segment.
    if (in_path && c == '%' && i + 2 < rest.size() && rest[i + 1] == '2' &&
        (rest[i + 2] == 'e' || rest[i + 2] == 'E')) {
      normalised += '.';
      i += 2;
      continue;
    }
    normalised += c;
  }

  CurlUrl handle(curl_url());
  if (!handle) return fail("out of memory");
  // libcurl is told to accept ws, wss and ftp here even if it has no built-in support for them;
  // http and https need no flag.
  const unsigned flags = (url.scheme == "http" || url.scheme == "https") ? 0u : CURLU_NON_SUPPORT_SCHEME;
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, normalised.c_str(), flags);
      rc != CURLUE_OK) {
    return fail(curl_error_text(rc));
  }
  auto host = serialise_host(get_part(handle.get(), CURLUPART_HOST));
  if (!host) return fail(std::move(host.error()));
  url.host = std::move(*host);
  url.username = get_part(handle.get(), CURLUPART_USER);
  url.password = get_part(handle.get(), CURLUPART_PASSWORD);
  const std::string port = get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The text must be entirely decimal digits and at most 65535 before it is narrowed to 16 bits.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return fail("invalid port number");
    url.port = static_cast<uint16_t>(value);
  }
  url.path = get_part(handle.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace palix::cli
