#include "jobs/lower_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <algorithm>

#include "common/text.h"

namespace palix::jobs {

namespace {

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

void append_ascii_lower(std::string_view text, std::string& out) {
  const size_t at = out.size();
  out.resize(at + text.size());
  std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
}

}  // namespace

void append_lower_case(std::string_view text, std::string& out) {
  // ASCII lower-cases letter by letter with nothing around it to consider.
  if (is_ascii(text)) return append_ascii_lower(text, out);
  const size_t at = out.size();
  icu::StringByteSink<std::string> sink(
      &out, static_cast<int32_t>(std::min<size_t>(text.size() + text.size() / 2, INT32_MAX)));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's special rules, the context rule of the
  // final sigma included.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) {
    // ICU fails only when it runs out of memory: keep the text, lower-cased as ASCII.
    out.resize(at);
    append_ascii_lower(text, out);
  }
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (text::is_valid_utf8(text)) {
    append_lower_case(text, out);
  } else {
    append_lower_case(text::lossy_utf8(text), out);
  }
  return out;
}

}  // namespace palix::jobs
