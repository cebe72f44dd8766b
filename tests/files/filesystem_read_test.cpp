/*
 * Tests read_inner, which reads one file for a job either as bytes up to a limit or as a window of
 * lines. It also tests read_many, which runs such reads for a batch of paths or per-file specs.
 * ReadTest gives each test a TempTree and a security policy whose one allowed root is that tree.
 * Its read helper passes a job policy with the chosen profile, standard unless a test asks for
 * developer. Results are checked field by field (content, truncation, the path actually read, the
 * digest and the window's line numbers), or by the exact failure message or block category.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "common/crypto.h"
#include "common/error.h"
#include "files/filesystem.h"
#include "files/filesystem_files.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using protocol::FileRead;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using testing::TempTree;

// A three-byte character, used to put a character boundary right next to a byte limit.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";

class ReadTest : public ::testing::Test {
 protected:
  // dir_ is declared before policy_, so it is built first and its base directory exists by the
  // time make_policy uses it.
  ReadTest() : policy_(make_policy(dir_.base())) {}

  static security::SecurityPolicy make_policy(const std::string& root) {
    std::vector<std::string> roots{root};
    return *security::SecurityPolicy::from_existing_roots(roots);
  }

  std::expected<FileRead, ReadFailure> read(const std::string& path, uint64_t max_bytes, LineOptions lines = {},
                                            SecurityProfile profile = SecurityProfile::standard) {
    protocol::JobSecurityPolicy job;
    job.profile = profile;
    return read_inner(path, max_bytes, lines, policy_, job);
  }

  // Writes `lines` numbered lines "line N\n".
  std::string numbered(std::string_view name, int lines) {
    std::string content;
    for (int i = 1; i <= lines; ++i) content += "line " + std::to_string(i) + "\n";
    return dir_.file(name, content);
  }

  TempTree dir_;
  security::SecurityPolicy policy_;
};

TEST_F(ReadTest, ByteReadsCutAtTheLimitWithoutSplittingCharacters) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t max_bytes;
    std::string expected;
    bool truncated;
  };
  // Seven bytes: "ab", the three bytes of kEuro, then "cd". A limit of 4 ends inside the character
  // and a limit of 5 ends just after it.
  const std::string seven = "ab" + kEuro + "cd";
  // A cut never ends inside a multi-byte character; the content goes back to the last whole
  // character. truncated is set whenever any byte of the file was left out, and a limit of 0 is
  // read as 1. An invalid byte inside the content becomes kReplacement, while one past the limit
  // is simply left out.
  const Case cases[] = {
      {"limit 0 reads as 1", "hello", 0, "h", true},
      {"char straddles limit 4", seven, 4, "ab", true},
      {"limit 5 ends after the char", seven, 5, "ab" + kEuro, true},
      {"exactly the limit", "12345", 5, "12345", false},
      {"one byte over", "123456", 5, "12345", true},
      {"one byte under", "1234", 5, "1234", false},
      {"2-byte char ending at byte 6, limit 5", "abcd\xC3\xA9xyz", 5, "abcd", true},
      {"invalid bytes replaced",
       "a\xFF"
       "b",
       10, "a" + kReplacement + "b", false},
      {"invalid byte cut off", "abc\xFF", 3, "abc", true},
      {"empty file", "", 10, "", false},
  };
  for (const auto& c : cases) {
    auto path = dir_.file("f", c.content);
    auto got = read(path, c.max_bytes);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->content, c.expected) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
    EXPECT_EQ(got->path, path) << c.name;
    // The digest covers the whole file, not just the returned bytes, and byte reads carry no line
    // fields.
    EXPECT_EQ(got->sha256, crypto::sha256_hex(c.content)) << c.name;
    EXPECT_FALSE(got->start_line || got->end_line || got->total_lines) << c.name;
  }
}

TEST_F(ReadTest, ByteLimitIsCappedAtOneMebibyte) {
  // A limit of the largest uint64_t is held to kMaxReadBytes, so a file ten bytes longer comes
  // back at that size, marked truncated.
  std::string content(kMaxReadBytes + 10, 'z');
  auto got = read(dir_.file("big", content), std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.size(), kMaxReadBytes);
  EXPECT_TRUE(got->truncated);
}

TEST_F(ReadTest, LineWindows) {
  struct Case {
    const char* name;
    int file_lines;
    LineOptions lines;
    uint64_t max_bytes;
    std::optional<uint64_t> first, last;
    bool truncated;
  };
  // start_line 0 counts as 1, and max_lines 0 or tail_lines 0 as one line. Without max_lines a
  // window holds 200 lines, and max_lines is capped at 10'000. truncated is set whenever the
  // window leaves out any line of the file. So a start at the last of 5 lines is truncated though
  // it reaches the end, and a start past the end gives no line numbers but is still truncated.
  // tail_lines overrides max_lines.
  const Case cases[] = {
      {"start 0 counts as 1", 5, {.start_line = 0}, 1000, 1, 5, false},
      {"start 1", 5, {.start_line = 1}, 1000, 1, 5, false},
      {"start 2 default window of 200", 500, {.start_line = 2}, 1'000'000, 2, 201, true},
      {"start beyond the end", 5, {.start_line = 9}, 1000, std::nullopt, std::nullopt, true},
      {"start at the last line", 5, {.start_line = 5}, 1000, 5, 5, true},
      {"max_lines 0 gives one line", 5, {.max_lines = 0}, 1000, 1, 1, true},
      {"max_lines capped at 10000", 10'050, {.max_lines = 50'000}, 1'000'000, 1, 10'000, true},
      {"max_lines exactly the file", 5, {.max_lines = 5}, 1000, 1, 5, false},
      {"tail 3 of 10", 10, {.tail_lines = 3}, 1000, 8, 10, true},
      {"tail 20 of 10", 10, {.tail_lines = 20}, 1000, 1, 10, false},
      {"tail 3 of 2", 2, {.tail_lines = 3}, 1000, 1, 2, false},
      {"tail ignores max_lines", 10, {.max_lines = 1, .tail_lines = 3}, 1000, 8, 10, true},
      {"tail 0 gives one line", 10, {.tail_lines = 0}, 1000, 10, 10, true},
      {"window longer than max_bytes", 5, {.start_line = 1}, 10, 1, 5, true},
  };
  for (const auto& c : cases) {
    auto path = numbered("lines", c.file_lines);
    auto got = read(path, c.max_bytes, c.lines);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->start_line, c.first) << c.name;
    EXPECT_EQ(got->end_line, c.last) << c.name;
    EXPECT_EQ(got->total_lines, static_cast<uint64_t>(c.file_lines)) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
    std::string expected;
    if (c.first) {
      for (uint64_t i = *c.first; i <= *c.last; ++i) expected += "line " + std::to_string(i) + "\n";
    }
    if (expected.size() > c.max_bytes) expected.resize(c.max_bytes);
    EXPECT_EQ(got->content, expected) << c.name;
  }
}

TEST_F(ReadTest, LineReadEdgeFiles) {
  // Unlike a start past the end of a non-empty file, an empty file gives no line numbers and is
  // not marked truncated.
  auto empty = read(dir_.file("empty", ""), 100, {.start_line = 1});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->total_lines, 0u);
  EXPECT_FALSE(empty->start_line || empty->end_line || empty->truncated);

  // Multi-byte characters at the byte limit of a line window.
  auto cut = read(dir_.file("euro", kEuro + kEuro + "\n"), 4, {.max_lines = 1});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->content, kEuro);
  EXPECT_TRUE(cut->truncated);

  // The last line has no line feed, yet it is returned as "b" and still counted as a second line.
  auto crlf = read(dir_.file("crlf", "a\r\nb"), 100, {.tail_lines = 1});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->content, "b");
  EXPECT_EQ(crlf->total_lines, 2u);

  // The largest line file, all empty lines: located by scanning, not by collecting 16 Mi slices.
  const uint64_t feeds = 16 * 1024 * 1024;
  auto blank = read(dir_.file("blank", std::string(feeds, '\n')), 100, {.tail_lines = 2});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->content, "\n\n");
  EXPECT_EQ(blank->total_lines, feeds);
  EXPECT_EQ(blank->start_line, feeds - 1);
  EXPECT_EQ(blank->end_line, feeds);

  // Giving both start_line and tail_lines is an error rather than letting one take precedence.
  auto both = read(dir_.file("x", "x"), 100, {.start_line = 1, .tail_lines = 1});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), ReadFailure::message("start_line and tail_lines are mutually exclusive"));

  auto invalid_path = dir_.file("invalid", "ok\n\xFF\n");
  auto lines = read(invalid_path, 100, {.max_lines = 1});
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), ReadFailure::message("line-based reads require UTF-8 text"));
  EXPECT_TRUE(read(invalid_path, 100));
}

TEST_F(ReadTest, DigestAndLineReadSizeBoundaries) {
  struct Case {
    uint64_t size;
    bool hashed;
    bool line_read;
  };
  // Both size limits are inclusive. A file of exactly kMaxHashedFileBytes is hashed and one byte
  // more is not, and line reads accept exactly 16 MiB but refuse one byte more. A line feed every
  // 100 bytes gives the tail read a line to find.
  const Case cases[] = {
      {kMaxHashedFileBytes, true, true},
      {kMaxHashedFileBytes + 1, false, true},
      {16 * 1024 * 1024, false, true},
      {16 * 1024 * 1024 + 1, false, false},
  };
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    for (size_t i = 99; i < content.size(); i += 100) content[i] = '\n';
    auto path = dir_.file("sized", content);
    auto bytes = read(path, 10);
    ASSERT_TRUE(bytes) << c.size;
    // Above the hash limit a byte read leaves the digest out rather than failing.
    EXPECT_EQ(bytes->sha256.has_value(), c.hashed) << c.size;
    if (c.hashed) {
      EXPECT_EQ(bytes->sha256, crypto::sha256_hex(content));
    }
    auto lines = read(path, 10, {.tail_lines = 1});
    EXPECT_EQ(lines.has_value(), c.line_read) << c.size;
    // A line read takes its digest from the bytes it read whole.
    if (lines && c.hashed) {
      EXPECT_EQ(lines->sha256, crypto::sha256_hex(content)) << c.size;
    }
    if (!c.line_read) {
      EXPECT_EQ(lines.error(), ReadFailure::message("line-based reads are limited to 16 MiB source files"));
    }
  }
}

TEST_F(ReadTest, SecretsInContentAreBlockedUnlessDeveloper) {
  const std::string token = testing::sample_token();
  // Lines of 50 bytes in front of the token, which starts on a line of its own.
  auto filler = [](size_t lines) {
    std::string out;
    for (size_t i = 0; i < lines; ++i) out += std::string(49, 'x') + "\n";
    return out;
  };
  struct Case {
    const char* name;
    size_t lines_before;
    uint64_t limit;
    LineOptions lines;
    bool blocked;
  };
  const Case cases[] = {
      {"inside the returned bytes", 1, 1000, {}, true},
      {"straddling the limit", 2, 105, {}, true},
      {"2000 bytes past the limit", 42, 100, {}, true},
      {"5000 bytes past the limit", 102, 100, {}, false},
      {"in the line window", 3, 1000, {.start_line = 4, .max_lines = 1}, true},
      {"outside the line window", 3, 1000, {.max_lines = 1}, false},
  };
  for (const auto& c : cases) {
    auto path = dir_.file("secret.txt", filler(c.lines_before) + token + "\n" + filler(3));
    auto got = read(path, c.limit, c.lines);
    if (c.blocked) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), ReadFailure::blocked(SecurityBlockKind::authentication_secret)) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
    // The developer profile reads every case, blocked or not, without refusal.
    EXPECT_TRUE(read(path, c.limit, c.lines, SecurityProfile::developer)) << c.name;
  }
}

TEST_F(ReadTest, AuthorisationAndFileTypeFailures) {
  auto missing = dir_.path("missing");
  // Authorisation failures come back as messages naming the path. Protected names such as .env are
  // the exception: they are blocks with a category.
  EXPECT_EQ(read(missing, 10).error(), ReadFailure::message("path does not exist or cannot be resolved: " + missing));
  EXPECT_EQ(read("relative/path", 10).error(), ReadFailure::message("path must be absolute: relative/path"));
  EXPECT_EQ(read(dir_.file(".env", "A=1"), 10).error(), ReadFailure::blocked(SecurityBlockKind::protected_path));
  auto sub = dir_.dir("sub");
  EXPECT_EQ(read(sub, 10).error(), ReadFailure::message("not a regular file: " + sub));

  auto fifo = dir_.fifo("pipe");
  // The read runs on its own thread so the assertion can tell a FIFO that is refused from one that
  // blocks the read.
  auto pending = std::async(std::launch::async, [&] { return read(fifo, 10); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a FIFO read blocked";
  EXPECT_EQ(pending.get().error(), ReadFailure::message("not a regular file: " + fifo));
}

TEST_F(ReadTest, AFileSwappedForALinkBetweenJobsIsJudgedByItsTarget) {
  TempTree outside;
  auto secret_outside = outside.file("secret", "outside");
  auto protected_inside = dir_.file("keys/id.pem", "key material");
  auto path = dir_.file("notes.txt", "fine");
  ASSERT_TRUE(read(path, 100));

  // Each later read resolves notes.txt afresh and judges where it now leads. A target outside the
  // root is refused by name, a protected target is blocked, and a plain target is read with its
  // own path reported.
  std::filesystem::remove(path);
  dir_.link("notes.txt", secret_outside);
  EXPECT_EQ(read(path, 100).error(), ReadFailure::message("path is outside every allowed root: " + secret_outside));

  std::filesystem::remove(path);
  dir_.link("notes.txt", protected_inside);
  EXPECT_EQ(read(path, 100).error(), ReadFailure::blocked(SecurityBlockKind::protected_path));

  auto plain = dir_.file("plain.txt", "plain");
  std::filesystem::remove(path);
  dir_.link("notes.txt", plain);
  auto through = read(path, 100);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->path, plain);
  EXPECT_EQ(through->content, "plain");
}

class ReadManyTest : public ReadTest {
 protected:
  // Passes a default job security policy. each is the byte limit for every item that lacks one of
  // its own.
  JobResult many(std::vector<std::string> paths, std::vector<ReadSpec> files, uint64_t each) {
    return read_many(paths, files, each, policy_, protocol::JobSecurityPolicy{});
  }
  // Gives the message of an error result, or a marker string for any other kind, so a comparison
  // with an expected message fails visibly.
  static std::string error_of(const JobResult& r) {
    auto e = r.get_if<JobResult::Error>();
    return e ? e->message : "<not an error>";
  }
};

TEST_F(ReadManyTest, BatchLevelRefusals) {
  auto a = dir_.file("a", "a");
  // A batch refusal is one error for the whole call: paths and files given together, neither
  // given, or more than 32 items. Exactly 32, even of the same path, is accepted.
  EXPECT_EQ(error_of(many({a}, {ReadSpec{.path = a}}, 10)), "read_many accepts either paths or files, not both");
  EXPECT_EQ(error_of(many({}, {}, 10)), "read_many requires at least one file");
  EXPECT_EQ(error_of(many(std::vector<std::string>(33, a), {}, 10)), "read_many accepts at most 32 files per call");
  auto full = many(std::vector<std::string>(32, a), {}, 10);
  ASSERT_TRUE(full.is<JobResult::Files>());
  EXPECT_EQ(full.get_if<JobResult::Files>()->files.size(), 32u);
}

TEST_F(ReadManyTest, ItemsKeepRequestOrderAndFailAlone) {
  auto a = dir_.file("a.txt", "alpha");
  auto env = dir_.file(".env", "A=1");
  auto missing = dir_.path("missing");
  auto link = dir_.link("link-to-a", a);
  // With a common limit of 3, every item is read on its own. A failing item does not stop the
  // rest, and the result keeps the request's order.
  auto result = many({link, missing, env, a}, {}, 3);
  ASSERT_TRUE(result.is<JobResult::Files>());
  const auto& items = result.get_if<JobResult::Files>()->files;
  ASSERT_EQ(items.size(), 4u);

  // The item keeps the path as requested while its read reports the link's target. As the checks
  // below show, each item sets one of read, error or blocked and leaves the others empty.
  EXPECT_EQ(items[0].path, link);
  ASSERT_TRUE(items[0].read);
  EXPECT_EQ(items[0].read->path, a);
  EXPECT_EQ(items[0].read->content, "alp");
  EXPECT_FALSE(items[0].error || items[0].blocked);

  EXPECT_EQ(items[1].error, "path does not exist or cannot be resolved: " + missing);
  EXPECT_FALSE(items[1].read || items[1].blocked);
  EXPECT_EQ(items[2].blocked, SecurityBlockKind::protected_path);
  EXPECT_FALSE(items[2].read || items[2].error);
  EXPECT_EQ(items[3].read->content, "alp");
}

TEST_F(ReadManyTest, AStoppedJobReadsNoFurther) {
  // A batch of large files, as a gateway that goes away mid-job leaves behind:
  // once the job's stop token has fired, nothing more is read.
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(dir_.file("big" + std::to_string(i), std::string(1 << 20, 'x')));
  std::stop_source stop;
  // The stop is requested before any call, so every call below must give up. read_many answers
  // with one error for the whole batch, not one item per file.
  stop.request_stop();
  const protocol::JobSecurityPolicy job;
  EXPECT_EQ(error_of(read_many(paths, {}, 1 << 20, policy_, job, stop.get_token())), "job stopped");
  EXPECT_EQ(read_inner(paths[0], 1 << 20, {}, policy_, job, stop.get_token()).error(),
            ReadFailure::message("job stopped"));
  EXPECT_EQ(read_inner(paths[0], 100, {.tail_lines = 1}, policy_, job, stop.get_token()).error(),
            ReadFailure::message("job stopped"));

  auto file = open_regular(paths[0]);
  ASSERT_TRUE(file);
  // read_prefix and sha256_descriptor take the token too and report the stop as an error.
  EXPECT_EQ(read_prefix(file->fd.get(), 1 << 20, 1 << 20, stop.get_token()).error().message(), "job stopped");
  EXPECT_EQ(sha256_descriptor(file->fd.get(), stop.get_token()).error().message(), "job stopped");
  // Without a stop the same reads succeed.
  EXPECT_EQ(read_prefix(file->fd.get(), 1 << 20, 1 << 20)->size(), size_t{1} << 20);
  EXPECT_TRUE(read_many(paths, {}, 10, policy_, job).is<JobResult::Files>());
}

TEST_F(ReadManyTest, EachSpecUsesItsOwnLimitOrTheCommonOne) {
  auto path = numbered("n", 10);
  std::vector<ReadSpec> specs = {
      {.path = path},
      {.path = path, .max_bytes = 4},
      {.path = path, .max_bytes = 0},
      {.path = path, .lines = {.tail_lines = 1}},
      {.path = path, .max_bytes = std::numeric_limits<uint64_t>::max()},
  };
  auto result = many({}, specs, 6);
  const auto& items = result.get_if<JobResult::Files>()->files;
  ASSERT_EQ(items.size(), specs.size());
  EXPECT_EQ(items[0].read->content, "line 1");
  EXPECT_EQ(items[1].read->content, "line");
  EXPECT_EQ(items[2].read->content, "l");
  EXPECT_EQ(items[3].read->content, "line 1");
  EXPECT_EQ(items[3].read->start_line, 10u);
  EXPECT_FALSE(items[4].read->truncated);

  // A secret in one item is reported as that item's block category, not as a failure of the batch.
  auto secret = dir_.file("token.txt", testing::sample_token());
  auto blocked = many({secret}, {}, 100);
  EXPECT_EQ(blocked.get_if<JobResult::Files>()->files[0].blocked, SecurityBlockKind::authentication_secret);
}

}  // namespace
}  // namespace palix::files
