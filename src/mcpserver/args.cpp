/*
 * Reads the loosely typed JSON arguments of a tool call into typed records, and builds the JSON
 * Schemas that tell a client what those arguments may be. The schemas come from static tables run
 * through make_schema, while the readers compare key names by hand inside walk. Nothing ties the
 * two together, so a field that is added, renamed or made optional must be changed in its table
 * and in its reader. Problems in the arguments leave through refuse as an ArgumentError; finished
 * schemas are kept for the life of the process.
 */
#include "mcpserver/args.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "rt/error.hpp"

namespace zn::mcpserver {

// ---- Field descriptions (also the schema's) ----

namespace {

enum class Type { text, boolean, u64, text_list };

// One argument as the schema shows it. `required` decides three things in make_schema: whether
// null is accepted, whether a default is given, and whether the name is listed under "required".
struct Field {
  std::string_view name;
  Type type;
  bool required;
  std::string_view description;
};

// The fields of one tool's arguments; `type_name` appears only in make_schema's error.
struct Record {
  std::string_view type_name;
  std::vector<Field> fields;
};

const Record list_record{
    "ListArgs",
    {{"filter", Type::text, false,
      "Only sessions matching this text (person, session, agent, repo, branch, directory or what it's doing)."},
     {"all", Type::boolean, false, "Also list sessions that went offline in the last day."}}};

const Record send_record{
    "SendArgs",
    {{"to", Type::text, true, "\"person/session\" (or just \"session\")."},
     {"message", Type::text, true, "The message, with the point in the first line."},
     {"reply_to", Type::text, false, "Id of the message you are replying to."},
     {"notify", Type::boolean, false,
      "Also pop it up on that person's screen: a heads-up, for when they must act themselves. `to` may then be your\n"
      "own user's name, to reach them."},
     {"files", Type::text_list, false,
      "Paths of text files in your working folder or repository to send with it (markdown, code, JSON, logs, config; "
      "no\nbinaries, no hidden files): at most 10, 256 KB each, 512 KB in all. The recipient gets copies."}}};

const Record ask_record{
    "AskArgs",
    {{"question", Type::text, true, "What they need to decide: who asks for what, and why."},
     {"about", Type::text, false,
      "When it's about a teammate's message, its id (the `id=\"\u2026\"` of their `<zephanor-message>`): your user "
      "sees that\nrequest in the pop-up, and its sender gets the answer signed by this machine."}}};

const Record inbox_record{
    "InboxArgs",
    {{"wait_secs", Type::u64, false,
      "If nothing is waiting, wait up to this many seconds for a message (max 600). Default 0."}}};

// ---- Schemas ----

Json type_schema(Type t) {
  // Gives the schema of the bare type; make_schema adds null, the description and the default.
  Json s = Json::object();
  switch (t) {
    case Type::text: s["type"] = "string"; break;
    case Type::boolean: s["type"] = "boolean"; break;
    case Type::u64:
      s["type"] = "integer";
      s["format"] = "uint64";
      s["minimum"] = 0;
      break;
    case Type::text_list:
      s["type"] = "array";
      s["items"] = Json{{"type", "string"}};
      break;
  }
  return s;
}

// For example, the optional `filter` becomes type ["string", "null"] with default null, while the
// required `to` keeps type "string", has no default and is named under "required".
Json make_schema(const Record& r) {
  Json root = Json::object();
  root["type"] = "object";
  for (const auto& f : r.fields) {
    Json p = type_schema(f.type);
    // An optional field accepts null as well, in the type's own place.
    if (!f.required) p["type"] = Json::array({p["type"], "null"});
    p["description"] = f.description;
    if (!f.required) p["default"] = nullptr;
    root["properties"][std::string(f.name)] = std::move(p);
    // The key comes into being with the first required field, so the schemas of ListArgs and
    // InboxArgs have no "required" at all.
    if (f.required) root["required"].push_back(f.name);
  }
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  if (!root["type"].is_string() || root["type"] != "object")
    throw Error(fmt::format("Invalid input schema for `{}`: the root is not an object type", r.type_name));
  return root;
}

// ---- Reading ----

[[noreturn]] void refuse(std::string_view text) {
  // The prefix already ends in a colon, so a full text reads: failed to deserialize parameters:
  // missing field `to`.
  throw ArgumentError(mcp::code::invalid_params, fmt::format("{} {}", args_error_prefix, text));
}

// Walks the arguments' members in order; `read(key, value)` returns false for keys of no field.
template <typename F>
void walk(const Json& arguments, F read) {
  // Null arguments are read as an empty object, so a call without any fails only where a field is
  // required. The callback runs inside the try, so a ParseError thrown while it converts a value
  // is refused in the same way as one from the document itself.
  try {
    auto doc = json::Document::from(arguments.is_null() ? Json::object() : arguments);
    for (const auto& [key, value] : doc.root().members()) read(key, value);
  } catch (const json::ParseError& e) {
    refuse(e.bare());
  }
}

// An explicit null means the same as leaving the field out, which matches the null the schema
// allows for optional fields. The other opt_ readers keep the same rule.
std::optional<std::string> opt_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.str();
}
std::optional<bool> opt_bool(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.boolean();
}
// Only the list as a whole may be null; its elements are read as plain strings. An empty list
// stays an empty list and does not become an absent one.
std::optional<std::vector<std::string>> opt_list(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.elements()) out.push_back(e.str());
  return out;
}
std::optional<std::uint64_t> opt_u64(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.integer<std::uint64_t>();
}

// Does not return: refuse throws.
void missing(std::string_view field) { refuse(fmt::format("missing field `{}`", field)); }

}  // namespace

ListArgs read_list_args(const Json& arguments) {
  ListArgs a;
  walk(arguments, [&](std::string_view k, const json::Value& v) {
    if (k == "filter") a.filter = opt_text(v);
    else if (k == "all") a.all = opt_bool(v);
  });
  return a;
}

SendArgs read_send_args(const Json& arguments) {
  SendArgs a;
  // Presence is tracked apart from the value, so an empty string counts as given and only an
  // absent key is reported as missing.
  bool to = false, message = false;
  walk(arguments, [&](std::string_view k, const json::Value& v) {
    // Required fields are read directly, without the opt_ step that turns null into an absent
    // value.
    if (k == "to") a.to = v.str(), to = true;
    else if (k == "message") a.message = v.str(), message = true;
    else if (k == "reply_to") a.reply_to = opt_text(v);
    else if (k == "notify") a.notify = opt_bool(v);
    else if (k == "files") a.files = opt_list(v);
  });
  // Checked after the walk, so a value that cannot be read is reported before a missing field;
  // with both fields absent, only `to` is named.
  if (!to) missing("to");
  if (!message) missing("message");
  return a;
}

AskArgs read_ask_args(const Json& arguments) {
  AskArgs a;
  bool question = false;
  walk(arguments, [&](std::string_view k, const json::Value& v) {
    if (k == "question") a.question = v.str(), question = true;
    else if (k == "about") a.about = opt_text(v);
  });
  if (!question) missing("question");
  return a;
}

InboxArgs read_inbox_args(const Json& arguments) {
  InboxArgs a;
  walk(arguments, [&](std::string_view k, const json::Value& v) {
    if (k == "wait_secs") a.wait_secs = opt_u64(v);
  });
  return a;
}

// The local static is built on the first call, and the language makes other threads wait for it;
// if make_schema throws, the next call tries again. Do not call this from another file's static
// initialiser, which may run before the tables above are set up.
std::shared_ptr<const Json> list_args_schema() {
  static const auto s = std::make_shared<const Json>(make_schema(list_record));
  return s;
}
std::shared_ptr<const Json> send_args_schema() {
  static const auto s = std::make_shared<const Json>(make_schema(send_record));
  return s;
}
std::shared_ptr<const Json> ask_args_schema() {
  static const auto s = std::make_shared<const Json>(make_schema(ask_record));
  return s;
}
std::shared_ptr<const Json> inbox_args_schema() {
  static const auto s = std::make_shared<const Json>(make_schema(inbox_record));
  return s;
}

}  // namespace zn::mcpserver
