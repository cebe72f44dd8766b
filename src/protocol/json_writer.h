#pragma once
// The compact JSON writer for everything the agent sends (and for palix's own
// files). No white space between tokens; strings escape only the quotation
// mark, the reverse solidus and U+0000..U+001F; every other character,
// non-ASCII and "/" included, is written as its UTF-8 bytes. Invalid UTF-8 in
// a string is replaced by U+FFFD, so the output is always valid UTF-8.
//
// Records write themselves through a free function found by argument-dependent
// lookup, `void write_json(JsonWriter&, const T&)`; `value()` and `field()`
// call it for any type that is not a JSON primitive. A record encoder is a
// list of fields in declaration order:
//
//   void write_json(JsonWriter& w, const FileMetadata& m) {
//     w.begin_object();
//     w.field("path", m.path);
//     w.field("kind", m.kind);                          // enum: wire_name(kind)
//     w.field("size", m.size);
//     w.field("modified_unix_ms", m.modified_unix_ms);  // none -> null
//     w.end_object();
//   }
//
//   std::string out;
//   JsonWriter w(out);
//   w.value(metadata);  // out == {"path":"/w/a","kind":"file","size":3,"modified_unix_ms":null}
//
// Optional fields: `field(key, optional)` writes null for none;
// `field_or_omit(key, optional)` leaves the key out. Lists (`std::vector<T>`)
// are written as arrays, also when empty. Enumerations with a `wire_name(E)`
// overload are written as that string.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palix::protocol {

class JsonWriter;

namespace detail {
template <class T>
concept HasWireName = requires(const T& v) {
  { wire_name(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasWriteJson = requires(JsonWriter& w, const T& v) {
  write_json(w, v);
};
}  // namespace detail

class JsonWriter {
 public:
  /// Appends to `out`; the writer keeps no other state than where commas go.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  /// Writes a member key (and the comma before it when needed); the next
  /// value written is the member's value.
  void key(std::string_view name);

  void null();
  void value(std::nullptr_t) { null(); }
  void value(std::string_view text);
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const char* text) { value(std::string_view(text)); }
  void value(bool b);
  void value(std::unsigned_integral auto n) { write_unsigned(static_cast<uint64_t>(n)); }
  void value(std::signed_integral auto n) { write_signed(static_cast<int64_t>(n)); }

  /// None is written as null.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  template <class T>
  void value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    end_array();
  }
  /// Enumerations: their wire name.
  template <detail::HasWireName E>
  requires std::is_enum_v<E>
  void value(E v) { value(std::string_view(wire_name(v))); }
  /// Records: their `write_json` overload.
  template <class T>
  requires(!std::is_enum_v<T> && !std::is_arithmetic_v<T> && detail::HasWriteJson<T>) void value(const T& record) {
    write_json(*this, record);
  }

  /// `key(name)` then `value(v)`.
  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  /// Writes the member only when `v` holds a value.
  template <class T>
  void field_or_omit(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
  }

  /// Appends `json` as one value, unchecked: it must already be valid compact JSON.
  void raw_value(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void open(char c);
  void close(char c);
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void write_unsigned(uint64_t n);
  void write_signed(int64_t n);

  std::string& out_;
  bool need_comma_ = false;
};

namespace detail {
constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{};
  powers[0] = 1;
  for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();
}  // namespace detail

/// Number of decimal digits of `n` (1 for 0), without division: the bit
/// width gives the count or one less, and a comparison with that power of ten
/// settles it.
constexpr size_t decimal_digits(uint64_t n) {
  // n | 1 has as many digits as n, and at least one bit.
  const uint64_t m = n | 1;
  const auto estimate = static_cast<size_t>(std::bit_width(m) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return estimate + (m >= detail::kPowersOfTen[estimate] ? 1 : 0);
}

/// Capacity to reserve for JSON text estimated at `estimate` bytes without
/// escapes: an eighth more, which covers the escapes of ordinary text (source
/// code escapes about 3% of its bytes, rarely more than 10%).
constexpr size_t json_room(size_t estimate) { return estimate + estimate / 8; }

/// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view text);

namespace detail {
/// `append_json_string` through the portable path (no vector instructions),
/// which builds without SSE2 use; exposed so that tests check it everywhere.
void append_json_string_portable(std::string& out, std::string_view text);
}  // namespace detail

/// The compact JSON text of any value the writer accepts.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

}  // namespace palix::protocol
