#pragma once
// The JSON reader for everything the agent receives (and for palix's own
// files). It works in two ways on the same rules:
//
//  - direct reading (`JsonReader`) parses the text as it goes;
//  - buffered reading first parses a value into a tree (`JsonValue`, objects
//    keep their members in document order, numbers stay unsigned, signed or
//    floating point as written) and then reads from the tree (`ValueReader`).
//
// Records are described once by a `RecordInfo<T>` specialisation (type text
// and fields in declaration order) and `read_record<T>` reads them from either
// source, in object form or array form:
//
//   struct AgentWelcome { std::string device_id; std::string gateway_version; };
//   template <> struct RecordInfo<AgentWelcome> {
//     static constexpr std::string_view type_text = "struct AgentWelcome";
//     static constexpr auto fields = std::tuple{
//         required<Str>("device_id", &AgentWelcome::device_id),
//         required<Str>("gateway_version", &AgentWelcome::gateway_version)};
//   };
//   Result<AgentWelcome> w = decode_json<Rec<AgentWelcome>>(R"({"device_id":"d","gateway_version":"1"})");
//
// Field presence: `required` (key must be present, null is a type error),
// `optional` (absent or null is none; the array form still needs the element),
// `optional_trailing` (as optional, and the array form may end before it),
// `defaulted` (absent keeps the member's initial value; null is a type error;
// the array form may end before it).
//
// Value codecs name how a value is read and how the messages name it: `Str`
// ("a string"), `U64` ("u64"), `Usize` ("usize"), `U32` ("u32"), `Bool`
// ("a boolean"), `List<C>` ("a sequence"), `Rec<T>` (a record), `Enum<E>` (an
// enumeration with `EnumInfo<E>`), `Buffered` (any value, kept as a tree).
//
// Errors: every failure is one message, "... at line {} column {}". Inside the
// reader errors are `JsonError` values; the entry points return
// `palix::Result<T>` whose error message is the full text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace palix::protocol {

// ---------------------------------------------------------------------------
// Errors

/// One reader error. `position` is the byte index the line and column are
/// computed from; `kUnplaced` until the enclosing direct read places it.
struct JsonError {
  static constexpr size_t kUnplaced = std::numeric_limits<size_t>::max();
  std::string message;
  size_t position = kUnplaced;
};

template <class T>
using JsonResult = Checked<T, JsonError>;

/// "missing field `{}`" and the other record-level texts.
JsonError missing_field_error(std::string_view key);
JsonError duplicate_field_error(std::string_view key);
JsonError invalid_length_error(size_t count, std::string_view expected);
JsonError unknown_variant_error(std::string_view given, const std::string_view* names, size_t count);
/// "struct X with 3 elements" from the type text "struct X" and the field count.
std::string length_text(std::string_view type_text, size_t fields);
/// "1 element in sequence", "3 elements in sequence".
std::string element_count_text(size_t count);
/// The full message "{message} at line {} column {}" for `error` in `text`.
std::string error_text(std::string_view text, const JsonError& error);

// ---------------------------------------------------------------------------
// Buffered values

/// A parsed JSON value. Strings own their (unescaped) bytes; reading a record
/// from a tree moves the strings out instead of copying them.
class JsonValue {
 public:
  enum class Kind : uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;
  static JsonValue make_bool(bool b) { return JsonValue(Storage(std::in_place_index<1>, b)); }
  static JsonValue make_unsigned(uint64_t n) { return JsonValue(Storage(std::in_place_index<2>, n)); }
  static JsonValue make_signed(int64_t n) { return JsonValue(Storage(std::in_place_index<3>, n)); }
  static JsonValue make_double(double d) { return JsonValue(Storage(std::in_place_index<4>, d)); }
  static JsonValue make_string(std::string s) { return JsonValue(Storage(std::in_place_index<5>, std::move(s))); }
  static JsonValue make_array(Array a) { return JsonValue(Storage(std::in_place_index<6>, std::move(a))); }
  static JsonValue make_object(Object o) { return JsonValue(Storage(std::in_place_index<7>, std::move(o))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  /// Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_unsigned() const { return std::get<2>(v_); }
  int64_t as_signed() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  /// The first member named `key` of an object; null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  /// How reader messages tell this value: "null", "boolean `true`",
  /// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
  std::string describe() const;

  bool operator==(const JsonValue&) const = default;

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit JsonValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

enum class Form { object, array };

/// What the reader knows of its text's bytes >= 0x80: nothing, so each
/// sequence in a string is checked ("invalid unicode code point"), or that the
/// whole text is valid UTF-8 (a WebSocket text message, which the transport
/// has checked), so they are taken as they are.
enum class Utf8 { check, known_valid };

// ---------------------------------------------------------------------------
// Direct reading

/// Reads JSON text front to back. Each `read_*` reads one value at the current
/// position (after white space). Arrays and objects nest at most 127 deep;
/// values passed over with `skip` are not held to that limit.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, Utf8 utf8 = Utf8::check) : text_(text), check_utf8_(utf8 == Utf8::check) {}

  std::string_view text() const { return text_; }
  /// Byte index the reader has reached in the text: just past the last value
  /// read or skipped (before the colon of a member whose value is next).
  size_t offset() const { return index_; }

  /// Opens the object or array at the current position. Anything else fails
  /// with "invalid type: {found}, expected {expected}".
  JsonResult<Form> begin_compound(std::string_view expected, bool allow_object = true);
  /// Calls `f(key, *this)` for each member of the opened object; `f` must read
  /// or skip the value. The key is valid until the value is read.
  template <class F>
  JsonResult<void> members(F&& f);
  /// Calls `f(k, *this)` for the elements of the opened array, at most `limit`
  /// of them, and returns how many there were.
  template <class F>
  JsonResult<size_t> elements(size_t limit, F&& f);
  /// Closes the opened object or array. A failure from its contents that has
  /// no position yet is placed here, after the closing bracket when it follows.
  JsonResult<void> end_object(JsonResult<void> contents);
  JsonResult<void> end_array(JsonResult<void> contents, size_t consumed);

  JsonResult<std::string> read_string();
  /// An unsigned integer up to `max`; `name` is "u64", "usize" or "u32".
  JsonResult<uint64_t> read_unsigned(std::string_view name, uint64_t max);
  JsonResult<bool> read_bool();
  /// Consumes a null and returns true; returns false (consuming nothing) otherwise.
  JsonResult<bool> take_null();
  /// An enumeration value: its name as a string, or an object whose single
  /// member is the name with the value null. Returns the index in `names`.
  JsonResult<size_t> read_enum(const std::string_view* names, size_t count);
  /// A variant name, which must be a JSON string here.
  JsonResult<size_t> read_identifier(const std::string_view* names, size_t count);
  /// Passes over one value of any depth, iteratively, checking its syntax.
  JsonResult<void> skip();
  /// Parses one value into a tree (its levels count towards the nesting limit).
  JsonResult<JsonValue> read_buffered();

  /// Succeeds when only white space is left.
  JsonResult<void> end();
  /// Places an error that has no position yet at the current position.
  JsonError place(JsonError e) const {
    if (e.position == JsonError::kUnplaced) e.position = index_;
    return e;
  }

 private:
  friend class JsonReaderAccess;
  int peek_ws();  // skips white space; the next byte, or -1 at the end
  // Skips white space, and first the colon after a member key that is still
  // pending; the next byte, or -1 at the end.
  JsonResult<int> peek_value();
  void eat() { ++index_; }
  JsonError error_here(std::string message) const { return JsonError{std::move(message), index_}; }
  JsonError error_peek(std::string message) const {
    return JsonError{std::move(message), index_ < text_.size() ? index_ + 1 : text_.size()};
  }
  JsonError invalid_type_here(std::string_view expected);
  JsonResult<void> enter();  // a nesting level; fails at the 128th
  void leave() { ++remaining_depth_; }
  JsonResult<std::string_view> next_key(bool& first);
  JsonResult<bool> next_element(bool& first);
  JsonResult<void> parse_colon();
  JsonResult<std::string_view> parse_string_view();  // after the opening quote
  JsonResult<void> parse_string_into(std::string& out);
  JsonResult<size_t> parse_escape(size_t backslash, char* d);
  JsonResult<void> skip_string();
  size_t plain_end(size_t i) const;  // the end of the run from `i` that needs no decoding
  JsonError string_error_at(size_t i);
  bool decode_string(size_t& i, char*& d, const char* limit, JsonResult<void>& result);
  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<JsonValue> parse_number();
  JsonResult<void> skip_number();
  JsonResult<JsonValue> parse_value();
  JsonResult<size_t> match_name(std::string_view name, const std::string_view* names, size_t count) const;

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  // The colon after a key is taken when the member's value is read, so that a
  // duplicate key is reported at the key itself.
  bool colon_pending_ = false;
  bool check_utf8_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// Buffered reading

/// Reads one value of a tree; strings are moved out of the tree. Errors carry
/// no position: the direct read that holds the tree places them.
class ValueReader {
 public:
  explicit ValueReader(JsonValue& value) : value_(&value) {}

  JsonResult<Form> begin_compound(std::string_view expected, bool allow_object = true);
  template <class F>
  JsonResult<void> members(F&& f) {
    for (auto& [key, value] : value_->as_object()) {
      ValueReader sub(value);
      auto r = f(std::string_view(key), sub);
      if (!r) return r;
    }
    return {};
  }
  template <class F>
  JsonResult<size_t> elements(size_t limit, F&& f) {
    auto& items = value_->as_array();
    size_t k = 0;
    for (; k < items.size() && k < limit; ++k) {
      ValueReader sub(items[k]);
      auto r = f(k, sub);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return k;
  }
  JsonResult<void> end_object(JsonResult<void> contents) { return contents; }
  /// Elements left unread fail with "invalid length {all}, expected {consumed} elements in sequence".
  JsonResult<void> end_array(JsonResult<void> contents, size_t consumed);

  JsonResult<std::string> read_string();
  JsonResult<uint64_t> read_unsigned(std::string_view name, uint64_t max);
  JsonResult<bool> read_bool();
  JsonResult<bool> take_null();
  JsonResult<size_t> read_enum(const std::string_view* names, size_t count);
  /// A variant name as a string, or its index as an unsigned integer.
  JsonResult<size_t> read_identifier(const std::string_view* names, size_t count);
  JsonResult<void> skip() { return {}; }
  JsonResult<JsonValue> read_buffered() { return std::move(*value_); }

 private:
  JsonError invalid_type(std::string_view expected) const;
  JsonValue* value_;
};

// ---------------------------------------------------------------------------
// Records and value codecs

/// Specialise with `type_text` and `fields` (see the top of this file).
template <class T>
struct RecordInfo;

/// Specialise with `names`, an array of the wire names in index order.
template <class E>
struct EnumInfo;

enum class Presence { required, optional, optional_trailing, defaulted };

template <class Codec, Presence P, class T, class M>
struct FieldDef {
  using codec = Codec;
  static constexpr Presence presence = P;
  std::string_view key;
  M T::*member;
};

template <class Codec, class T, class M>
constexpr FieldDef<Codec, Presence::required, T, M> required(std::string_view key, M T::*member) {
  return {key, member};
}
template <class Codec, class T, class M>
constexpr FieldDef<Codec, Presence::optional, T, std::optional<M>> optional(std::string_view key,
                                                                            std::optional<M> T::*member) {
  return {key, member};
}
template <class Codec, class T, class M>
constexpr FieldDef<Codec, Presence::optional_trailing, T, std::optional<M>> optional_trailing(
    std::string_view key, std::optional<M> T::*member) {
  return {key, member};
}
template <class Codec, class T, class M>
constexpr FieldDef<Codec, Presence::defaulted, T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member};
}

struct Str {
  using type = std::string;
  template <class S>
  static JsonResult<type> read(S& s) {
    return s.read_string();
  }
};
struct U64 {
  using type = uint64_t;
  template <class S>
  static JsonResult<type> read(S& s) {
    return s.read_unsigned("u64", std::numeric_limits<uint64_t>::max());
  }
};
struct Usize {
  using type = uint64_t;
  template <class S>
  static JsonResult<type> read(S& s) {
    return s.read_unsigned("usize", std::numeric_limits<uint64_t>::max());
  }
};
struct U32 {
  using type = uint32_t;
  template <class S>
  static JsonResult<type> read(S& s) {
    auto n = s.read_unsigned("u32", std::numeric_limits<uint32_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<uint32_t>(*n);
  }
};
struct Bool {
  using type = bool;
  template <class S>
  static JsonResult<type> read(S& s) {
    return s.read_bool();
  }
};
/// Any value, kept as a tree.
struct Buffered {
  using type = JsonValue;
  template <class S>
  static JsonResult<type> read(S& s) {
    return s.read_buffered();
  }
};
template <class E>
struct Enum {
  using type = E;
  template <class S>
  static JsonResult<type> read(S& s) {
    constexpr auto& names = EnumInfo<E>::names;
    auto i = s.read_enum(names.data(), names.size());
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
};
template <class C>
struct List {
  using type = std::vector<typename C::type>;
  template <class S>
  static JsonResult<type> read(S& s) {
    auto form = s.begin_compound("a sequence", false);
    if (!form) return std::unexpected(std::move(form.error()));
    type out;
    auto n = s.elements(std::numeric_limits<size_t>::max(), [&](size_t, auto& es) -> JsonResult<void> {
      auto v = C::read(es);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    });
    auto r = s.end_array(n ? JsonResult<void>() : std::unexpected(std::move(n.error())), n ? *n : 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

template <class T, class S>
JsonResult<T> read_record(S& s);

template <class T>
struct Rec {
  using type = T;
  template <class S>
  static JsonResult<type> read(S& s) {
    return read_record<T>(s);
  }
};

namespace detail {

template <class Field, class T, class S>
JsonResult<void> read_field(const Field& f, S& s, T& out) {
  using C = typename Field::codec;
  if constexpr (Field::presence == Presence::optional || Field::presence == Presence::optional_trailing) {
    auto is_null = s.take_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      (out.*(f.member)).reset();
      return {};
    }
  }
  auto v = C::read(s);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*(f.member) = std::move(*v);
  return {};
}

template <class Tuple, class F, size_t... I>
void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
void for_each_field(const Tuple& t, F&& f) {
  for_each_field(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

/// Reads the members of an opened object into `out`; unknown keys are skipped.
template <class Info, class T, class S>
JsonResult<void> read_object_fields(S& s, T& out) {
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Info::fields)>>;
  std::array<bool, n> seen{};
  auto r = s.members([&](std::string_view key, auto& vs) -> JsonResult<void> {
    JsonResult<void> result;
    bool matched = false;
    for_each_field(Info::fields, [&](auto index, const auto& field) {
      if (matched || field.key != key) return;
      matched = true;
      if (seen[index]) {
        result = std::unexpected(duplicate_field_error(field.key));
      } else {
        seen[index] = true;
        result = read_field(field, vs, out);
      }
    });
    if (!matched) return vs.skip();
    return result;
  });
  if (!r) return r;
  JsonResult<void> missing;
  for_each_field(Info::fields, [&](auto index, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (missing && !seen[index] && F::presence == Presence::required)
      missing = std::unexpected(missing_field_error(field.key));
  });
  return missing;
}

/// Reads the elements of an opened array as the fields in order.
template <class Info, class T, class S>
JsonResult<void> read_array_fields(S& s, T& out, size_t& consumed) {
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Info::fields)>>;
  std::array<bool, n> read{};
  auto count = s.elements(n, [&](size_t k, auto& es) -> JsonResult<void> {
    JsonResult<void> result;
    for_each_field(Info::fields, [&](auto index, const auto& field) {
      if (index == k) result = read_field(field, es, out);
    });
    read[k] = true;
    return result;
  });
  if (!count) return std::unexpected(std::move(count.error()));
  consumed = *count;
  JsonResult<void> missing;
  for_each_field(Info::fields, [&](auto index, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (!missing || read[index]) return;
    if (F::presence == Presence::required || F::presence == Presence::optional)
      missing = std::unexpected(invalid_length_error(index, length_text(Info::type_text, n)));
  });
  return missing;
}

}  // namespace detail

/// Reads a record described by `RecordInfo<T>` in object or array form.
template <class T, class S>
JsonResult<T> read_record(S& s) {
  using Info = RecordInfo<T>;
  auto form = s.begin_compound(Info::type_text);
  if (!form) return std::unexpected(std::move(form.error()));
  T out{};
  if (*form == Form::object) {
    auto r = s.end_object(detail::read_object_fields<Info>(s, out));
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    size_t consumed = 0;
    auto fields = detail::read_array_fields<Info>(s, out, consumed);
    auto r = s.end_array(std::move(fields), consumed);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

/// Reads one value of codec `C` directly from the whole of `text` (white space
/// around it allowed, nothing else). The error is the full message text.
template <class C>
Result<typename C::type> decode_json(std::string_view text) {
  JsonReader reader(text);
  auto v = C::read(reader);
  JsonResult<void> tail;
  if (v) tail = reader.end();
  if (!v || !tail) {
    JsonError e = reader.place(v ? std::move(tail.error()) : std::move(v.error()));
    return fail(error_text(text, e));
  }
  return std::move(*v);
}

/// Parses `text` into a tree.
Result<JsonValue> parse_json(std::string_view text);

// ---------------------------------------------------------------------------
// Template bodies of JsonReader

template <class F>
JsonResult<void> JsonReader::members(F&& f) {
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->data() == nullptr) return {};
    colon_pending_ = true;
    auto r = f(*key, *this);
    if (!r) return r;
  }
}

template <class F>
JsonResult<size_t> JsonReader::elements(size_t limit, F&& f) {
  bool first = true;
  size_t k = 0;
  for (; k < limit; ++k) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto r = f(k, *this);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return k;
}

}  // namespace palix::protocol
