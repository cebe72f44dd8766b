/*
 * Parses URLs far enough to judge origins. A scheme is read first; only special schemes other than
 * "file" go on to user information, a host, a port, a path, and flags for a query and a fragment.
 * Query and fragment contents are not kept. The host is normalised: IPv6 to its compressed form,
 * non-ASCII names through libidn2 to punycode, and hosts ending in a number to dotted IPv4. Other
 * schemes return with only `scheme` set.
 */
#include "config/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace palix::cli {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Expects `is_hex(c)`. OR-ing 0x20 lower-cases a letter, so 'B' becomes 'b' and yields 11.
  return (c | 0x20) - 'a' + 10;
}

// The default port of each special scheme ("file" has none: 0); nullopt for other schemes.
std::optional<uint16_t> special_default_port(std::string_view scheme) {
  // Only these schemes are "special", and `parse_url` sets `special` from whether this returns a
  // value.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return std::nullopt;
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

enum class EncodeSet { Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  // Every byte outside printable ASCII is escaped, so each byte of a UTF-8 sequence becomes its
  // own "%XX". '%' itself is never escaped, so existing escapes survive.
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      // The user-information set is the path set plus these ten characters.
      return set == EncodeSet::Userinfo;
    default:
      return false;
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  // Escapes use upper-case hex, for example a space becomes "%20" and the byte 0xC3 becomes "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete "%" plus two hex digits decodes, so "%41" gives "A" while "%4" and "%zz"
    // stay literal.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hex after
// "0x". Values beyond 32 bits are held at 2^32 (too large for any position).
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // For example, "0x7f" gives 127 and "010" gives 8. "0" alone is decimal, and "0x" alone yields
  // 0. Clamping at 2^32 stops the running value overflowing on long inputs.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 32);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only one trailing empty label is dropped, so "1.2.3.4." has four parts while "a..b" keeps its
  // empty middle part. The result always has at least one part, which `ends_in_number` relies on.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is read as an IPv4 address.
bool ends_in_number(std::string_view host) {
  const std::string_view last = split_dots(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  // A last label like "1a" is not a number, so "host.1a" stays a domain, while "0x1f" and "017"
  // count.
  return digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[...]" in its canonical form: lower-case hex pieces without leading zeros,
// the first longest run of two or more zero pieces written "::", and no
// dotted IPv4 tail.
Result<std::string> parse_ipv6(std::string_view inner) {
  const std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  // A zone index is refused before `inet_pton`, which turns the text into 16 bytes read back as
  // eight big-endian pieces.
  if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return fail("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // Starting `best_length` at 1 means only runs of two or more are compressed, and the strict
  // comparison keeps the first of equal runs. For example, pieces 1,0,0,2,0,0,0,3 print as
  // "[1:0:0:2::3]", and the loopback address prints as "[::1]".
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (i > 0 && out.back() != ':') out += ':';
    char buffer[8];
    // Each piece is at most four hex digits, so eight bytes hold it with its terminator.
    std::snprintf(buffer, sizeof buffer, "%x", pieces[i]);
    out += buffer;
  }
  return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
  // '%' is forbidden after decoding, so a host written "%25" fails. ':' cannot appear here because
  // the port was split off before.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The host of a special URL: an IPv6 address in brackets, else a domain,
// percent-decoded, put in punycode and lower case, which is read as an IPv4
// address when its last label is a number.
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("empty host");
  // A lone "[" fails the size test. Anything in brackets is treated only as IPv6.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = text::lossy_utf8(percent_decode(input));
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (!ascii) {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) return fail("invalid international domain name");
    domain.assign(converted);
    idn2_free(converted);
  }
  domain = text::ascii_lower(domain);
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain) {
    if (is_forbidden_domain_byte(c)) return fail("invalid domain character");
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  const std::string lower = text::ascii_lower(segment);
  // The percent-encoded spellings count as dots in either letter case, so "%2E%2e" is a double
  // dot.
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special URL from the text after the authority: "/" and "\"
// separate segments, "." segments vanish and ".." removes the one before.
std::string parse_path(std::string_view text) {
  std::vector<std::string> segments;
  // The text is empty or starts with "/" or "\", because the authority ended there. An empty text
  // yields one empty segment, giving the path "/".
  size_t start = text.empty() ? 0 : 1;  // the separator that starts the path
  for (;;) {
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const std::string_view segment = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end still leaves a trailing slash. For example, "/a/b/.." gives "/a/"
      // and "/a/./b/../c" gives "/a/c".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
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
  if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  // A scheme must start with a letter and end at a ":", so "localhost:8080" parses with the scheme
  // "localhost" and is not special.
  if (colon >= text.size() || text[colon] != ':') return fail("relative URL without a base");

  Url url;
  url.scheme = text::ascii_lower(std::string_view(text).substr(0, colon));
  const auto default_port = special_default_port(url.scheme);
  url.special = default_port.has_value();
  if (!url.special || url.scheme == "file") return url;

  // Special schemes: any run of "/" or "\" after the colon introduces the
  // authority, which ends at the next "/", "\", "?" or "#".
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = rest.substr(authority_end);

  // User information runs up to the last "@"; its first ":" starts the password.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // The last "@" splits the authority, so in "a@b@host" the user information is "a@b", and its
    // "@" is escaped as "%40".
    const std::string_view userinfo = authority.substr(0, at);
    const size_t split = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, split), EncodeSet::Userinfo);
    if (split != std::string_view::npos) url.password = percent_encode(userinfo.substr(split + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at + 1);
  }

  // The port follows the first ":" outside brackets.
  size_t port_at = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size() && port_at == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address and never start the port.
    if (authority[i] == ':' && !in_brackets) port_at = i;
  }
  // The host is read before the port, so a bad host is reported first.
  auto host = parse_host(authority.substr(0, port_at));
  if (!host) return fail(std::move(host.error()));
  url.host = std::move(*host);
  if (port_at != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_at + 1);
    uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // The check on each digit keeps `value` small, so it cannot wrap.
      if (value > 65535) return fail("invalid port number");
    }
    if (!digits.empty() && value != *default_port) url.port = static_cast<uint16_t>(value);
  }

  // A "?" before any "#" starts the query; a "#" anywhere after starts the fragment.
  const size_t query_or_fragment = std::min(after.find_first_of("?#"), after.size());
  url.path = parse_path(after.substr(0, query_or_fragment));
  url.has_query = query_or_fragment < after.size() && after[query_or_fragment] == '?';
  // "/p#a?b" has a fragment but no query, since the "?" comes after the "#".
  url.has_fragment = after.find('#') != std::string_view::npos;
  return url;
}

}  // namespace palix::cli
