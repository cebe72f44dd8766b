#pragma once
// Full Unicode lower-casing (ICU, root locale) for the queries that match
// names and text with letter case ignored: the path search, the search
// sessions' literal matcher and the process listing. Unlike simple case
// folding, full lower-casing may turn one character into several ("İ" becomes
// "i" and a combining dot above) and lower-cases a capital sigma by its place
// in a word ("Σ" alone is "σ", at the end of a word "ς"); a needle and a text
// lower-cased alike then compare as Unicode's lower-casing says.
//
//   const std::string needle = jobs::lower_case(text::trim(query));
//   bool hit = jobs::lower_case(name).find(needle) != std::string::npos;

#include <string>
#include <string_view>

namespace palix::jobs {

/// The full lower-casing of `text`; text that is not valid UTF-8 is lower-cased
/// after lossy decoding (each invalid sequence becomes U+FFFD).
std::string lower_case(std::string_view text);

/// Appends the full lower-casing of `text` (valid UTF-8) to `out`, so that a
/// caller lower-casing many texts reuses one buffer.
void append_lower_case(std::string_view text, std::string& out);

}  // namespace palix::jobs
