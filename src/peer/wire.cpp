/*
 * Turns the frames that peers exchange into JSON text and back. Writing visits the variant and
 * appends to one string, handing team states and messages to the serializers of their own modules.
 * Reading parses the text, lets the tag "t" choose the variant and takes that variant's fields
 * before the record is finished. Writer and reader share no schema, so a field changed on one side
 * has to be changed on the other.
 */
#include "peer/wire.hpp"

#include <nlohmann/json.hpp>

namespace zn::net {

namespace {

// ordered_json keeps fields in insertion order, and dump() without an indent adds no spaces; it
// throws on text that is not valid UTF-8.
void append_json(const nlohmann::ordered_json& v, std::string& out) { out += v.dump(); }

void append_texts(const std::vector<std::string>& v, std::string& out) {
  append_json(nlohmann::ordered_json(v), out);
}

}  // namespace

Presence Presence::from_json(const json::Value& v) {
  auto o = v.record("struct Presence", 4);
  Presence p;
  p.sessions = o.req<std::vector<ipc::SessionInfo>>("sessions");
  p.known = o.req<std::vector<std::string>>("known");
  // The writer leaves out kept and features when they are empty, so for these two a missing key
  // has to read as an empty list.
  p.kept = o.def<std::vector<std::string>>("kept", {});
  p.features = o.def<std::vector<std::string>>("features", {});
  o.finish();
  return p;
}

void serialize_presence(const Presence& p, std::string& out) {
  out += "{\"sessions\":[";
  for (std::size_t i = 0; i < p.sessions.size(); ++i) {
    if (i) out += ',';
    append_json(p.sessions[i].to_value(), out);
  }
  out += "],\"known\":";
  append_texts(p.known, out);
  if (!p.kept.empty()) {
    out += ",\"kept\":";
    append_texts(p.kept, out);
  }
  if (!p.features.empty()) {
    out += ",\"features\":";
    append_texts(p.features, out);
  }
  out += '}';
}

Presence deserialize_presence(std::string_view text) { return json::read<Presence>(text); }

std::string serialize_wire(const Wire& frame) {
  std::string out;
  out.reserve(128);
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, WireHello>) {
          out += "{\"t\":\"hello\",\"team\":";
          append_json(nlohmann::ordered_json(f.team), out);
          out += ",\"proto\":" + std::to_string(f.proto) + "}";
        } else if constexpr (std::is_same_v<T, WireState>) {
          out += "{\"t\":\"state\",\"state\":";
          team::serialize_team_state(f.state, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, WirePresence>) {
          out += "{\"t\":\"presence\",\"presence\":";
          serialize_presence(f.presence, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, WireMsg>) {
          out += "{\"t\":\"msg\",\"msg\":";
          store::serialize_message(f.msg, out);
          out += '}';
        } else {
          // This branch is the ack. A new alternative added to Wire would land here and fail to
          // compile unless it had id, state and note.
          nlohmann::ordered_json o;
          o["t"] = "ack";
          o["id"] = f.id;
          o["state"] = f.state;
          o["note"] = f.note;
          append_json(o, out);
        }
      },
      frame);
  return out;
}

Wire wire_from_json(std::string_view text) {
  auto doc = json::Document::parse(text);
  auto o = doc.root().record("internally tagged enum Wire", 4);
  // kind is the position in this list, so the order must match the cases below; ack, at position
  // 4, is the default.
  const std::size_t kind = o.tag("t", {"hello", "state", "presence", "msg", "ack"});
  Wire out;
  switch (kind) {
    case 0: {
      // The count includes the tag: 3 stands for t, team and proto.
      o.expect_fields("struct variant Wire::Hello", 3);
      WireHello h;
      h.team = o.req<std::string>("team");
      h.proto = o.req<std::uint32_t>("proto");
      out = std::move(h);
      break;
    }
    case 1: {
      o.expect_fields("struct variant Wire::State", 2);
      WireState s;
      if (auto v = o.raw("state", true)) {
        try {
          s.state = team::team_state_from_content(*v);
        } catch (const json::ParseError&) {
          // finish() runs before the rethrow, so if it throws as well, the caller gets its error
          // instead of the content's.
          o.finish();
          throw;
        }
      }
      out = std::move(s);
      break;
    }
    case 2: {
      o.expect_fields("struct variant Wire::Presence", 2);
      out = WirePresence{o.req<Presence>("presence")};
      break;
    }
    case 3: {
      o.expect_fields("struct variant Wire::Msg", 2);
      WireMsg m;
      if (auto v = o.raw("msg", true)) {
        try {
          m.msg = store::message_from_content(*v);
        } catch (const json::ParseError&) {
          o.finish();
          throw;
        }
      }
      out = std::move(m);
      break;
    }
    default: {
      o.expect_fields("struct variant Wire::Ack", 4);
      WireAck a;
      a.id = o.req<std::string>("id");
      a.state = o.req<std::string>("state");
      a.note = o.req<std::string>("note");
      out = std::move(a);
      break;
    }
  }
  o.finish();
  return out;
}

}  // namespace zn::net
