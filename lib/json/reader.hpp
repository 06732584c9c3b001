#pragma once
// The strict JSON reader behind every record the program reads: it keeps where each value stood in the
// text so that every error can say " at line L column C", and it gives the exact error texts the
// records' readers promise ("missing field `x`", "duplicate field `x`", "invalid type: ...").
//
// Reading is in two steps: `Document::parse` checks the syntax and builds a tree; record readers then walk
// it through `Value` and `Object`. An `Object` collects the problems of its fields and `finish()` reports
// the one a front-to-back reader would have met first: the earliest in the text, else the first missing
// field in the order the fields were asked for.
//
//   struct Attachment {
//     std::string name, content;
//     std::optional<std::string> path;
//     static Attachment from_json(const json::Value& v) {
//       auto o = v.object("struct Attachment");
//       Attachment a;
//       a.name = o.req<std::string>("name");          // missing: "missing field `name`"
//       a.content = o.def<std::string>("content", ""); // missing: ""; null: a type error
//       a.path = o.opt<std::string>("path");           // missing or null: none
//       o.finish();
//       return a;
//     }
//   };
//   auto a = json::read<Attachment>(line);             // throws json::ParseError (a zn::Error)
//
// Tagged records: `auto kind = o.tag("op", names)` and then the chosen kind's fields from `o`.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.hpp"

namespace zn::json {

inline constexpr size_t no_offset = static_cast<size_t>(-1);

// A reading failure. message() is the full text ("missing field `op` at line 1 column 8"); bare() is
// the text without the position (the only text when the input was an already parsed value).
class ParseError : public zn::Error {
 public:
  ParseError(std::string bare, size_t offset, size_t line, size_t column);
  // Without a position in the text; `order` only ranks errors of one value against each other.
  explicit ParseError(std::string bare, size_t order = no_offset);

  const std::string& bare() const { return bare_; }
  bool has_position() const { return line_ != 0; }
  // The position in the text (or the rank, for values without text).
  size_t offset() const { return offset_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  std::string bare_;
  size_t offset_ = no_offset;
  size_t line_ = 0;
  size_t column_ = 0;
};

enum class Kind : uint8_t { null, boolean, uinteger, sinteger, floating, string, array, object };

namespace detail {
// One value of a parsed text. Kept small: a peer's largest frame may hold millions of values.
struct Node {
  Kind kind = Kind::null;
  bool b = false;
  uint32_t count = 0;  // containers: entries in the tree's kid list (an object's: key, value, key, ...)
  uint64_t bits = 0;   // the number; a string's index among the tree's texts; a container's first kid entry
  size_t start = no_offset;  // first byte of the value in the text
  size_t end = no_offset;    // one past its last byte
  uint64_t u() const { return bits; }
  int64_t i() const { return static_cast<int64_t>(bits); }
  double f() const { return std::bit_cast<double>(bits); }
};
struct Tree;
}  // namespace detail

class Value;
class Object;
class Array;

// A parsed JSON text (or a converted nlohmann value). Values point into it: keep it alive while reading.
class Document {
 public:
  // Parses one JSON value; white space may surround it, anything else after it is "trailing characters".
  // A text of more than `max_values` values (the containers counted, their keys not) is refused, so the
  // tree of an untrusted text stays bounded. Throws ParseError.
  static Document parse(std::string_view text, size_t max_values = std::numeric_limits<size_t>::max());
  // A document from a value already parsed; errors then carry no position and null reads "unit value".
  static Document from(const nlohmann::ordered_json& value);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;

 private:
  Document();
  std::unique_ptr<detail::Tree> tree_;
};

// Reading one value of type T; specialise for types that have no `static T from_json(const Value&)`.
template <typename T, typename = void>
struct Read;

template <typename T>
concept Readable = requires(const Value& v) { Read<T>::read(v); };

// A view of one value of a Document.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }

  // The value's wording in type errors: "string \"5\"", "integer `5`", "map", "null" ...
  std::string unexpected() const;

  // Errors placed at this value. fail_type: "invalid type: {unexpected}, expected {expected}";
  // fail_value: "invalid value: ...".
  [[noreturn]] void fail_type(std::string_view expected) const;
  [[noreturn]] void fail_value(std::string_view expected) const;
  [[noreturn]] void fail(std::string message) const;
  ParseError error(std::string message) const;

  // Scalars; each refuses other JSON types with a type error naming what it expected.
  const std::string& str() const;  // "a string"
  bool boolean() const;            // "a boolean"
  double number() const;           // "f64"; any JSON number
  template <typename I>
    requires std::integral<I> && (!std::same_as<I, bool>)
  I integer() const;

  // An object, read field by field; other types fail naming `expecting` ("struct Line").
  Object object(std::string_view expecting) const;
  // A record that may also come as an array of its `fields` values in field order.
  Object record(std::string_view expecting, size_t fields) const;
  // An array's elements; other types fail naming "a sequence".
  std::vector<Value> elements() const;
  // An object's members in text order, duplicates included; other types fail naming `expecting`.
  std::vector<std::pair<std::string_view, Value>> members(std::string_view expecting = "a map") const;

  // A word out of `names` ("unknown variant `x`, expected one of `a`, `b`"). Also accepted: an object
  // whose single key is the word with a null value; inside content set aside by a tag, the word's index
  // and an empty object in place of the null.
  size_t variant(std::span<const std::string_view> names) const;
  size_t variant(std::initializer_list<std::string_view> names) const {
    return variant(std::span<const std::string_view>(names.begin(), names.size()));
  }

  // The value as nlohmann JSON (a later duplicate key replaces the earlier value in place).
  nlohmann::ordered_json to_json() const;

  template <Readable T>
  T as() const {
    return Read<T>::read(*this);
  }

  // Positions in the text (no_offset for documents made from values).
  size_t start() const;
  size_t end() const;
  // Where errors about this value are reported.
  size_t error_offset() const;

 private:
  friend class Document;
  friend class Object;
  Value(const detail::Tree* tree, uint32_t node, size_t buffered_end)
      : tree_(tree), node_(node), buffered_end_(buffered_end) {}
  const detail::Node& node() const;

  const detail::Tree* tree_ = nullptr;
  uint32_t node_ = 0;
  // Inside content that a tag set aside: errors are reported where that content ends.
  size_t buffered_end_ = no_offset;
};

// The fields of one object (or of a record in array form). Ask for the fields in declaration order, then
// call finish(). A field's reading problem is kept, not thrown, so that finish() can report the one met
// first; until then the accessors give a default value.
class Object {
 public:
  Object(Object&& other) noexcept;
  Object& operator=(Object&&) = delete;
  Object(const Object&) = delete;
  // A problem found but never reported by finish() is a bug of the record's reader: debug builds stop.
  ~Object();

  // Required: missing gives "missing field `key`".
  template <Readable T>
  T req(std::string_view key) {
    auto v = take(key, true);
    if (!v) return T{};
    return read_into<T>(*v, T{});
  }
  // Optional: missing or null give nothing.
  template <Readable T>
  std::optional<T> opt(std::string_view key) {
    auto v = take(key, false);
    if (!v || v->is_null()) return std::nullopt;
    return read_into<std::optional<T>>(*v, std::nullopt);
  }
  // With a default: missing gives `fallback`; null is read as T (and so refused unless T takes null).
  template <Readable T>
  T def(std::string_view key, T fallback) {
    auto v = take(key, false);
    if (!v) return fallback;
    return read_into<T>(*v, std::move(fallback));
  }
  // The field's value if present, unread (duplicates and position bookkeeping done).
  std::optional<Value> raw(std::string_view key, bool required = false) { return take(key, required); }

  // An internally tagged enumeration: the member `key` names the variant out of `names` (in array form
  // the first element does). Reports any problem found so far, then the tag's own. The other members
  // become content set aside: errors inside them are reported at the end of this object. With
  // `index`, the variant's number is accepted too ("variant index 0 <= i < N" when out of range).
  size_t tag(std::string_view key, std::span<const std::string_view> names, bool index = false);
  size_t tag(std::string_view key, std::initializer_list<std::string_view> names, bool index = false) {
    return tag(key, std::span<const std::string_view>(names.begin(), names.size()), index);
  }
  // In array form after a tag: what the chosen variant expects, for length errors; `fields` counts every
  // element, the tag's included.
  void expect_fields(std::string_view expecting, size_t fields);

  // Throws the first problem found so far (position order), if any.
  void check();
  // check(), then the first missing field, then (array form) elements beyond the record's fields.
  void finish();

  // Every member in text order (object form), for records that keep what they do not know.
  std::vector<std::pair<std::string_view, Value>> members() const;
  bool array_form() const { return array_form_; }
  const Value& value() const { return value_; }

 private:
  friend class Value;
  Object(Value value, bool array_form, std::string expecting, size_t fields);

  std::optional<Value> take(std::string_view key, bool required);
  void note(const ParseError& e);
  void note_missing(std::string_view key);

  template <typename T>
  T read_into(const Value& v, T fallback) {
    try {
      return Read<T>::read(v);
    } catch (const ParseError& e) {
      note(e);
      return fallback;
    }
  }

  Value value_;
  bool array_form_ = false;
  std::string expecting_;
  size_t fields_ = 0;
  size_t next_ = 0;            // array form: the next element to hand out
  std::string tag_key_;        // object form: the tag's key, skipped afterwards
  size_t buffered_end_ = no_offset;
  std::optional<ParseError> first_;   // earliest positioned problem
  std::optional<ParseError> missing_;  // first missing field
  bool reported_ = false;              // finish() or check() ran, or a problem left through an exception
};

// ---- Read<T> for the common types ----

template <typename T>
concept HasFromJson = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<T>;
};

template <HasFromJson T>
struct Read<T> {
  static T read(const Value& v) { return T::from_json(v); }
};

template <>
struct Read<std::string> {
  static std::string read(const Value& v) { return v.str(); }
};
template <>
struct Read<bool> {
  static bool read(const Value& v) { return v.boolean(); }
};
template <>
struct Read<double> {
  static double read(const Value& v) { return v.number(); }
};
template <typename I>
  requires std::integral<I> && (!std::same_as<I, bool>)
struct Read<I> {
  static I read(const Value& v) { return v.integer<I>(); }
};
template <>
struct Read<Value> {
  static Value read(const Value& v) { return v; }
};
template <>
struct Read<nlohmann::ordered_json> {
  static nlohmann::ordered_json read(const Value& v) { return v.to_json(); }
};
template <Readable T>
struct Read<std::optional<T>> {
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Read<T>::read(v);
  }
};
template <Readable T>
struct Read<std::vector<T>> {
  static std::vector<T> read(const Value& v) {
    std::vector<T> out;
    for (const auto& e : v.elements()) out.push_back(Read<T>::read(e));
    return out;
  }
};
// Maps: a later duplicate key replaces the earlier entry.
template <Readable T>
struct Read<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Value& v) {
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.members()) out.insert_or_assign(std::string(k), Read<T>::read(e));
    return out;
  }
};

// Names of integer types as type errors give them ("u64", "i32").
template <typename I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

namespace detail {
// Range check shared by every integer type: the value as a signed or unsigned 64-bit number.
[[noreturn]] void integer_out_of_range(const Value& v, std::string_view name);
}  // namespace detail

template <typename I>
  requires std::integral<I> && (!std::same_as<I, bool>)
I Value::integer() const {
  constexpr std::string_view name = integer_name<I>();
  const auto& n = node();
  if (n.kind == Kind::uinteger) {
    if (n.u() > static_cast<uint64_t>(std::numeric_limits<I>::max())) detail::integer_out_of_range(*this, name);
    return static_cast<I>(n.u());
  }
  if (n.kind == Kind::sinteger) {
    if constexpr (std::is_unsigned_v<I>) {
      detail::integer_out_of_range(*this, name);
    } else {
      if (n.i() < static_cast<int64_t>(std::numeric_limits<I>::min())) detail::integer_out_of_range(*this, name);
      return static_cast<I>(n.i());
    }
  }
  fail_type(name);
}

// ---- Entry points ----

// Parses `text` and reads a T from it; throws ParseError.
template <Readable T>
T read(std::string_view text) {
  auto doc = Document::parse(text);
  return doc.root().as<T>();
}

// Reads a T from an already parsed value (errors without positions).
template <Readable T>
T read_value(const nlohmann::ordered_json& value) {
  auto doc = Document::from(value);
  return doc.root().as<T>();
}

// The top-level member `key` of `text` when the whole text is one JSON object whose last `key` member is
// an integer from 0 to 2^64-1; nothing otherwise. For answering a line that could not be read.
std::optional<uint64_t> top_level_u64(std::string_view text, std::string_view key);

// "one of `a`, `b`" (or "`a`" for one name, "there are no variants" for none).
std::string expected_one_of(std::span<const std::string_view> names);

// Arrays and objects nested this many levels deep (the outermost counting as the first) are refused.
inline constexpr int max_depth = 128;

// True when the arrays and objects of `text` nest `max_depth` levels deep (brackets inside strings do
// not count). Asked before a parser without a depth limit, whose trees are copied and walked by
// recursion: hostile nesting would otherwise use up the stack.
bool too_deep(std::string_view text);

}  // namespace zn::json
