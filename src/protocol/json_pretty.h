#pragma once
// Pretty layout for JSON written by the compact writer, for files people read
// (palix's config.json): two spaces per level, one member or element per
// line, "key": value, empty arrays and objects as [] and {}.
//
//   to_pretty_json(R"({"a":[1,2],"b":{}})")
//   // {
//   //   "a": [
//   //     1,
//   //     2
//   //   ],
//   //   "b": {}
//   // }

#include <string>
#include <string_view>

namespace palix::protocol {

/// Re-lays out `compact` (compact JSON, as `JsonWriter` writes it) with
/// indentation; string contents are copied unchanged. No final line end.
std::string to_pretty_json(std::string_view compact);

}  // namespace palix::protocol
