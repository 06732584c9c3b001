/*
 * Turns dispatch messages into JSON text and back. On the way in, the text is parsed into a
 * document, the member "t" picks a case, and that case pulls its fields out of the root object
 * into one alternative of the message's variant. On the way out, a visitor picks a branch by the
 * variant's type and appends members to a string by hand, so the order of the calls is the order
 * of the fields. The two directions share no table of fields: a field added to a message must be
 * added to its parse case and its write branch. A status has its own reader and writer, used both
 * inside beats and alone.
 */
#include "dispatch/wire/messages.hpp"

#include <array>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zn::json {

// Must stay above the reader of Status, which asks for a Choices value; C++ requires a
// specialization to be declared before the first use that would instantiate it. A list that is
// missing becomes an empty one.
template <>
struct Read<dispatch::wire::Choices> {
  static dispatch::wire::Choices read(const Value& v) {
    auto o = v.object("struct Choices");
    dispatch::wire::Choices c;
    c.hosts = o.def<std::vector<std::string>>("hosts", {});
    c.services = o.def<std::vector<std::string>>("services", {});
    c.apps = o.def<std::vector<std::string>>("apps", {});
    o.finish();
    return c;
  }
};

// Each field has a fallback, so the object {} reads as a default Status: not off, no actions, no
// choices, no allow_error. The beat around it is stricter and requires the member "status" itself.
template <>
struct Read<dispatch::wire::Status> {
  static dispatch::wire::Status read(const Value& v) {
    auto o = v.object("struct Status");
    dispatch::wire::Status s;
    s.off = o.def<bool>("off", false);
    s.actions = o.def<std::vector<std::string>>("actions", {});
    s.choices = o.def<dispatch::wire::Choices>("choices", {});
    s.allow_error = o.opt<std::string>("allow_error");
    o.finish();
    return s;
  }
};

}  // namespace zn::json

namespace zn::dispatch::wire {

namespace {

using Json = nlohmann::ordered_json;

// The position of a name is the case label in parse_up, so "report" at index 4 is handled by case
// 4. Insert or reorder names only together with those labels; write_up spells the same names again
// in its calls to start.
constexpr std::array<std::string_view, 5> kUpKinds = {"pair", "hello", "beat", "ack", "report"};
// Tied by position to the case labels in parse_down, in the same way.
constexpr std::array<std::string_view, 5> kDownKinds = {"paired", "welcome", "refused", "order", "revoked"};

// The kind named by the member "t" (kinds.size() for a name this side does not know).
template <size_t N>
size_t kind_of(const json::Value& root, const std::array<std::string_view, N>& kinds) {
  std::optional<json::Value> tag;
  // The tag may stand anywhere in the object. The loop goes on after finding it, so that a second
  // "t" is refused instead of one of the two silently winning.
  for (const auto& [key, value] : root.members()) {
    if (key != "t") continue;
    if (tag) value.fail("duplicate field `t`");
    tag = value;
  }
  if (!tag) throw root.error("missing field `t`");
  const std::string& name = tag->str();
  for (size_t i = 0; i < N; ++i)
    if (kinds[i] == name) return i;
  // One past the last index, 5 for both tables, matches no numbered case and so reaches the
  // default branch of the switch.
  return N;
}

// The value of an optional field given as any JSON value: missing or null is none.
std::optional<Json> opt_value(json::Object& o, std::string_view key) {
  auto v = o.raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->to_json();
}

// Decides on the comma from the last byte alone: after {"t":"ack" the key order gives ,"order":
// while right after an opening brace no comma is added. The caller must append the value next,
// before another key.
void put_key(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out += ',';
  json::append_string(out, key);
  out += ':';
}
void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  json::append_string(out, value);
}
void put_uint(std::string& out, std::string_view key, uint64_t value) {
  put_key(out, key);
  out += std::to_string(value);
}
void put_texts(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  put_key(out, key);
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, values[i]);
  }
  out += ']';
}
// Leaves the object open, for example {"t":"ack" for an ack; each caller appends its members and
// then the closing brace.
std::string start(std::string_view kind) {
  std::string out = "{";
  put_text(out, "t", kind);
  return out;
}

// Text as a debug form shows it: quoted, with backslash escapes.
std::string debug_text(std::string_view s) { return json::quote(s); }

}  // namespace

Up parse_up(std::string_view text) {
  auto doc = json::Document::parse(text);
  auto root = doc.root();
  auto o = root.object("internally tagged enum Up");
  Up m;
  switch (kind_of(root, kUpKinds)) {
    case 0: {
      Up::Pair p;
      // The number is only read here, not compared with a supported version; that decision is left
      // to the caller.
      p.v = o.req<uint32_t>("v");
      p.secret = o.req<std::string>("secret");
      p.name = o.req<std::string>("name");
      p.os = o.req<std::string>("os");
      p.version = o.req<std::string>("version");
      m.kind = std::move(p);
      break;
    }
    case 1: {
      Up::Hello h;
      h.v = o.req<uint32_t>("v");
      h.version = o.req<std::string>("version");
      h.os = o.req<std::string>("os");
      m.kind = std::move(h);
      break;
    }
    case 2: m.kind = Up::Beat{o.req<Status>("status")}; break;
    case 3: m.kind = Up::Ack{o.req<std::string>("order")}; break;
    case 4: {
      Up::Report r;
      r.order = o.req<std::string>("order");
      r.ok = o.req<bool>("ok");
      r.result = opt_value(o, "result");
      r.error = o.opt<std::string>("error");
      m.kind = std::move(r);
      break;
    }
    // An unknown kind is not an error: the message becomes Other, which keeps neither the kind's
    // name nor its fields.
    default: m.kind = Up::Other{};
  }
  o.finish();
  return m;
}

Down parse_down(std::string_view text) {
  auto doc = json::Document::parse(text);
  auto root = doc.root();
  auto o = root.object("internally tagged enum Down");
  Down m;
  switch (kind_of(root, kDownKinds)) {
    case 0: m.kind = Down::Paired{o.req<std::string>("central")}; break;
    case 1: m.kind = Down::Welcome{o.req<uint32_t>("v")}; break;
    case 2: m.kind = Down::Refused{o.req<std::string>("reason")}; break;
    case 3: {
      Down::Order r;
      r.id = o.req<std::string>("id");
      r.action = o.req<std::string>("action");
      // Without this member, args keeps its default, a JSON null. What the arguments may contain
      // is not checked here.
      if (auto args = o.raw("args", true)) r.args = args->to_json();
      m.kind = std::move(r);
      break;
    }
    case 4: m.kind = Down::Revoked{}; break;
    default: m.kind = Down::Other{};
  }
  o.finish();
  return m;
}

Status parse_status(std::string_view text) { return json::read<Status>(text); }

// Adds neither a key nor a comma before the object, so a caller that embeds it writes the key
// first, as the beat branch does. Empty lists are still written: a default Status gives
// {"off":false,"actions":[],"choices":{"hosts":[],"services":[],"apps":[]}}. Only allow_error is
// left out when unset.
void write_status(const Status& s, std::string& out) {
  std::string obj = "{";
  put_key(obj, "off");
  obj += s.off ? "true" : "false";
  put_texts(obj, "actions", s.actions);
  put_key(obj, "choices");
  std::string choices = "{";
  put_texts(choices, "hosts", s.choices.hosts);
  put_texts(choices, "services", s.choices.services);
  put_texts(choices, "apps", s.choices.apps);
  choices += '}';
  obj += choices;
  if (s.allow_error) put_text(obj, "allow_error", *s.allow_error);
  obj += '}';
  out += obj;
}

std::string status_text(const Status& s) {
  std::string out;
  write_status(s, out);
  return out;
}

void write_result_field(std::string& out, const Json& value) {
  put_key(out, "result");
  out += json::compact(value);
}

std::string write_up(const Up& m) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Up::Pair>) {
          std::string out = start("pair");
          put_uint(out, "v", k.v);
          put_text(out, "secret", k.secret);
          put_text(out, "name", k.name);
          put_text(out, "os", k.os);
          put_text(out, "version", k.version);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Up::Hello>) {
          std::string out = start("hello");
          put_uint(out, "v", k.v);
          put_text(out, "version", k.version);
          put_text(out, "os", k.os);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Up::Beat>) {
          std::string out = start("beat");
          put_key(out, "status");
          write_status(k.status, out);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Up::Ack>) {
          std::string out = start("ack");
          put_text(out, "order", k.order);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Up::Report>) {
          std::string out = start("report");
          put_text(out, "order", k.order);
          put_key(out, "ok");
          out += k.ok ? "true" : "false";
          // Both members depend only on whether they are set, not on ok; keeping the three
          // consistent is up to whoever builds the report.
          if (k.result) write_result_field(out, *k.result);
          if (k.error) put_text(out, "error", *k.error);
          return out + '}';
        } else {
          // Never sent: an unknown kind has no name of its own to write.
          return start("other") + '}';
        }
      },
      m.kind);
}

std::string write_down(const Down& m) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Down::Paired>) {
          std::string out = start("paired");
          put_text(out, "central", k.central);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Down::Welcome>) {
          std::string out = start("welcome");
          put_uint(out, "v", k.v);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Down::Refused>) {
          std::string out = start("refused");
          put_text(out, "reason", k.reason);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Down::Order>) {
          std::string out = start("order");
          put_text(out, "id", k.id);
          put_text(out, "action", k.action);
          put_key(out, "args");
          // Written even when null, unlike the optional members of a report, so an order's text
          // has an "args" member in every case.
          out += json::compact(k.args);
          return out + '}';
        } else if constexpr (std::is_same_v<K, Down::Revoked>) {
          return start("revoked") + '}';
        } else {
          // This branch takes whatever alternative has no branch above. A kind newly added to Down
          // would still compile and go out as "other", which parse_down reads as Other, so give it
          // a branch here and in describe.
          return start("other") + '}';
        }
      },
      m.kind);
}

std::string describe(const Down& m) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Down::Paired>) {
          return fmt::format("Paired {{ central: {} }}", debug_text(k.central));
        } else if constexpr (std::is_same_v<K, Down::Welcome>) {
          return fmt::format("Welcome {{ v: {} }}", k.v);
        } else if constexpr (std::is_same_v<K, Down::Refused>) {
          return fmt::format("Refused {{ reason: {} }}", debug_text(k.reason));
        } else if constexpr (std::is_same_v<K, Down::Order>) {
          // The id and action are quoted and escaped, while args appears as plain compact JSON,
          // for example Order { id: "a1", action: "app.logs", args: {} }. Doubled braces in the
          // format string print as single ones.
          return fmt::format("Order {{ id: {}, action: {}, args: {} }}", debug_text(k.id), debug_text(k.action),
                             json::compact(k.args));
        } else if constexpr (std::is_same_v<K, Down::Revoked>) {
          return "Revoked";
        } else {
          return "Other";
        }
      },
      m.kind);
}

}  // namespace zn::dispatch::wire
