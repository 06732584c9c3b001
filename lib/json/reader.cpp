/*
 * Reads a JSON tree, built from text or from an nlohmann value, as typed values and reports the
 * problem that comes first. A Document owns the tree; a Value is a pointer to it plus a node
 * index, so it must not outlive the tree. An Object reads the fields of one record: take notes
 * problems instead of throwing, so fields can be asked for in the order that suits the code, and
 * finish must be called at the end to throw the one that wins. Offsets do the ranking, and once a
 * tag has been read the container's end stands in for them.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstdio>
#include <exception>

#include "json/tree.hpp"

namespace zn::json {

// ---- ParseError ----

ParseError::ParseError(std::string bare, size_t offset, size_t line, size_t column)
    : zn::Error(fmt::format("{} at line {} column {}", bare, line, column)),
      bare_(std::move(bare)),
      offset_(offset),
      line_(line),
      column_(column) {}

// For errors without a place in a text: offset_ then only ranks them against each other, and the
// message names no line. The base class copies bare before the member takes it over.
ParseError::ParseError(std::string bare, size_t order) : zn::Error(bare), bare_(std::move(bare)), offset_(order) {}

// ---- Document ----

Document::Document() : tree_(std::make_unique<detail::Tree>()) {}
// Defaulted here, where detail::Tree is complete, as destroying it requires. A move hands over the
// same heap tree, so Values taken earlier stay good with the new owner.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view text, size_t max_values) {
  Document doc;
  detail::parse_into(*doc.tree_, text, max_values);
  return doc;
}

namespace {
// Values without text get made-up offsets in walk order (a container's start + 1 stays free), so
// that the problem a front-to-back reader meets first still wins.
uint32_t convert(detail::Tree& t, const nlohmann::ordered_json& j, size_t& clock) {
  // The node is added before its kids, which puts the root at index 0. From here on it is reached
  // by index, since the recursion below grows the vector.
  t.nodes.emplace_back();
  auto id = static_cast<uint32_t>(t.nodes.size() - 1);
  t.nodes[id].start = clock;
  // For [null] the array starts at 0 and null at 2; null ends at 4 and the array at 5. A wrong
  // type thus ranks 1 for the array and 4 for null, and a problem found at the array's end ranks
  // 5.
  clock += 2;
  auto string_node = [&](uint32_t node, const std::string& text) {
    t.nodes[node].kind = Kind::string;
    t.nodes[node].bits = t.texts.size();
    t.texts.push_back(text);
  };
  std::vector<uint32_t> kids;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean:
      t.nodes[id].kind = Kind::boolean;
      t.nodes[id].b = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      t.nodes[id].kind = Kind::uinteger;
      t.nodes[id].bits = j.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      int64_t v = j.get<int64_t>();
      // A signed integer that is not negative becomes a uinteger, as in the parser, so 5 reads the
      // same from either source.
      t.nodes[id].kind = v >= 0 ? Kind::uinteger : Kind::sinteger;
      t.nodes[id].bits = static_cast<uint64_t>(v);
      break;
    }
    case nlohmann::json::value_t::number_float:
      t.nodes[id].kind = Kind::floating;
      t.nodes[id].bits = std::bit_cast<uint64_t>(j.get<double>());
      break;
    case nlohmann::json::value_t::string: string_node(id, j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: t.nodes[id].kind = Kind::array; break;
    case nlohmann::json::value_t::array:
      t.nodes[id].kind = Kind::array;
      for (const auto& e : j) kids.push_back(convert(t, e, clock));
      break;
    case nlohmann::json::value_t::object:
      t.nodes[id].kind = Kind::object;
      for (const auto& [k, v] : j.items()) {
        t.nodes.emplace_back();
        auto key = static_cast<uint32_t>(t.nodes.size() - 1);
        string_node(key, k);
        t.nodes[key].start = clock;
        clock += 2;
        // A key ends before its value starts, so a duplicate key ranks ahead of a fault in the
        // value after it.
        t.nodes[key].end = clock++;
        kids.push_back(key);
        kids.push_back(convert(t, v, clock));
      }
      break;
  }
  // Inserted only now, after the recursion has written the runs of the inner containers, so that
  // this run is unbroken.
  if (!kids.empty()) {
    t.nodes[id].bits = t.kids.size();
    t.nodes[id].count = static_cast<uint32_t>(kids.size());
    t.kids.insert(t.kids.end(), kids.begin(), kids.end());
  }
  t.nodes[id].end = clock++;
  return id;
}
}  // namespace

Document Document::from(const nlohmann::ordered_json& value) {
  Document doc;
  // Marks the offsets as made up; unexpected goes by it to word null as "unit value".
  doc.tree_->positions = false;
  size_t clock = 0;
  convert(*doc.tree_, value, clock);
  return doc;
}

// no_offset means that no tag has been read around this value, so its errors use its own place.
Value Document::root() const { return Value(tree_.get(), 0, no_offset); }

// ---- Value ----

const detail::Node& Value::node() const { return tree_->nodes[node_]; }
Kind Value::kind() const { return node().kind; }
size_t Value::start() const { return node().start; }
size_t Value::end() const { return node().end; }

// Picks the offset that ranks an error on this value. A value read through a tagged object gives
// the end of that container instead of its own place.
size_t Value::error_offset() const {
  if (buffered_end_ != no_offset) return buffered_end_;
  const auto& n = node();
  if (n.start == no_offset) return no_offset;
  // A container is judged by its opening bracket; any other value once read whole.
  if (n.kind == Kind::array || n.kind == Kind::object) return n.start + 1;
  return n.end;
}

ParseError Value::error(std::string message) const { return tree_->error_at(std::move(message), error_offset()); }
void Value::fail(std::string message) const { throw error(std::move(message)); }

namespace {
// The debug form of a text inside a type error: quoted, with the special characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // Makes a whole number look like a float: "1" becomes "1.0". Text with a point or an exponent
  // stays as it is, and the letters n and i leave nan and inf alone.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string Value::unexpected() const {
  const auto& n = node();
  switch (n.kind) {
    case Kind::null: return tree_->positions ? "null" : "unit value";
    case Kind::boolean: return fmt::format("boolean `{}`", n.b);
    case Kind::uinteger: return fmt::format("integer `{}`", n.u());
    case Kind::sinteger: return fmt::format("integer `{}`", n.i());
    case Kind::floating: return fmt::format("floating point `{}`", float_text(n.f()));
    case Kind::string: return "string " + debug_quoted(tree_->text(n));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// For a value of the wrong kind, such as "invalid type: integer `5`, expected a string".
// fail_value is for the right kind with content that will not do.
void Value::fail_type(std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

void Value::fail_value(std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

void detail::integer_out_of_range(const Value& v, std::string_view name) { v.fail_value(name); }

const std::string& Value::str() const {
  if (kind() != Kind::string) fail_type("a string");
  // The reference points into the tree and is good only as long as the tree is.
  return tree_->text(node());
}

bool Value::boolean() const {
  if (kind() != Kind::boolean) fail_type("a boolean");
  return node().b;
}

double Value::number() const {
  const auto& n = node();
  switch (n.kind) {
    // Integers are taken as numbers too, but above 2^53 they may be rounded: 9007199254740993
    // reads as 9007199254740992.
    case Kind::uinteger: return static_cast<double>(n.u());
    case Kind::sinteger: return static_cast<double>(n.i());
    case Kind::floating: return n.f();
    default: fail_type("f64");
  }
}

Object Value::object(std::string_view expecting) const {
  if (kind() != Kind::object) fail_type(expecting);
  return Object(*this, false, std::string(expecting), 0);
}

// Takes a record in either form: an object with named fields, or an array with the fields in
// order. For the array, fields is the most elements finish accepts.
Object Value::record(std::string_view expecting, size_t fields) const {
  if (kind() == Kind::array) return Object(*this, true, std::string(expecting), fields);
  return object(expecting);
}

std::vector<Value> Value::elements() const {
  if (kind() != Kind::array) fail_type("a sequence");
  std::vector<Value> out;
  auto kids = tree_->kids_of(node());
  out.reserve(kids.size());
  // Passing buffered_end_ on keeps errors in the elements ranked like those of the container they
  // were read through.
  for (uint32_t k : kids) out.push_back(Value(tree_, k, buffered_end_));
  return out;
}

// Gives the pairs in the order of the text, repeated keys included. The names are views into the
// tree.
std::vector<std::pair<std::string_view, Value>> Value::members(std::string_view expecting) const {
  if (kind() != Kind::object) fail_type(expecting);
  std::vector<std::pair<std::string_view, Value>> out;
  auto kids = tree_->kids_of(node());
  out.reserve(kids.size() / 2);
  for (size_t i = 0; i + 1 < kids.size(); i += 2)
    out.emplace_back(tree_->text(kids[i]), Value(tree_, kids[i + 1], buffered_end_));
  return out;
}

// Words the choice for an error: one name gives "`a`", two give "one of `a`, `b`".
std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {
// Finds the position of a variant's name in names and throws when there is none. With index set,
// an unsigned integer may stand for the position itself.
size_t word_index(const Value& v, std::span<const std::string_view> names, bool index) {
  if (index && v.kind() == Kind::uinteger) {
    uint64_t i = v.integer<uint64_t>();
    // With two names, 0 and 1 pass and 2 is refused as "variant index 0 <= i < 2".
    if (i >= names.size()) v.fail_value(fmt::format("variant index 0 <= i < {}", names.size()));
    return static_cast<size_t>(i);
  }
  if (v.kind() != Kind::string) {
    // A negative number gets the same range message, not a complaint about its type.
    if (index && v.kind() == Kind::sinteger) v.fail_value(fmt::format("variant index 0 <= i < {}", names.size()));
    v.fail_type("variant identifier");
  }
  const std::string& w = v.str();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == w) return i;
  v.fail(fmt::format("unknown variant `{}`, expected {}", w, expected_one_of(names)));
}
}  // namespace

size_t Value::variant(std::span<const std::string_view> names) const {
  // Set when the value was read through a tagged object. Such a value may also name its variant by
  // number, or carry {} where null is otherwise required.
  bool lenient = buffered_end_ != no_offset;
  switch (kind()) {
    case Kind::string: return word_index(*this, names, false);
    case Kind::uinteger:
    case Kind::sinteger:
      if (lenient) return word_index(*this, names, true);
      fail_type("string or map");
    case Kind::object: {
      auto kids = tree_->kids_of(node());
      // The kids count keys and values, so 2 means a single pair.
      if (kids.size() != 2) fail_value("map with a single key");
      Value key(tree_, kids[0], buffered_end_);
      Value val(tree_, kids[1], buffered_end_);
      // The name is checked before its content, so an unknown variant is reported ahead of a wrong
      // payload.
      size_t i = word_index(key, names, false);
      bool empty_object = val.kind() == Kind::object && val.node().count == 0;
      if (!val.is_null() && !(lenient && empty_object)) val.fail_type("unit variant");
      return i;
    }
    default: fail_type("string or map");
  }
}

nlohmann::ordered_json Value::to_json() const {
  const auto& n = node();
  switch (n.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return n.b;
    case Kind::uinteger: return n.u();
    case Kind::sinteger: return n.i();
    case Kind::floating: return n.f();
    case Kind::string: return tree_->text(n);
    case Kind::array: {
      auto out = nlohmann::ordered_json::array();
      for (uint32_t k : tree_->kids_of(n)) out.push_back(Value(tree_, k, buffered_end_).to_json());
      return out;
    }
    case Kind::object: {
      // Assigning by key means that a repeated key keeps its first place but takes its last value.
      auto out = nlohmann::ordered_json::object();
      auto kids = tree_->kids_of(n);
      for (size_t i = 0; i + 1 < kids.size(); i += 2)
        out[tree_->text(kids[i])] = Value(tree_, kids[i + 1], buffered_end_).to_json();
      return out;
    }
  }
  return nullptr;
}

// Looks only at the members of the outermost object. Broken text, another kind of root, a missing
// key and values such as -5, 5.0 or "5" give nullopt, not an exception.
std::optional<uint64_t> top_level_u64(std::string_view text, std::string_view key) {
  try {
    auto doc = Document::parse(text);
    Value root = doc.root();
    if (!root.is_object()) return std::nullopt;
    // The loop runs to the end, so the last of several equal keys counts, even when an earlier one
    // holds a usable number.
    std::optional<Value> last;
    for (const auto& [k, v] : root.members())
      if (k == key) last = v;
    if (!last || last->kind() != Kind::uinteger) return std::nullopt;
    return last->integer<uint64_t>();
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

// ---- Object ----

Object::Object(Value value, bool array_form, std::string expecting, size_t fields)
    : value_(value), array_form_(array_form), expecting_(std::move(expecting)), fields_(fields),
      buffered_end_(value.buffered_end_) {}

Object::Object(Object&& other) noexcept
    : value_(other.value_),
      array_form_(other.array_form_),
      expecting_(std::move(other.expecting_)),
      fields_(other.fields_),
      next_(other.next_),
      tag_key_(std::move(other.tag_key_)),
      buffered_end_(other.buffered_end_),
      first_(std::move(other.first_)),
      missing_(std::move(other.missing_)),
      reported_(other.reported_) {
  // A moved-from optional still holds a value, so without this the old object's destructor would
  // complain about a problem that the new one now carries.
  other.reported_ = true;
}

Object::~Object() {
  // Catches a reader that forgot finish. While another exception unwinds the stack it keeps quiet,
  // since that error is already on its way. With NDEBUG the assert is gone and only the line on
  // stderr remains.
  if (!reported_ && std::uncaught_exceptions() == 0 && (first_ || missing_)) {
    std::fprintf(stderr, "json: a record reader dropped the problem \"%s\" without calling finish()\n",
                 (first_ ? *first_ : *missing_).message().c_str());
    assert(false && "json::Object::finish() not called");
  }
}

// Lets fields be read in any order: a fault at offset 30 noted first gives way to one at 12 noted
// later. On equal offsets the one noted first stays.
void Object::note(const ParseError& e) {
  // Keep the earliest; errors without any rank keep the first noted.
  if (!first_ || (e.offset() != no_offset && first_->offset() != no_offset && e.offset() < first_->offset()))
    first_ = e;
}

// Kept apart from first_, so that a fault in a field that is present wins over a missing one. Of
// several missing fields, the one asked for first is reported.
void Object::note_missing(std::string_view key) {
  if (missing_) return;
  size_t at = buffered_end_ != no_offset ? buffered_end_ : value_.end();
  missing_ = value_.tree_->error_at(fmt::format("missing field `{}`", key), at);
}

// Fetches one field and notes problems without throwing, so nullopt may also mean that a required
// field was missing; finish or check throws it later.
std::optional<Value> Object::take(std::string_view key, bool required) {
  const auto& n = value_.node();
  const auto* tree = value_.tree_;
  auto kids = tree->kids_of(n);
  if (array_form_) {
    // The slot is used up even for an optional field or past the end, so array form needs the
    // calls to take in field order, one per field.
    size_t i = next_++;
    if (i < kids.size()) return Value(tree, kids[i], buffered_end_);
    if (required) {
      size_t at = buffered_end_ != no_offset ? buffered_end_ : n.end;
      note(tree->error_at(fmt::format("invalid length {}, expected {}", kids.size(), expecting_), at));
    }
    return std::nullopt;
  }
  std::optional<Value> found;
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    const auto& k = tree->nodes[kids[i]];
    const std::string& name = tree->text(k);
    // The key used as the tag is hidden, so asking for it as a field finds nothing.
    if (name != key || (!tag_key_.empty() && name == tag_key_)) continue;
    if (found) {
      size_t at = buffered_end_ != no_offset ? buffered_end_ : k.end;
      note(tree->error_at(fmt::format("duplicate field `{}`", key), at));
      // The first value is still returned; the error points at the second key.
      break;
    }
    found = Value(tree, kids[i + 1], buffered_end_);
  }
  if (!found && required) note_missing(key);
  return found;
}

// Reads the field that chooses the variant. Its problems are thrown at once and not noted, because
// the caller cannot know which fields to read next without the choice.
size_t Object::tag(std::string_view key, std::span<const std::string_view> names, bool index) {
  // A fault noted in an earlier field goes out before the tag is looked at.
  check();
  const auto& n = value_.node();
  const auto* tree = value_.tree_;
  auto kids = tree->kids_of(n);
  size_t end = buffered_end_ != no_offset ? buffered_end_ : n.end;
  size_t chosen = 0;
  if (array_form_) {
    if (next_ >= kids.size())
      throw tree->error_at(fmt::format("invalid length {}, expected {}", kids.size(), expecting_), end);
    // Carrying end, the tag value ranks its own errors at the container's end too.
    Value v(tree, kids[next_++], end);
    chosen = word_index(v, names, index);
  } else {
    std::optional<Value> found;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const auto& k = tree->nodes[kids[i]];
      if (tree->text(k) != key) continue;
      if (found) throw tree->error_at(fmt::format("duplicate field `{}`", key), buffered_end_ != no_offset ? end : k.end);
      found = Value(tree, kids[i + 1], end);
    }
    if (!found) throw tree->error_at(fmt::format("missing field `{}`", key), end);
    chosen = word_index(*found, names, index);
    tag_key_ = std::string(key);
  }
  // From here on, problems in this object rank at the same offset, so note keeps the first one the
  // code meets and not the earliest in the text.
  buffered_end_ = end;
  return chosen;
}

// Sets the wording and the element limit once the variant is known. The limit has to include the
// tag, since finish compares it with the whole array.
void Object::expect_fields(std::string_view expecting, size_t fields) {
  expecting_ = std::string(expecting);
  fields_ = fields;
}

// Throws a noted fault early, before more work is done on the record. Missing fields are left for
// finish.
void Object::check() {
  if (first_) {
    reported_ = true;
    throw *first_;
  }
}

// Throws the problem that wins: a noted fault first, then a missing field, then surplus array
// elements. It does not look for unknown keys in an object.
void Object::finish() {
  // Set before anything can throw, so the destructor stays quiet whatever the outcome.
  reported_ = true;
  check();
  if (missing_) throw *missing_;
  // With fields_ at 2, an array of 3 fails as "invalid length 3"; too few elements were already
  // noted by take.
  if (array_form_ && value_.node().count > fields_) {
    const auto& n = value_.node();
    auto kids = value_.tree_->kids_of(n);
    size_t at = buffered_end_ != no_offset ? buffered_end_ : n.end;
    throw value_.tree_->error_at(fmt::format("invalid length {}, expected {}", kids.size(), expecting_), at);
  }
}

// Lists the named fields without the tag; array form has no names and gives an empty list.
std::vector<std::pair<std::string_view, Value>> Object::members() const {
  if (array_form_) return {};
  std::vector<std::pair<std::string_view, Value>> out;
  for (auto& [k, v] : value_.members()) {
    if (!tag_key_.empty() && k == tag_key_) continue;
    // Rebuilt because value_ still has the offset from before tag was called, while buffered_end_
    // is the current one.
    out.emplace_back(k, Value(v.tree_, v.node_, buffered_end_));
  }
  return out;
}

}  // namespace zn::json
