/*
 * Translates the records peers exchange between structs and JSON, in both directions. Incoming
 * text goes through read_wire or deserialize_presence into json::read, and the from_json functions
 * pull out the fields, nested records included. Outgoing records are appended to a caller's string
 * by the serialize functions, with serialize_wire writing the tag "t" first and then the payload
 * of the held variant. Key names, optional keys and the order of kinds are repeated on the reading
 * and writing sides, so a change to one needs the matching change in the other.
 */
#include "net/wire.hpp"

#include <array>

#include "files/attachment_json.hpp"
#include "json/writer.hpp"
#include "tier/read.hpp"

namespace zn::net {

namespace {

// The position is the kind's number: serialize_wire indexes this with the variant's index, and
// Wire::from_json switches on the position found. Reordering needs the variant's alternatives and
// the case labels to move along.
constexpr std::array<std::string_view, 5> kKinds = {"hello", "state", "presence", "msg", "ack"};

// Appends a JSON array of strings; an empty list gives "[]".
void put_texts(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, texts[i]);
  }
  out += ']';
}

// An absent value is written as null, so the key itself stays in the object.
nlohmann::ordered_json opt_value(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the text. The 14 keys are the ones PeerSession::from_json reads.
nlohmann::ordered_json session_value(const PeerSession& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["address"] = s.address;
  o["name"] = s.name;
  o["person"] = s.person;
  o["machine"] = s.machine;
  o["agent"] = s.agent;
  o["cwd"] = s.cwd;
  o["repo"] = opt_value(s.repo);
  o["branch"] = opt_value(s.branch);
  o["status"] = s.status;
  o["since"] = s.since ? nlohmann::ordered_json(*s.since) : nlohmann::ordered_json(nullptr);
  o["doing"] = opt_value(s.doing);
  o["tier"] = std::string(tier::tier_word(s.tier));
  o["unread"] = s.unread;
  o["is_me"] = s.is_me;
  return o;
}

// Optional texts are written as null when absent, but "approval" and "files" are left out
// altogether when there is nothing to say. Msg::from_json accepts both forms by reading them with
// opt and def.
void serialize_msg(const Msg& m, std::string& out) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = m.id;
  o["from"] = m.from;
  o["from_agent"] = opt_value(m.from_agent);
  o["from_repo"] = opt_value(m.from_repo);
  o["to"] = m.to;
  o["via"] = opt_value(m.via);
  o["reply_to"] = opt_value(m.reply_to);
  o["body"] = m.body;
  o["wake"] = m.wake;
  o["notify"] = m.notify;
  o["sent_at"] = m.sent_at;
  // The approval exactly as the ledger writer puts it (key order, escapes, key text).
  if (m.approval) o["approval"] = nlohmann::ordered_json::parse(team::signed_approval_json(*m.approval));
  if (!m.files.empty()) o["files"] = files::attachments_value(m.files);
  // Compact; non-ASCII raw; control characters as the standard short escapes or \u00xx; text that is
  // not UTF-8 written with replacement characters rather than refused.
  out += o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Reads what session_value writes: `opt` is used for the fields that may be null there, `req` for
// the rest. The 14 passed to record() is the number of fields, so a new field changes it too.
PeerSession PeerSession::from_json(const json::Value& v) {
  auto o = v.record("struct SessionInfo", 14);
  PeerSession r;
  r.address = o.req<std::string>("address");
  r.name = o.req<std::string>("name");
  r.person = o.req<std::string>("person");
  r.machine = o.req<std::string>("machine");
  r.agent = o.req<std::string>("agent");
  r.cwd = o.req<std::string>("cwd");
  r.repo = o.opt<std::string>("repo");
  r.branch = o.opt<std::string>("branch");
  r.status = o.req<std::string>("status");
  r.since = o.opt<std::int64_t>("since");
  r.doing = o.opt<std::string>("doing");
  r.tier = o.req<tier::DeliveryTier>("tier");
  r.unread = o.req<std::uint32_t>("unread");
  r.is_me = o.req<bool>("is_me");
  o.finish();
  return r;
}

// The count of 13 includes the fields that may be missing.
Msg Msg::from_json(const json::Value& v) {
  auto o = v.record("struct Message", 13);
  Msg m;
  m.id = o.req<std::string>("id");
  m.from = o.req<std::string>("from");
  m.from_agent = o.opt<std::string>("from_agent");
  m.from_repo = o.opt<std::string>("from_repo");
  m.to = o.req<std::string>("to");
  m.via = o.opt<std::string>("via");
  m.reply_to = o.opt<std::string>("reply_to");
  m.body = o.req<std::string>("body");
  m.wake = o.req<bool>("wake");
  // A message without "notify" reads as false, though serialize_msg writes the key every time.
  m.notify = o.def<bool>("notify", false);
  m.sent_at = o.req<std::int64_t>("sent_at");
  m.approval = o.opt<team::Signed<team::Approval>>("approval");
  m.files = o.def<std::vector<files::Attachment>>("files", {});
  o.finish();
  return m;
}

Presence Presence::from_json(const json::Value& v) {
  auto o = v.record("struct Presence", 4);
  Presence p;
  p.sessions = o.req<std::vector<PeerSession>>("sessions");
  p.known = o.req<std::vector<std::string>>("known");
  // serialize_presence drops "kept" and "features" when they are empty, so a missing key has to
  // read back as an empty list.
  p.kept = o.def<std::vector<std::string>>("kept", {});
  p.features = o.def<std::vector<std::string>>("features", {});
  o.finish();
  return p;
}

// Finds the kind from "t" first, since the remaining fields depend on it, then fills the matching
// variant alternative.
Wire Wire::from_json(const json::Value& v) {
  auto o = v.record("internally tagged enum Wire", 1);
  const std::size_t kind = o.tag("t", std::span<const std::string_view>(kKinds.data(), kKinds.size()));
  Wire w;
  switch (kind) {
    case 0: {
      // The count includes the tag: "t", "team" and "proto" make 3. The optional "ledger" is not
      // counted. The other kinds count alike, so ack's three fields give 4.
      o.expect_fields("struct variant Wire::hello with 2 elements", 3);
      wire::Hello h;
      h.team = o.req<std::string>("team");
      h.proto = o.req<std::uint32_t>("proto");
      // Only a well-formed digest counts; anything else under the key is ignored like an unknown key.
      if (!o.array_form())
        if (auto ledger = o.raw("ledger"); ledger && ledger->is_string()) {
          auto text = ledger->as<std::string>();
          // Exactly 64 lowercase hex digits pass. One uppercase "A" leaves h.ledger unset, and the
          // hello is still read.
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
      w.kind = wire::MsgFrame{o.req<Msg>("msg")};
      break;
    // Takes index 4, "ack", the last entry of kKinds.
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

// Appends rather than returns, so serialize_wire can place the object inside a frame. With every
// list empty the result is {"sessions":[],"known":[]}.
void serialize_presence(const Presence& p, std::string& out) {
  out += R"({"sessions":[)";
  for (std::size_t i = 0; i < p.sessions.size(); ++i) {
    if (i) out += ',';
    out += json::compact(session_value(p.sessions[i]));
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

// The standalone form, whose text deserialize_presence reads back.
std::string serialize_presence(const Presence& presence) {
  std::string out;
  serialize_presence(presence, out);
  return out;
}

// The tag is already written when the payload starts, so each branch begins its first key with a
// comma, and the closing brace is shared. A hello for team "a" with proto 1 and no ledger becomes
// {"t":"hello","team":"a","proto":1}.
void serialize_wire(const Wire& w, std::string& out) {
  out += R"({"t":)";
  json::append_string(out, kKinds[w.kind.index()]);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The branch is picked at compile time for each alternative, as their members differ; the
        // final else handles ack.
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
        } else if constexpr (std::is_same_v<K, wire::MsgFrame>) {
          out += R"(,"msg":)";
          serialize_msg(k.msg, out);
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

// Expects one whole frame's text, as read_frame_text returns it, without the length bytes.
Wire read_wire(std::string_view text) { return json::read<Wire>(text); }

Presence deserialize_presence(std::string_view text) { return json::read<Presence>(text); }

}  // namespace zn::net
