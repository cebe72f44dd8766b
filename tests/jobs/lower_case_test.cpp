#include "jobs/lower_case.h"

#include <gtest/gtest.h>

#include <string>

namespace palix::jobs {
namespace {

TEST(LowerCase, FullUnicodeLowerCasing) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Annual-REPORT.pdf", "annual-report.pdf"},
      {"\xC3\x84RGER \xC3\x9C"
       "BER",
       "\xC3\xA4rger \xC3\xBC"
       "ber"},  // ÄRGER ÜBER
      // "İ" becomes "i" and a combining dot above: one character becomes two.
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      // A capital sigma by its place: alone "σ", ending a word "ς".
      {"\xCE\xA3", "\xCF\x83"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},      // ΟΔΟΣ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 x"},  // a word ends
      {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF"},                      // ΟΣΟ: mid-word
      {"\xCE\x9F\xCE\xA3\n\xCE\x9F", "\xCE\xBF\xCF\x82\n\xCE\xBF"},                  // a line end ends it
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                                  // ẞ -> ß
      {"\xC8\xBA", "\xE2\xB1\xA5"},                                                  // Ⱥ grows a byte
      {"x\xFFY", "x\xEF\xBF\xBDy"},  // invalid UTF-8 is decoded lossily first
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lowered) << ::testing::PrintToString(c.text);

  std::string out = "kept:";
  append_lower_case("MiXeD \xC4\xB0", out);
  EXPECT_EQ(out, "kept:mixed i\xCC\x87");
}

}  // namespace
}  // namespace palix::jobs
