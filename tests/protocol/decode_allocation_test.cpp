// Decoding a large job allocates in proportion to the frame: a 1 MiB content
// is copied once out of the frame (no growth copies, no second copy into the
// request record).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/messages.h"

namespace {
// Counting is switched on only around the deserialize call, so allocations by gtest and by the
// test's own setup are not measured.
std::atomic<bool> counting{false};
std::atomic<size_t> allocated{0};
}  // namespace

// Replaces the global operator new for the whole test binary; each request is added to the total
// while counting is on, and a zero-size request asks malloc for one byte so it still gets a
// distinct block.
void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both deletes pair with the malloc-based new above, so every block is released with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace palix::protocol {
namespace {

// Returns the bytes allocated by deserialization alone, after checking that the frame decoded to a
// write_file job whose content is at least 1 MiB.
size_t bytes_allocated_decoding(const std::string& frame) {
  allocated = 0;
  counting = true;
  auto message = GatewayToAgent::deserialize(frame);
  counting = false;
  EXPECT_TRUE(message) << message.error().message();
  if (message) {
    const auto* write = message->get_if<JobEnvelope>()->request.get_if<JobRequest::WriteFile>();
    EXPECT_NE(write, nullptr);
    if (write) {
      EXPECT_GE(write->content.size(), size_t{1} << 20);
    }
  }
  return allocated.load();
}

TEST(DecodeAllocation, LargeContentIsCopiedOnce) {
  std::string plain(1 << 20, 'x');
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "a line of text with a \"quote\" and a tab\t\n";
  for (const std::string* content : {&plain, &lines}) {
    std::string escaped;
    append_json_string(escaped, *content);
    // Both member orders are tried: with the payload first, the decoder reaches it before it has
    // seen the message type.
    for (bool payload_first : {false, true}) {
      std::string payload = R"({"job_id":"j","request":{"kind":"write_file","path":"/w/a","content":)" + escaped +
                            R"(,"mode":"rewrite"}})";
      std::string frame = payload_first ? R"({"payload":)" + payload + R"(,"type":"job"})"
                                        : R"({"type":"job","payload":)" + payload + "}";
      size_t bytes = bytes_allocated_decoding(frame);
      // The bound allows one copy of the frame plus an eighth for everything else, so a growth
      // copy or a second copy of the 1 MiB content would exceed it.
      EXPECT_LT(bytes, frame.size() + frame.size() / 8) << "payload first: " << payload_first;
    }
  }
}

}  // namespace
}  // namespace palix::protocol
