#include "net/wire.hpp"

#include <array>

#include "json/writer.hpp"

namespace zn::net {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"hello", "state", "presence", "msg", "ack"};

void put_texts(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, texts[i]);
  }
  out += ']';
}

}  // namespace

Presence Presence::from_json(const json::Value& v) {
  auto o = v.record("struct Presence", 4);
  Presence p;
  p.sessions = o.req<std::vector<ipc::SessionInfo>>("sessions");
  p.known = o.req<std::vector<std::string>>("known");
  p.kept = o.def<std::vector<std::string>>("kept", {});
  p.features = o.def<std::vector<std::string>>("features", {});
  o.finish();
  return p;
}

Wire Wire::from_json(const json::Value& v) {
  auto o = v.record("internally tagged enum Wire", 1);
  const std::size_t kind = o.tag("t", std::span<const std::string_view>(kKinds.data(), kKinds.size()));
  Wire w;
  switch (kind) {
    case 0: {
      o.expect_fields("struct variant Wire::hello with 2 elements", 3);
      wire::Hello h;
      h.team = o.req<std::string>("team");
      h.proto = o.req<std::uint32_t>("proto");
      // Only a well-formed digest counts; anything else under the key is ignored like an unknown key.
      if (!o.array_form())
        if (auto ledger = o.raw("ledger"); ledger && ledger->is_string()) {
          auto text = ledger->as<std::string>();
          if (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos)
            h.ledger = std::move(text);
        }
      w.kind = std::move(h);
      break;
    }
    case 1:
      o.expect_fields("struct variant Wire::state with 1 element", 2);
      w.kind = wire::State{o.req<team::TeamState>("state")};
      break;
    case 2:
      o.expect_fields("struct variant Wire::presence with 1 element", 2);
      w.kind = wire::PresenceFrame{o.req<Presence>("presence")};
      break;
    case 3:
      o.expect_fields("struct variant Wire::msg with 1 element", 2);
      w.kind = wire::Msg{o.req<store::Message>("msg")};
      break;
    default: {
      o.expect_fields("struct variant Wire::ack with 3 elements", 4);
      wire::Ack a;
      a.id = o.req<std::string>("id");
      a.state = o.req<std::string>("state");
      a.note = o.req<std::string>("note");
      w.kind = std::move(a);
      break;
    }
  }
  o.finish();
  return w;
}

void serialize_presence(const Presence& p, std::string& out) {
  out += R"({"sessions":[)";
  for (std::size_t i = 0; i < p.sessions.size(); ++i) {
    if (i) out += ',';
    out += json::compact(p.sessions[i].to_value());
  }
  out += R"(],"known":)";
  put_texts(p.known, out);
  if (!p.kept.empty()) {
    out += R"(,"kept":)";
    put_texts(p.kept, out);
  }
  if (!p.features.empty()) {
    out += R"(,"features":)";
    put_texts(p.features, out);
  }
  out += '}';
}

std::string serialize_presence(const Presence& presence) {
  std::string out;
  serialize_presence(presence, out);
  return out;
}

void serialize_wire(const Wire& w, std::string& out) {
  out += R"({"t":)";
  json::append_string(out, kKinds[w.kind.index()]);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, wire::Hello>) {
          out += R"(,"team":)";
          json::append_string(out, k.team);
          out += R"(,"proto":)" + std::to_string(k.proto);
          if (k.ledger) {
            out += R"(,"ledger":)";
            json::append_string(out, *k.ledger);
          }
        } else if constexpr (std::is_same_v<K, wire::State>) {
          out += R"(,"state":)";
          team::serialize_team_state(k.state, out);
        } else if constexpr (std::is_same_v<K, wire::PresenceFrame>) {
          out += R"(,"presence":)";
          serialize_presence(k.presence, out);
        } else if constexpr (std::is_same_v<K, wire::Msg>) {
          out += R"(,"msg":)";
          store::serialize_message(k.msg, out);
        } else {
          out += R"(,"id":)";
          json::append_string(out, k.id);
          out += R"(,"state":)";
          json::append_string(out, k.state);
          out += R"(,"note":)";
          json::append_string(out, k.note);
        }
      },
      w.kind);
  out += '}';
}

std::string serialize_wire(const Wire& wire) {
  std::string out;
  serialize_wire(wire, out);
  return out;
}

Wire read_wire(std::string_view text) { return json::read<Wire>(text); }

Presence deserialize_presence(std::string_view text) { return json::read<Presence>(text); }

}  // namespace zn::net
