// The decoder of gateway messages, as the agent runs it on every text frame:
// the transport has already failed a frame that is not valid UTF-8, so the
// decoder takes the frame's strings as valid UTF-8. Every input is decoded so
// from a heap block of exactly its size (AddressSanitizer sees a read past
// its end); one that is valid UTF-8 is also decoded with the UTF-8 check, and
// both must give the same message or the same error text.
//
// An input that holds "~" is decoded a second time with its first "~"
// stretched to a run of 70,000 "x": a string with escapes that has not ended
// 64 KiB on is decoded another way, which short inputs never reach.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "protocol/messages.h"

namespace {

using palix::protocol::GatewayToAgent;
using palix::protocol::Utf8;

constexpr size_t kStretch = 70000;

std::string describe(const palix::Result<GatewayToAgent>& message) {
  if (!message) return "error: " + message.error().message();
  return "ok " + std::string(message->type_name());
}

void decode(std::string_view bytes) {
  const auto copy = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  const std::string_view frame(copy.get(), bytes.size());

  const auto trusted = GatewayToAgent::deserialize(frame, Utf8::known_valid);
  if (!palix::text::is_valid_utf8(frame)) return;
  const auto checked = GatewayToAgent::deserialize(frame, Utf8::check);
  const bool same = trusted.has_value() == checked.has_value() &&
                    (trusted ? *trusted == *checked : trusted.error().message() == checked.error().message());
  if (!same) {
    std::fprintf(stderr, "the two UTF-8 modes disagree:\n  taken as valid: %s\n  checked:        %s\n",
                 describe(trusted).c_str(), describe(checked).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decode(input);
  if (const size_t at = input.find('~'); at != std::string_view::npos) {
    std::string stretched(input.substr(0, at));
    stretched.append(kStretch, 'x');
    stretched.append(input.substr(at + 1));
    decode(stretched);
  }
  return 0;
}
