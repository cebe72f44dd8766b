#include "gateway/gateway_url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text.h"

namespace palix::gateway {
namespace {

Error invalid(std::string_view url, std::string_view why) {
  return Error(std::string("invalid gateway address ") + text::debug_quote(url) + ": " + std::string(why));
}

// A bracketed host counts only if it parses as IPv6, an unbracketed one only as dotted IPv4; buf
// just receives the parsed address, which is not used.
bool is_ip_literal(const std::string& host, bool bracketed) {
  unsigned char buf[16];
  if (bracketed) return inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

Result<GatewayUrl> parse_gateway_url(std::string_view url) {
  GatewayUrl out;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail(invalid(url, "missing scheme"));
  const std::string scheme = text::ascii_lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return fail(invalid(url, "scheme must be ws or wss"));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) return fail(invalid(url, "user information is not allowed"));
  for (char c : authority) {
    // Rejects control bytes, space and DEL anywhere in the host or port.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(invalid(url, "invalid character in host"));
  }

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(invalid(url, "unterminated IPv6 address"));
    host = authority.substr(1, close - 1);
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(invalid(url, "unexpected text after IPv6 address"));
      port_text = after.substr(1);
      if (port_text.empty()) return fail(invalid(url, "empty port"));
    }
  } else {
    // rfind takes the last colon, so "h:1:2" gives host "h:1", which the check below rejects.
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail(invalid(url, "empty port"));
    }
  }
  if (host.empty()) return fail(invalid(url, "empty host"));
  if (!bracketed && host.find(':') != std::string_view::npos) return fail(invalid(url, "invalid host"));

  uint32_t port = out.tls ? 443 : 80;
  if (!port_text.empty()) {
    // At most five digits keeps stoul in range; "99999" passes here and is caught by the bound
    // below.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(invalid(url, "port must be a number from 0 to 65535"));
    }
    port = static_cast<uint32_t>(std::stoul(std::string(port_text)));
    if (port > 65535) return fail(invalid(url, "port must be a number from 0 to 65535"));
  }

  out.host = std::string(host);
  out.port = static_cast<uint16_t>(port);
  out.host_is_ip = is_ip_literal(out.host, bracketed);
  if (bracketed && !out.host_is_ip) return fail(invalid(url, "invalid IPv6 address"));
  out.target = target.empty() ? std::string("/") : std::string(target);
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  out.host_header = bracketed ? "[" + out.host + "]" : out.host;
  if (port != (out.tls ? 443u : 80u)) out.host_header += ":" + std::to_string(port);
  return out;
}

}  // namespace palix::gateway
