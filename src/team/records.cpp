/*
 * Turns ledger records into JSON text and back. The writers append to a string the caller owns,
 * with keys in a fixed order and no spaces, so equal records give equal bytes; signed records wrap
 * a body writer's output together with the signer's key and the signature. The readers check size
 * limits on the parsed JSON before converting entries, and turn either spelling of a key into the
 * same 32 bytes. History gets its order and loses its duplicates when a whole ledger is read,
 * which needs the ledger's id first.
 */
#include "team/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "json/writer.hpp"

namespace zn::team {

namespace {

// Strings as the signature format fixes them: quote, backslash and the control characters escaped,
// "/", DEL and non-ASCII written raw.
void put_string(std::string_view s, std::string& out) { json::append_string(out, s); }

// Writes the quoted key and its colon only; commas are left to the caller, here and in the other
// helpers.
void put_key(std::string_view key, std::string& out) {
  put_string(key, out);
  out.push_back(':');
}

void put_int(std::int64_t v, std::string& out) { out += fmt::format("{}", v); }
void put_bool(bool v, std::string& out) { out += v ? "true" : "false"; }

// An absent value becomes null instead of being left out, so the record keeps the same set of keys
// either way.
void put_opt_string(const std::optional<std::string>& v, std::string& out) {
  if (v)
    put_string(*v, out);
  else
    out += "null";
}

// The general form has no definition: put_signed reaches each body's writer through the
// specializations below, and a new signed type without one fails to build.
template <typename T>
void put_body(const T& body, std::string& out);
template <>
void put_body(const Meta& b, std::string& out) { serialize_meta(b, out); }
template <>
void put_body(const Member& b, std::string& out) { serialize_member(b, out); }
template <>
void put_body(const Invite& b, std::string& out) { serialize_invite(b, out); }
template <>
void put_body(const Link& b, std::string& out) { serialize_link(b, out); }
template <>
void put_body(const Approval& b, std::string& out) { serialize_approval(b, out); }
template <>
void put_body(const Seal& b, std::string& out) { serialize_seal(b, out); }

// The key and the signature stand outside the body, so the text between "body": and ,"by": is
// exactly what the body's own writer gives.
template <typename T>
void put_signed(const Signed<T>& s, std::string& out) {
  out += "{";
  put_key("body", out);
  put_body(s.body, out);
  out += ",";
  put_key("by", out);
  serialize_key_hex(s.by, out);
  out += ",";
  put_key("sig", out);
  put_string(s.sig, out);
  out += "}";
}

// std::map walks its keys in sorted order, so the text does not depend on the order in which
// entries were inserted. An empty map gives {}.
template <typename T>
void put_signed_map(const std::map<std::string, Signed<T>>& map, std::string& out) {
  out += "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",";
    first = false;
    put_key(k, out);
    put_signed(v, out);
  }
  out += "}";
}

// A field's name as a template argument.
template <std::size_t N>
struct FieldName {
  // N counts the closing zero ("held" gives 5), so text is a complete C string and can go straight
  // into an error message. The copy is needed because a string literal can't be a template
  // argument itself.
  char text[N];
  constexpr FieldName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// One of a ledger's maps, refused before its records are read when it holds more entries than a ledger
// may: reading a record's keys costs curve checks.
template <typename Map, FieldName Key, std::size_t Limit = kMaxLedgerEntries>
struct CappedMap {
  Map map;
  static CappedMap from_json(const json::Value& v) {
    // Exactly Limit entries still pass. A value that isn't an object skips this test and goes to
    // the map's own conversion below.
    if (v.is_object() && v.members().size() > Limit)
      v.fail(fmt::format("ledger too large: more than {} entries in {}", Limit, Key.text));
    return {v.as<Map>()};
  }
};

// A list refused before it is read when longer than `Limit`.
template <FieldName Key, std::size_t Limit, typename T = std::string>
struct CappedList {
  std::vector<T> list;
  static CappedList from_json(const json::Value& v) {
    // As with the maps, the count is taken from the parsed JSON, before the first element is
    // converted to T.
    if (v.is_array() && v.elements().size() > Limit)
      v.fail(fmt::format("ledger too large: more than {} entries in {}", Limit, Key.text));
    return {v.as<std::vector<T>>()};
  }
};

// A record's text refused when longer than `Limit` bytes.
template <FieldName Key, std::size_t Limit>
struct CappedText {
  std::string text;
  static CappedText from_json(const json::Value& v) {
    // The limit counts bytes, not characters: "é" in UTF-8 uses up two.
    if (v.is_string() && v.str().size() > Limit)
      v.fail(fmt::format("ledger too large: more than {} bytes in {}", Limit, Key.text));
    return {v.str()};
  }
};

// The position in this list is the number of the RecordKind: the writer indexes it with the enum
// and the reader casts the index back, "meta" being 3. Reordering one without the other would turn
// records into another kind.
constexpr std::array<std::string_view, 7> kKindNames{"admit", "remove", "leave", "meta", "link", "invite", "ack"};

struct Kind {
  std::size_t kind = 0;
  static Kind from_json(const json::Value& v) { return {v.variant(kKindNames)}; }
};

// A record id: 64 lower-case hex characters.
struct IdText {
  RecordId id{};
  static IdText from_json(const json::Value& v) {
    auto bytes = crypto::unhex_array<32>(v.str(), /*lower_only=*/true);
    if (!bytes) v.fail("invalid record id: expected 64 lower-case hex characters");
    return {*bytes};
  }
};

template <typename T>
T read_text(std::string_view text) {
  return json::read<T>(text);
}

}  // namespace

// ---- Keys ----

std::string key_hex(const EndpointId& key) { return crypto::hex(key); }

// The length alone picks the spelling: 64 characters are read as hex, any other length as base32.
// A 32-byte key has 256 bits and base32 carries 5 per character, so 52 characters (260 bits) are
// needed. Throws Error on text that fits neither.
EndpointId parse_key_text(std::string_view text) {
  EndpointId key{};
  if (text.size() == 64) {
    auto bytes = crypto::unhex_array<32>(text, /*lower_only=*/true);
    if (!bytes) throw Error("invalid key: expected 64 lower-case hex characters");
    key = *bytes;
  } else {
    // Base32 is raised to upper case before decoding, so either case is taken there, while hex is
    // held to lower case.
    std::string upper(text);
    for (auto& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    auto bytes = crypto::unbase32(upper);
    if (!bytes || bytes->size() != key.size())
      throw Error("invalid key: expected 64 hex or 52 base32 characters");
    std::copy(bytes->begin(), bytes->end(), key.begin());
  }
  // Stands after both branches, since 32 well-decoded bytes need not be a point of the curve
  // whichever spelling they came from.
  if (!crypto::is_curve_point(key)) throw Error("invalid key: not a point of the curve");
  return key;
}

KeyText KeyText::from_json(const json::Value& v) {
  const std::string& text = v.str();
  try {
    return KeyText{parse_key_text(text)};
  } catch (const json::ParseError&) {
    // A ParseError passes unchanged; this clause has to come first, or the broader one below could
    // catch it and wrap it a second time.
    throw;
  } catch (const Error& e) {
    // A plain Error knows nothing of the JSON value, so its message is raised again through that
    // value. Nothing is returned after this call: it must throw.
    v.fail(e.message());
  }
}

void serialize_key_hex(const EndpointId& key, std::string& out) { put_string(key_hex(key), out); }

// ---- Record writers ----

void serialize_meta(const Meta& m, std::string& out) {
  out += "{";
  put_key("name", out);
  put_string(m.name, out);
  out += ",";
  put_key("relay", out);
  put_opt_string(m.relay, out);
  out += ",";
  put_key("ts", out);
  put_int(m.ts, out);
  out += "}";
}

void serialize_member(const Member& m, std::string& out) {
  out += "{";
  put_key("endpoint", out);
  serialize_key_hex(m.endpoint, out);
  out += ",";
  put_key("person", out);
  put_string(m.person, out);
  out += ",";
  put_key("machine", out);
  put_string(m.machine, out);
  out += ",";
  put_key("active", out);
  put_bool(m.active, out);
  out += ",";
  put_key("ts", out);
  put_int(m.ts, out);
  out += "}";
}

// Writes all six fields whatever they hold: an absent person or used_by becomes null, and reusable
// is written even when false, though the reader accepts an invite without it.
void serialize_invite(const Invite& i, std::string& out) {
  out += "{";
  put_key("hash", out);
  put_string(i.hash, out);
  out += ",";
  put_key("expires", out);
  put_int(i.expires, out);
  out += ",";
  put_key("person", out);
  put_opt_string(i.person, out);
  out += ",";
  put_key("used_by", out);
  if (i.used_by)
    serialize_key_hex(*i.used_by, out);
  else
    out += "null";
  out += ",";
  put_key("ts", out);
  put_int(i.ts, out);
  out += ",";
  put_key("reusable", out);
  put_bool(i.reusable, out);
  out += "}";
}

void serialize_link(const Link& l, std::string& out) {
  out += "{";
  put_key("secret", out);
  put_string(l.secret, out);
  out += ",";
  put_key("ts", out);
  put_int(l.ts, out);
  out += "}";
}

void serialize_seal(const Seal& s, std::string& out) {
  out += "{";
  put_key("endpoint", out);
  serialize_key_hex(s.endpoint, out);
  out += ",";
  put_key("removal", out);
  put_string(s.removal, out);
  out += ",";
  put_key("held", out);
  out += "[";
  // The held entries keep the order of the list and are not sorted here, so the same entries in
  // another order give other bytes.
  for (std::size_t i = 0; i < s.held.size(); ++i) {
    if (i) out += ",";
    put_string(s.held[i], out);
  }
  out += "]}";
}

void serialize_approval(const Approval& a, std::string& out) {
  out += "{";
  put_key("about", out);
  put_string(a.about, out);
  out += ",";
  put_key("asker", out);
  put_string(a.asker, out);
  out += ",";
  put_key("approver", out);
  put_string(a.approver, out);
  out += ",";
  put_key("approved", out);
  put_bool(a.approved, out);
  out += ",";
  put_key("question", out);
  put_string(a.question, out);
  out += ",";
  put_key("request", out);
  put_string(a.request, out);
  out += ",";
  put_key("note", out);
  put_string(a.note, out);
  out += ",";
  put_key("at", out);
  put_int(a.at, out);
  out += "}";
}

void serialize_signed_approval(const Signed<Approval>& s, std::string& out) { put_signed(s, out); }

// Appends a fragment, the key and its map, without a comma or outer braces; the caller must
// already be inside an object and place the commas.
void serialize_signed_members(std::string_view key, const SignedMembers& members, std::string& out) {
  put_key(key, out);
  put_signed_map(members, out);
}

// The first seven fields are written in every ledger, with null for an absent link. Attestations,
// seals, witnesses and history appear only when they hold something, and the reader takes their
// absence as empty, so a ledger without them survives the round trip.
void serialize_team_state(const TeamState& s, std::string& out) {
  out += "{";
  put_key("id", out);
  put_string(s.id, out);
  out += ",";
  put_key("founder", out);
  serialize_key_hex(s.founder, out);
  out += ",";
  put_key("meta", out);
  put_signed(s.meta, out);
  out += ",";
  serialize_signed_members("admissions", s.admissions, out);
  out += ",";
  serialize_signed_members("members", s.members, out);
  out += ",";
  put_key("invites", out);
  put_signed_map(s.invites, out);
  out += ",";
  put_key("link", out);
  if (s.link)
    put_signed(*s.link, out);
  else
    out += "null";
  // Each optional part brings its own leading comma, so leaving out any of them leaves no stray
  // comma. This works because link, written just before, is never omitted.
  if (!s.attestations.empty()) {
    out += ",";
    put_key("attestations", out);
    out += "{";
    bool first = true;
    // Attestations are plain strings without a body or signer, so they can't go through
    // put_signed_map and get their own loop.
    for (const auto& [k, v] : s.attestations) {
      if (!first) out += ",";
      first = false;
      put_key(k, out);
      put_string(v, out);
    }
    out += "}";
  }
  if (!s.seals.empty()) {
    out += ",";
    put_key("seals", out);
    put_signed_map(s.seals, out);
  }
  if (!s.witnesses.empty()) {
    out += ",";
    put_key("witnesses", out);
    put_signed_map(s.witnesses, out);
  }
  if (!s.history.empty()) {
    out += ",";
    put_key("history", out);
    out += "[";
    for (std::size_t i = 0; i < s.history.size(); ++i) {
      if (i) out += ",";
      serialize_history_record(s.history[i], out);
    }
    out += "]";
  }
  out += "}";
}

// The record's body goes out as one escaped string, not as nested JSON, so JSON held in it is not
// parsed or reordered on the way. Parents are written as hex in the order they are held.
void serialize_history_record(const HistoryRecord& r, std::string& out) {
  out += "{";
  put_key("kind", out);
  put_string(kKindNames[static_cast<std::size_t>(r.kind)], out);
  out += ",";
  put_key("by", out);
  serialize_key_hex(r.by, out);
  out += ",";
  put_key("target", out);
  serialize_key_hex(r.target, out);
  out += ",";
  put_key("parents", out);
  out += "[";
  for (std::size_t i = 0; i < r.parents.size(); ++i) {
    if (i) out += ",";
    put_string(crypto::hex(r.parents[i]), out);
  }
  out += "],";
  put_key("ts", out);
  put_int(r.ts, out);
  out += ",";
  put_key("subject", out);
  put_string(r.subject, out);
  out += ",";
  put_key("body", out);
  put_string(r.body, out);
  out += ",";
  put_key("sig", out);
  put_string(r.sig, out);
  out += "}";
}

template <typename T>
std::string signed_json(const Signed<T>& rec) {
  std::string out;
  put_signed(rec, out);
  return out;
}
// The template's definition is in this .cpp, so other sources can link only to the types listed
// here. Signed approvals have their own function, signed_approval_json.
template std::string signed_json(const Signed<Meta>&);
template std::string signed_json(const Signed<Member>&);
template std::string signed_json(const Signed<Invite>&);
template std::string signed_json(const Signed<Link>&);

std::string team_state_json(const TeamState& state) {
  std::string out;
  serialize_team_state(state, out);
  return out;
}

std::string signed_approval_json(const Signed<Approval>& signed_approval) {
  std::string out;
  serialize_signed_approval(signed_approval, out);
  return out;
}

// ---- Record readers ----

Meta Meta::from_json(const json::Value& v) {
  // The number passed with the type's name equals the count of fields read after it, here and in
  // the readers below: 3 for Meta, 11 for TeamState. A new field changes both.
  auto o = v.record("struct Meta", 3);
  Meta m;
  m.name = o.req<std::string>("name");
  // Counterpart of put_opt_string: the null written for an absent relay comes back as an empty
  // optional.
  m.relay = o.opt<std::string>("relay");
  m.ts = o.req<std::int64_t>("ts");
  o.finish();
  return m;
}

Member Member::from_json(const json::Value& v) {
  auto o = v.record("struct Member", 5);
  Member m;
  // Only the 32 bytes are kept, not the spelling: an endpoint received in base32 is written back
  // as hex.
  m.endpoint = o.req<KeyText>("endpoint").key;
  m.person = o.req<std::string>("person");
  m.machine = o.req<std::string>("machine");
  m.active = o.req<bool>("active");
  m.ts = o.req<std::int64_t>("ts");
  o.finish();
  return m;
}

Invite Invite::from_json(const json::Value& v) {
  auto o = v.record("struct Invite", 6);
  Invite i;
  i.hash = o.req<std::string>("hash");
  i.expires = o.req<std::int64_t>("expires");
  i.person = o.opt<std::string>("person");
  if (auto by = o.opt<KeyText>("used_by")) i.used_by = by->key;
  i.ts = o.req<std::int64_t>("ts");
  // An invite without this field reads as not reusable, and writing it again adds
  // "reusable":false, so its text then differs from what was received.
  i.reusable = o.def<bool>("reusable", false);
  o.finish();
  return i;
}

Link Link::from_json(const json::Value& v) {
  auto o = v.record("struct Link", 2);
  Link l;
  l.secret = o.req<std::string>("secret");
  l.ts = o.req<std::int64_t>("ts");
  o.finish();
  return l;
}

Seal Seal::from_json(const json::Value& v) {
  auto o = v.record("struct Seal", 3);
  Seal s;
  s.endpoint = o.req<KeyText>("endpoint").key;
  s.removal = o.req<std::string>("removal");
  // The cap wrapper is used only for reading; its list is taken out at once, so Seal itself holds
  // a plain vector.
  s.held = o.req<CappedList<"held", kMaxSealed>>("held").list;
  o.finish();
  return s;
}

Approval Approval::from_json(const json::Value& v) {
  auto o = v.record("struct Approval", 8);
  Approval a;
  a.about = o.req<std::string>("about");
  a.asker = o.req<std::string>("asker");
  a.approver = o.req<std::string>("approver");
  a.approved = o.req<bool>("approved");
  a.question = o.req<std::string>("question");
  a.request = o.req<std::string>("request");
  a.note = o.req<std::string>("note");
  a.at = o.req<std::int64_t>("at");
  o.finish();
  return a;
}

// Reads the shape only: the signature is kept as text and not verified against the body or the key
// here.
template <typename T>
Signed<T> Signed<T>::from_json(const json::Value& v) {
  auto o = v.record("struct Signed", 3);
  Signed<T> s;
  s.body = o.req<T>("body");
  s.by = o.req<KeyText>("by").key;
  s.sig = o.req<std::string>("sig");
  o.finish();
  return s;
}

// These make the reader available to other sources, as its definition is in this .cpp. A new body
// type needs a line here and a put_body specialization.
template struct Signed<Meta>;
template struct Signed<Member>;
template struct Signed<Invite>;
template struct Signed<Link>;
template struct Signed<Approval>;
template struct Signed<Seal>;

HistoryRecord HistoryRecord::from_json(const json::Value& v) {
  auto o = v.record("struct HistoryRecord", 8);
  HistoryRecord r;
  // The cast stays in range because the index was found in kKindNames, provided that list and the
  // enum agree.
  r.kind = static_cast<RecordKind>(o.req<Kind>("kind").kind);
  r.by = o.req<KeyText>("by").key;
  r.target = o.req<KeyText>("target").key;
  // The number of parents is checked before the first id is decoded; then the ids are unwrapped in
  // the order received.
  for (const auto& p : o.req<CappedList<"parents", kMaxRecordParents, IdText>>("parents").list) r.parents.push_back(p.id);
  r.ts = o.req<std::int64_t>("ts");
  r.subject = o.req<CappedText<"subject", kMaxRecordText>>("subject").text;
  r.body = o.req<CappedText<"body", kMaxRecordText>>("body").text;
  r.sig = o.req<std::string>("sig");
  o.finish();
  return r;
}

// Puts records in ascending order of id and keeps one for each id: ids C, A, C become A, C. The id
// depends on the team as well as the record, so the caller must pass the id of the ledger that
// holds them. Ids are computed once per record and kept beside it, not worked out again in each
// comparison.
void sort_history(std::string_view team, std::vector<HistoryRecord>& records) {
  std::vector<std::pair<RecordId, HistoryRecord>> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) {
    // The id must be taken before the move on the next line, which leaves r without its contents.
    RecordId id = record_id(team, r);
    keyed.emplace_back(id, std::move(r));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique drops only neighbours that are equal, so it relies on the sort just above.
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  records.clear();
  for (auto& [id, r] : keyed) records.push_back(std::move(r));
}

// Admissions may be missing and then read as empty, although the writer puts them in every ledger;
// members and invites are required. Invites and witnesses have limits of their own, the other maps
// share kMaxLedgerEntries.
TeamState TeamState::from_json(const json::Value& v) {
  auto o = v.record("struct TeamState", 11);
  TeamState s;
  s.id = o.req<std::string>("id");
  s.founder = o.req<KeyText>("founder").key;
  s.meta = o.req<Signed<Meta>>("meta");
  s.admissions = o.def<CappedMap<SignedMembers, "admissions">>("admissions", {}).map;
  s.members = o.req<CappedMap<SignedMembers, "members">>("members").map;
  s.invites = o.req<CappedMap<SignedInvites, "invites", kMaxLedgerInvites>>("invites").map;
  s.link = o.opt<Signed<Link>>("link");
  s.attestations = o.def<CappedMap<std::map<std::string, std::string>, "attestations">>("attestations", {}).map;
  s.seals = o.def<CappedMap<SignedSeals, "seals">>("seals", {}).map;
  s.witnesses = o.def<CappedMap<SignedSeals, "witnesses", kMaxLedgerWitnesses>>("witnesses", {}).map;
  s.history = o.def<CappedList<"history", kMaxHistoryRecords, HistoryRecord>>("history", {}).list;
  o.finish();
  // Written in the order of ids: two ledgers holding the same records write the same bytes.
  sort_history(s.id, s.history);
  return s;
}

// Joins the two as signature, slash, hex key. The key's part has a fixed 64 characters and no
// slash, so two different pairs can't give the same text even if a signature contains a slash.
std::string witness_key(std::string_view exit_sig, const EndpointId& signer) {
  std::string out(exit_sig);
  out += '/';
  out += key_hex(signer);
  return out;
}

TeamState team_state_from_json(std::string_view text) { return read_text<TeamState>(text); }
// For a ledger that sits inside a larger document already parsed: it starts from the value, not
// from text, and runs the same reader with the same limits.
TeamState team_state_from_content(const json::Value& v) { return v.as<TeamState>(); }
Signed<Meta> signed_meta_from_json(std::string_view text) { return read_text<Signed<Meta>>(text); }
SignedMembers signed_members_from_json(std::string_view text) { return read_text<SignedMembers>(text); }
// Reads through an optional because a ledger without a link writes null in its place.
std::optional<Signed<Link>> signed_link_from_json(std::string_view text) {
  return read_text<std::optional<Signed<Link>>>(text);
}
Member member_from_json(std::string_view text) { return read_text<Member>(text); }
Invite invite_from_json(std::string_view text) { return read_text<Invite>(text); }
Link link_from_json(std::string_view text) { return read_text<Link>(text); }

Signed<Approval> signed_approval_from_json(std::string_view text) {
  return read_text<Signed<Approval>>(text);
}
Signed<Approval> signed_approval_from_value(const nlohmann::ordered_json& value) {
  return json::read_value<Signed<Approval>>(value);
}

// Goes by the map's key, the hex form of the endpoint, and does not look at the endpoint inside
// the record. Gives null when there is no entry. The pointer leads into the map: it stays valid
// while other entries are added, but not once its own entry is erased or the map is destroyed.
const Signed<Member>* find_member(const SignedMembers& members, const EndpointId& endpoint) {
  auto it = members.find(key_hex(endpoint));
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace zn::team
