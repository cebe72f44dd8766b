#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/crypto.h"
#include "common/error.h"
#include "files/filesystem.h"
#include "files/mutations.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "step_hook_fixture.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using ::palix::testing::TempTree;
using protocol::FilePatchSpec;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using protocol::TextPatchEdit;
using testing::ScopedStepPlan;
using testing::StepPlan;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".corvane-") != std::string::npos) names.push_back(e.path().string());
  }
  return names;
}

template <class T>
std::string error_of(const Mutation<T>& r) {
  if (r) return "(succeeded)";
  auto* t = r.error().text();
  return t ? *t : std::string("(blocked)");
}

class PatchTest : public ::testing::Test {
 protected:
  PatchTest() {
    std::vector<std::string> roots{dir_.base()};
    policy_ = std::make_unique<security::SecurityPolicy>(*security::SecurityPolicy::from_existing_roots(roots));
  }

  Mutation<protocol::FilePatchResult> patch(const std::string& path, std::vector<TextPatchEdit> edits,
                                            std::optional<std::string> digest = std::nullopt) {
    std::string expected = digest ? *digest : crypto::sha256_hex(slurp(path));
    return patch_inner(path, expected, edits, *policy_, job_);
  }
  Mutation<std::vector<protocol::FilePatchResult>> batch(const std::vector<FilePatchSpec>& files) {
    return patch_many_inner(files, *policy_, job_);
  }
  FilePatchSpec spec(const std::string& path, std::vector<TextPatchEdit> edits) {
    return {.path = path, .expected_sha256 = crypto::sha256_hex(slurp(path)), .edits = std::move(edits)};
  }

  TempTree dir_;
  std::unique_ptr<security::SecurityPolicy> policy_;
  protocol::JobSecurityPolicy job_;
};

TEST(ApplyEdits, CountsNonOverlappingOccurrencesAndReplacesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<TextPatchEdit> edits;
    std::string result;  // or the error when `error` is set
    uint64_t replacements = 0;
    bool error = false;
  };
  const Case cases[] = {
      {"overlap counts once", "aaa", {{"aa", "b", 1}}, "ba", 1},
      {"overlap expected twice",
       "aaa",
       {{"aa", "b", 2}},
       "patch precondition failed: expected 2 occurrence(s), found 1",
       0,
       true},
      {"new contains old", "x", {{"x", "xx", 1}, {"x", "y", 2}}, "yy", 3},
      {"old equals new", "same", {{"same", "same", 1}}, "same", 1},
      {"empty old", "a", {{"", "b", 1}}, "patch old text must not be empty", 0, true},
      {"zero occurrences", "a", {{"a", "b", 0}}, "expected_occurrences must be at least 1", 0, true},
      {"missing", "abc", {{"z", "y", 1}}, "patch precondition failed: expected 1 occurrence(s), found 0", 0, true},
      {"sum of counts", "a-a-a b", {{"a", "c", 3}, {"b", "d", 1}}, "c-c-c d", 4},
      {"later edit fails after earlier applied",
       "ab",
       {{"a", "b", 1}, {"b", "c", 1}},
       "patch precondition failed: expected 1 occurrence(s), found 2",
       0,
       true},
  };
  for (const auto& c : cases) {
    auto got = apply_edits(c.text, c.edits, nullptr);
    if (c.error) {
      EXPECT_EQ(error_of(got), c.result) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      EXPECT_EQ(got->text, c.result) << c.name;
      EXPECT_EQ(got->replacements, c.replacements) << c.name;
    }
  }
  const std::string target = "/r/f";
  EXPECT_EQ(error_of(apply_edits("aaa", std::vector<TextPatchEdit>{{"aa", "b", 2}}, &target)),
            "patch precondition failed for /r/f: expected 2 occurrence(s), found 1");
}

// The search picks the needle's rarest byte and falls back to a plain search
// when candidates are mostly false: counts agree with a naive scan either way.
TEST(ApplyEdits, CountsAgreeWithANaiveScan) {
  auto naive = [](const std::string& text, const std::string& needle) {
    uint64_t count = 0;
    for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++count;
    return count;
  };
  std::string prose;
  for (int i = 0; i < 2000; ++i) prose += "the other theme thereof; ";
  std::string runs(100000, 'a');
  runs += "ab";
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += static_cast<char>('a' + (i * 7919) % 3);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {prose, {"the", "he", "e", "theme", "; the", "thereof; the other"}},
      {runs, {"aa", "aab", "ab", "b", "aaaaaaaaaaaaaaaaaaaab"}},
      {mixed, {"acb", "cba", "bac", "ba", "cbacba"}},
  };
  for (const auto& [text, needles] : cases) {
    for (const auto& needle : needles) {
      const uint64_t expected = naive(text, needle);
      ASSERT_GT(expected, 0u) << needle;
      std::vector<TextPatchEdit> edits{{needle, std::string(needle.size(), '#'), expected}};
      EXPECT_TRUE(apply_edits(text, edits, nullptr)) << needle;
      edits[0].expected_occurrences = expected + 1;
      EXPECT_EQ(error_of(apply_edits(text, edits, nullptr)), "patch precondition failed: expected " +
                                                                 std::to_string(expected + 1) +
                                                                 " occurrence(s), found " + std::to_string(expected))
          << needle;
    }
  }
}

// Edits applied one after another by find and replace on a string: what
// apply_edits must agree with, error included.
struct Reference {
  std::string text;
  uint64_t replacements = 0;
  std::optional<std::pair<uint64_t, uint64_t>> failed;  // expected, found
};
Reference apply_by_find(std::string text, const std::vector<TextPatchEdit>& edits) {
  Reference out;
  for (const auto& edit : edits) {
    std::vector<size_t> at;
    for (size_t pos = 0; (pos = text.find(edit.old_text, pos)) != std::string::npos; pos += edit.old_text.size()) {
      at.push_back(pos);
    }
    if (at.size() != edit.expected_occurrences) {
      out.failed = {edit.expected_occurrences, at.size()};
      return out;
    }
    for (auto it = at.rbegin(); it != at.rend(); ++it) text.replace(*it, edit.old_text.size(), edit.new_text);
    out.replacements += edit.expected_occurrences;
  }
  out.text = std::move(text);
  return out;
}

void expect_same_as_reference(const std::string& text, const std::vector<TextPatchEdit>& edits,
                              const std::string& trace) {
  const Reference want = apply_by_find(text, edits);
  auto got = apply_edits(text, edits, nullptr);
  if (want.failed) {
    EXPECT_EQ(error_of(got), "patch precondition failed: expected " + std::to_string(want.failed->first) +
                                 " occurrence(s), found " + std::to_string(want.failed->second))
        << trace;
  } else {
    ASSERT_TRUE(got) << trace << ": " << error_of(got);
    EXPECT_EQ(got->text, want.text) << trace;
    EXPECT_EQ(got->replacements, want.replacements) << trace;
  }
}

// Later edits see what earlier edits put in, also across the seams between
// inserted and original text, and matches that overlap are counted leftmost
// first: random edits over a three-letter alphabet, where such cases abound,
// agree with plain find and replace.
TEST(ApplyEdits, RandomEditSequencesAgreeWithFindAndReplace) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint64_t bound) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state % bound;
  };
  auto word = [&](size_t min, size_t max) {
    std::string w(min + next(max - min + 1), ' ');
    for (char& c : w) c = static_cast<char>('a' + next(3));
    return w;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string text = word(0, round % 10 == 0 ? 2000 : 60);
    std::vector<TextPatchEdit> edits;
    std::string current = text;
    const size_t count = 1 + next(8);
    for (size_t i = 0; i < count; ++i) {
      TextPatchEdit edit{word(1, 4), word(0, 5), 1};
      auto occurrences = [&] {
        uint64_t found = 0;
        for (size_t pos = 0; (pos = current.find(edit.old_text, pos)) != std::string::npos;
             pos += edit.old_text.size()) {
          ++found;
        }
        return found;
      };
      // Mostly a text that is there with its right count, so that the
      // sequence goes on; now and then a count off by one.
      if (occurrences() == 0 && !current.empty()) edit.old_text = current.substr(next(current.size()), 1 + next(2));
      const uint64_t found = occurrences();
      edit.expected_occurrences = next(20) == 0 ? found + 1 : std::max<uint64_t>(found, 1);
      auto step = apply_by_find(current, {edit});
      edits.push_back(edit);
      if (step.failed) break;
      current = step.text;
    }
    expect_same_as_reference(text, edits, "round " + std::to_string(round));
  }
}

// The bounds of the piece list: a first edit leaving more pieces than it
// keeps, and a text whose candidates are too many for the first pass, both
// end the plain way with the same result.
TEST(ApplyEdits, FallbacksAgreeWithFindAndReplace) {
  std::string spaced;
  for (int i = 0; i < 100000; ++i) spaced += "ab";
  expect_same_as_reference(spaced, {{"a", "xy", 100000}, {"yb", "z", 100000}, {"zx", "-", 99999}}, "many pieces");
  const std::string same(300000, 'a');
  expect_same_as_reference(same, {{"a", "b", 300000}, {"bb", "c", 150000}}, "one piece per byte");
  const std::vector<TextPatchEdit> anchored_alike = {
      {"aaaaa", "b", 60000}, {"aaaa", "x", 1}, {"aaa", "x", 1}, {"aa", "x", 1}, {"a", "x", 1}};
  expect_same_as_reference(same, anchored_alike, "many candidates");
}

// A one-byte `old` replaced millions of times by a long `new` would need
// gigabytes: the size is known before anything is built, and refused.
TEST(ApplyEdits, ResultSizeIsCapped) {
  const std::string text(kMaxPatchSourceBytes, 'a');
  const std::string kib(1024, 'b');
  std::vector<TextPatchEdit> edits{{"a", kib, kMaxPatchSourceBytes}};
  EXPECT_EQ(error_of(apply_edits(text, edits, nullptr)), "patch result exceeds 16777216 byte limit");
  const std::string target = "/r/f";
  EXPECT_EQ(error_of(apply_edits(text, edits, &target)), "patch result exceeds 16777216 byte limit: /r/f");
  // Exactly at the cap is fine.
  std::vector<TextPatchEdit> four{{"a", "bbbb", kMaxPatchSourceBytes}};
  auto at_cap = apply_edits(text, four, nullptr);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->text.size(), kMaxPatchResultBytes);
}

TEST_F(PatchTest, SingleFile) {
  const std::string file = dir_.file("f.txt", "alpha beta alpha\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string link = dir_.link("link", file);
  const std::string before = crypto::sha256_hex(slurp(file));
  std::string upper = before;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto r = patch(link, {{"alpha", "gamma", 2}}, " " + upper + "\n");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(slurp(file), "gamma beta gamma\n");
  EXPECT_EQ(r->before_sha256, before);
  EXPECT_EQ(r->after_sha256, crypto::sha256_hex("gamma beta gamma\n"));
  EXPECT_EQ(r->replacements, 2u);
  EXPECT_EQ(r->metadata.path, file);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, SingleFileRefusals) {
  const std::string file = dir_.file("f.txt", "text");
  const std::string digest = crypto::sha256_hex("text");
  dir_.file("latin1.txt", "caf\xE9");
  dir_.dir("sub");
  std::vector<TextPatchEdit> many(kMaxPatchEdits + 1, TextPatchEdit{"t", "t", 2});
  struct Case {
    const char* name;
    std::string path;
    std::vector<TextPatchEdit> edits;
    std::optional<std::string> digest;
    std::string error;
  };
  const Case cases[] = {
      {"no edits", "/nowhere", {}, std::nullopt, "patch requires at least one edit"},
      {"too many edits", "/nowhere", many, std::nullopt, "patch accepts at most 128 edits per file"},
      {"digest mismatch",
       file,
       {{"t", "T", 2}},
       std::string(64, 'f'),
       "file changed since it was read: expected sha256 " + std::string(64, 'f') + ", found " + digest},
      {"not UTF-8", dir_.path("latin1.txt"), {{"caf", "x", 1}}, std::nullopt, "patch requires UTF-8 text"},
      {"directory", dir_.path("sub"), {{"a", "b", 1}}, std::string(64, '0'), "not a regular file: " + dir_.path("sub")},
      {"missing",
       dir_.path("none"),
       {{"a", "b", 1}},
       std::string(64, '0'),
       "path does not exist or cannot be resolved: " + dir_.path("none")},
  };
  for (const auto& c : cases) {
    std::string expected = c.digest ? *c.digest : (std::filesystem::exists(c.path) ? "" : std::string(64, '0'));
    auto got = patch_inner(c.path, c.digest ? *c.digest : crypto::sha256_hex(slurp(c.path)), c.edits, *policy_, job_);
    EXPECT_EQ(error_of(got), c.error) << c.name;
  }
  EXPECT_EQ(slurp(file), "text");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, SourceSizeLimitIsInclusive) {
  const std::string exact = dir_.file("exact.txt", "x" + std::string(kMaxPatchSourceBytes - 1, 'a'));
  auto ok = patch(exact, {{"x", "y", 1}});
  ASSERT_TRUE(ok) << error_of(ok);
  const std::string over = dir_.file("over.txt", "x" + std::string(kMaxPatchSourceBytes, 'a'));
  EXPECT_EQ(error_of(patch(over, {{"x", "y", 1}})), "patch source exceeds 4 MiB limit");
  auto batch_over = batch({spec(over, {{"x", "y", 1}})});
  EXPECT_EQ(error_of(batch_over), "patch source exceeds 4 MiB limit: " + over);
}

TEST_F(PatchTest, SecretsInTheResultAreBlockedUnlessDeveloper) {
  const std::string file = dir_.file("f.txt", "token = PLACEHOLDER\n");
  auto blocked = patch(file, {{"PLACEHOLDER", ::palix::testing::sample_token(), 1}});
  ASSERT_FALSE(blocked);
  ASSERT_TRUE(blocked.error().block());
  EXPECT_EQ(*blocked.error().block(), SecurityBlockKind::authentication_secret);
  EXPECT_EQ(slurp(file), "token = PLACEHOLDER\n");
  job_.profile = SecurityProfile::developer;
  EXPECT_TRUE(patch(file, {{"PLACEHOLDER", ::palix::testing::sample_token(), 1}}));
}

TEST_F(PatchTest, ChangeAfterPreparationLeavesTheOriginal) {
  const std::string file = dir_.file("f.txt", "one");
  StepPlan plan;
  plan.observe = [&](std::string_view step) {
    if (step == "temp_synced") dir_.file("f.txt", "two");
  };
  ScopedStepPlan guard(plan);
  EXPECT_EQ(error_of(patch(file, {{"o", "0", 1}})),
            "file changed while the patch was being prepared; original left untouched");
  EXPECT_EQ(slurp(file), "two");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, BatchRefusalsChangeNothing) {
  const std::string a = dir_.file("a.txt", "aaa");
  const std::string b = dir_.file("b.txt", "bbb");
  const std::string link = dir_.link("link-to-a", a);
  std::vector<FilePatchSpec> too_many(kMaxPatchFiles + 1, FilePatchSpec{"/nowhere", "", {{"a", "b", 1}}});
  FilePatchSpec wrong_digest = spec(b, {{"b", "c", 3}});
  wrong_digest.expected_sha256 = std::string(64, '0');
  struct Case {
    const char* name;
    std::vector<FilePatchSpec> files;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "patch_many requires at least one file"},
      {"33 files", too_many, "patch_many accepts at most 32 files"},
      {"no edits", {spec(a, {}), spec(b, {})}, "patch requires at least one edit: " + a},
      {"same file twice",
       {spec(a, {{"a", "b", 3}}), spec(link, {{"a", "c", 3}})},
       "patch_many contains the same file more than once: " + a},
      {"second digest", {spec(a, {{"a", "b", 3}}), wrong_digest}, "file changed since it was read: " + b},
      {"second count",
       {spec(a, {{"a", "b", 3}}), spec(b, {{"b", "c", 1}})},
       "patch precondition failed for " + b + ": expected 1 occurrence(s), found 3"},
  };
  for (const auto& c : cases) {
    StepPlan plan;
    ScopedStepPlan guard(plan);
    EXPECT_EQ(error_of(batch(c.files)), c.error) << c.name;
    EXPECT_TRUE(plan.seen.empty()) << c.name << ": a temporary file was written";
  }
  EXPECT_EQ(slurp(a), "aaa");
  EXPECT_EQ(slurp(b), "bbb");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, BatchSucceedsWithoutLeftovers) {
  const std::string a = dir_.file("a.txt", "one two");
  const std::string b = dir_.file("d/b.txt", "three");
  auto r = batch({spec(a, {{"one", "1", 1}, {"two", "2", 1}}), spec(b, {{"three", "3", 1}})});
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(slurp(a), "1 2");
  EXPECT_EQ(slurp(b), "3");
  EXPECT_EQ((*r)[0].replacements, 2u);
  EXPECT_EQ((*r)[0].after_sha256, crypto::sha256_hex("1 2"));
  EXPECT_EQ((*r)[1].before_sha256, crypto::sha256_hex("three"));
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, BatchDetectsAChangeBeforeTheExchange) {
  const std::string a = dir_.file("a.txt", "aaa");
  const std::string b = dir_.file("b.txt", "bbb");
  StepPlan plan;
  plan.observe = [&](std::string_view step) {
    if (step == "temp_synced" && plan.seen.size() == 6) dir_.file("a.txt", "changed");
  };
  ScopedStepPlan guard(plan);
  EXPECT_EQ(error_of(batch({spec(a, {{"a", "x", 3}}), spec(b, {{"b", "y", 3}})})),
            "file changed while batch patch was being prepared: " + a);
  EXPECT_EQ(slurp(a), "changed");
  EXPECT_EQ(slurp(b), "bbb");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// Every step of a three-file batch fails in turn; each time every file holds
// its old bytes (or, when only a backup's removal failed, its new bytes), and
// nothing of the job is left beside them. Also where the file system refuses
// hard links, and the old files are renamed aside instead.
TEST_F(PatchTest, BatchRollsBackAtEveryStep) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", std::string("first\0file\n", 11)}, {"sub/b.txt", "second file\n"}, {"c.txt", "third\r\nfile"}};
  for (bool refuse_links : {false, true}) {
    SCOPED_TRACE(refuse_links ? "hard links refused" : "hard links");
    // The steps of one successful run, in order.
    std::vector<std::string> sequence;
    {
      for (const auto& [name, content] : files) dir_.file(name, content);
      std::vector<FilePatchSpec> specs;
      for (const auto& [name, content] : files) specs.push_back(spec(dir_.path(name), {{"file", "FILE", 1}}));
      StepPlan plan{.refuse_links = refuse_links};
      ScopedStepPlan guard(plan);
      ASSERT_TRUE(batch(specs));
      sequence = plan.seen;
    }
    ASSERT_EQ(sequence.size(), refuse_links ? 27u : 24u);
    std::map<std::string, int> occurrence;
    for (const auto& step : sequence) {
      const int nth = ++occurrence[step];
      if (step == "replaced") continue;  // observed only, after the rename
      SCOPED_TRACE(step + " #" + std::to_string(nth));
      for (const auto& [name, content] : files) dir_.file(name, content);
      std::vector<FilePatchSpec> specs;
      for (const auto& [name, content] : files) specs.push_back(spec(dir_.path(name), {{"file", "FILE", 1}}));
      StepPlan plan{.fail_step = step, .fail_at = nth, .refuse_links = refuse_links};
      Mutation<std::vector<protocol::FilePatchResult>> result;
      {
        ScopedStepPlan guard(plan);
        result = batch(specs);
      }
      if (step == "backup_removed") {
        ASSERT_TRUE(result) << error_of(result);
        EXPECT_EQ(leftovers(dir_.base()).size(), 1u);  // the backup whose removal failed
        for (const auto& path : leftovers(dir_.base())) std::filesystem::remove(path);
        continue;
      }
      EXPECT_EQ(error_of(result), os_error_text(EIO));
      for (const auto& [name, content] : files) EXPECT_EQ(slurp(dir_.path(name)), content) << name;
      EXPECT_TRUE(leftovers(dir_.base()).empty());
    }
  }
}

// While a patch runs, its temporary file and a batch's backups hold the
// files' bytes under names of their own: a job that is not under the
// developer profile can neither read nor list them, so the bytes of a
// protected file left there by a crash stay protected.
TEST_F(PatchTest, ScratchFilesAreProtectedWhileTheyExist) {
  const std::string a = dir_.file("a.txt", "aaa");
  const std::string b = dir_.file("b.txt", "bbb");
  protocol::JobSecurityPolicy reader;  // standard
  std::vector<std::string> seen;
  StepPlan plan;
  plan.observe = [&](std::string_view step) {
    if (step != "temp_synced" && step != "collected") return;
    for (const auto& path : leftovers(dir_.base())) {
      seen.push_back(std::string(step) + " " + path.substr(path.rfind('/') + 1, 9));
      auto read = read_inner(path, 100, {}, *policy_, reader);
      EXPECT_TRUE(!read && read.error().block()) << path;
      auto listed = list(dir_.base(), 100, 1, *policy_, reader);
      ASSERT_TRUE(listed.get_if<protocol::JobResult::Directory>());
      for (const auto& e : listed.get_if<protocol::JobResult::Directory>()->listing.entries) {
        EXPECT_EQ(e.name.find(".corvane-"), std::string::npos) << e.name;
      }
    }
  };
  {
    ScopedStepPlan guard(plan);
    ASSERT_TRUE(patch(a, {{"a", "x", 3}}));
    ASSERT_TRUE(batch({spec(a, {{"x", "y", 3}}), spec(b, {{"b", "y", 3}})}));
  }
  // The single patch's temporary file; the batch's two temporary files (the
  // first seen again when the second is written); its two backups, seen once
  // for each file's result.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "temp_synced .a.txt.co"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "temp_synced .b.txt.co"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "collected .corvane-"), 4);
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// The backup is a hard link, so the target's path stays occupied while the
// new file is renamed over it; where hard links are refused (EPERM, EMLINK,
// EOPNOTSUPP) the old file is renamed aside first and the path is briefly
// empty. Any other link failure ends the batch with everything put back.
TEST_F(PatchTest, BackupsAreHardLinksWithARenameFallback) {
  for (int link_error : {0, EPERM, EMLINK, EOPNOTSUPP}) {
    SCOPED_TRACE(link_error);
    const std::string a = dir_.file("a.txt", "aaa");
    const std::string b = dir_.file("b.txt", "bbb");
    std::vector<bool> present_at_rename;
    StepPlan plan{.fail_step = link_error ? "backup_linked" : "", .fail_at = 1, .fail_errno = link_error};
    plan.observe = [&](std::string_view step) {
      // From the second file on the first link fails no more: make every one fail.
      if (step == "backup_linked" && link_error) plan.fail_at = 1;
      if (step == "renamed") {
        const std::string& target = present_at_rename.empty() ? a : b;
        present_at_rename.push_back(std::filesystem::exists(target));
      }
    };
    {
      ScopedStepPlan guard(plan);
      auto r = batch({spec(a, {{"a", "x", 3}}), spec(b, {{"b", "y", 3}})});
      ASSERT_TRUE(r) << error_of(r);
    }
    EXPECT_EQ(present_at_rename, std::vector<bool>(2, link_error == 0));
    EXPECT_EQ(slurp(a), "xxx");
    EXPECT_EQ(slurp(b), "yyy");
    EXPECT_TRUE(leftovers(dir_.base()).empty());
  }
  const std::string a = dir_.file("a.txt", "aaa");
  const std::string b = dir_.file("b.txt", "bbb");
  StepPlan plan{.fail_step = "backup_linked", .fail_at = 2, .fail_errno = EACCES};
  {
    ScopedStepPlan guard(plan);
    EXPECT_EQ(error_of(batch({spec(a, {{"a", "x", 3}}), spec(b, {{"b", "y", 3}})})), os_error_text(EACCES));
  }
  EXPECT_EQ(slurp(a), "aaa");
  EXPECT_EQ(slurp(b), "bbb");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

// The patched texts of a batch together are capped: a batch over the cap is
// refused whole, naming the limit, before any file is touched.
TEST_F(PatchTest, BatchResultSizeIsCapped) {
  std::vector<FilePatchSpec> specs;
  // Four results of exactly the per-file cap fill the batch cap; one byte more is over.
  for (int i = 0; i < 4; ++i) {
    const std::string file = dir_.file("big" + std::to_string(i), std::string(kMaxPatchSourceBytes, 'a'));
    specs.push_back(spec(file, {{"a", "bbbb", kMaxPatchSourceBytes}}));
  }
  ASSERT_EQ(4 * kMaxPatchResultBytes, kMaxBatchResultBytes);
  const std::string small = dir_.file("small", "x");
  specs.push_back(spec(small, {{"x", "y", 1}}));
  StepPlan plan;
  {
    ScopedStepPlan guard(plan);
    EXPECT_EQ(error_of(batch(specs)), "patch_many results exceed 67108864 byte limit");
  }
  EXPECT_TRUE(plan.seen.empty()) << "a temporary file was written";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slurp(dir_.path("big" + std::to_string(i))).size(), kMaxPatchSourceBytes);
  EXPECT_EQ(slurp(small), "x");
  EXPECT_TRUE(leftovers(dir_.base()).empty());
}

TEST_F(PatchTest, IncompleteRollbackIsReported) {
  const std::string a = dir_.file("a.txt", "aaa");
  const std::string b = dir_.file("b.txt", "bbb");
  StepPlan plan{.fail_step = "renamed", .fail_at = 2};
  plan.observe = [&](std::string_view step) {
    if (step == "restored") plan.fail_step = "restored", plan.fail_at = 1;
  };
  ScopedStepPlan guard(plan);
  EXPECT_EQ(error_of(batch({spec(a, {{"a", "x", 3}}), spec(b, {{"b", "y", 3}})})),
            os_error_text(EIO) + "; batch patch rollback was incomplete");
  EXPECT_EQ(slurp(b), "bbb");
  // The first file keeps its new content, and its old bytes stay in the backup.
  EXPECT_EQ(slurp(a), "xxx");
  ASSERT_EQ(leftovers(dir_.base()).size(), 1u);
  EXPECT_EQ(slurp(leftovers(dir_.base())[0]), "aaa");
}

}  // namespace
}  // namespace palix::files
