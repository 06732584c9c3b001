/*
 * Converts the records carried as the `result` of a successful reply to JSON and back. On the
 * sending side to_value builds an ordered object, and nested records are written through list or
 * their own to_value. On the receiving side read_result hands a result to the strict reader, and a
 * record's from_json takes the members out by the same names and calls finish last. The two halves
 * of a record have to change together: a member the writer may leave out must be read as optional
 * or with a default.
 */
#include "ipc/records.hpp"

#include "tier/read.hpp"
#include "ipc/value_build.hpp"
#include "json/reader.hpp"


namespace zn::ipc {

namespace {

using build::opt;
using build::texts;
// T needs a to_value of its own. The value starts as an array, so an empty vector gives [] and not
// null.
template <typename T>
Value list(const std::vector<T>& v) {
  Value a = Value::array();
  for (const auto& x : v) a.push_back(x.to_value());
  return a;
}
using Texts = std::vector<std::string>;

}  // namespace

Value Registered::to_value() const {
  Value o = Value::object();
  o["name"] = name;
  o["address"] = address;
  o["unread"] = unread;
  return o;
}
// All three members are required, matching a writer that puts them in without conditions. finish
// comes after the last member has been taken, so a new member must be read above it.
Registered Registered::from_json(const json::Value& v) {
  auto o = v.record("struct Registered", 3);
  Registered r;
  r.name = o.req<std::string>("name");
  r.address = o.req<std::string>("address");
  r.unread = o.req<std::uint32_t>("unread");
  o.finish();
  return r;
}

Value Recipient::to_value() const {
  Value o = Value::object();
  o["address"] = address;
  o["state"] = state;
  o["note"] = note;
  return o;
}
Recipient Recipient::from_json(const json::Value& v) {
  auto o = v.record("struct Recipient", 3);
  Recipient r;
  r.address = o.req<std::string>("address");
  r.state = o.req<std::string>("state");
  r.note = o.req<std::string>("note");
  o.finish();
  return r;
}

// The ids and the recipients are two separate lists; nothing here ties their lengths or order
// together.
Value SendResult::to_value() const {
  Value o = Value::object();
  o["ids"] = texts(ids);
  o["recipients"] = list(recipients);
  return o;
}
SendResult SendResult::from_json(const json::Value& v) {
  auto o = v.record("struct SendResult", 2);
  SendResult r;
  r.ids = o.req<Texts>("ids");
  r.recipients = o.req<std::vector<Recipient>>("recipients");
  o.finish();
  return r;
}

// Copies the whole record and runs the moving overload on the temporary copy, so the caller's
// record stays intact. Calling to_value on an rvalue skips that copy, which matters for a long
// list of messages.
Value Inbox::to_value() const& { return Inbox(*this).to_value(); }
Value Inbox::to_value() && {
  Value o = Value::object();
  Value m = Value::array();
  // Moves the vector into the JSON array as one piece, so no message is copied. `m` must already
  // be an array, because get_ref throws when the stored type is another one. The record's
  // `messages` must not be relied on afterwards.
  m.get_ref<Value::array_t&>() = std::move(messages);
  o["messages"] = std::move(m);
  o["text"] = std::move(text);
  // This and `account` are left out when there is nothing to say. The reader then gives an empty
  // list and no account, so the record comes back as it was.
  if (!same_account.empty()) o["same_account"] = texts(same_account);
  if (account) o["account"] = *account;
  return o;
}
Inbox Inbox::from_json(const json::Value& v) {
  auto o = v.record("struct Inbox", 4);
  Inbox r;
  // The messages stay plain JSON values; their members are not looked at here, so whoever uses
  // them has to check what they need.
  r.messages = o.req<std::vector<nlohmann::ordered_json>>("messages");
  r.text = o.req<std::string>("text");
  r.same_account = o.def<Texts>("same_account", {});
  r.account = o.opt<std::string>("account");
  o.finish();
  return r;
}

// `count` is sent on its own and not derived from `from`, so a reader should not take the list's
// length for the number of unread messages.
Value Unread::to_value() const {
  Value o = Value::object();
  o["count"] = count;
  o["from"] = texts(from);
  return o;
}
Unread Unread::from_json(const json::Value& v) {
  auto o = v.record("struct Unread", 2);
  Unread r;
  r.count = o.req<std::uint32_t>("count");
  r.from = o.req<Texts>("from");
  o.finish();
  return r;
}

Value HookReply::to_value() const {
  Value o = Value::object();
  o["address"] = opt(address);
  o["text"] = opt(text);
  o["ids"] = texts(ids);
  return o;
}
// None of the three members is required: the address and the text may be absent, and missing `ids`
// read as an empty list.
HookReply HookReply::from_json(const json::Value& v) {
  auto o = v.record("struct HookReply", 3);
  HookReply r;
  r.address = o.opt<std::string>("address");
  r.text = o.opt<std::string>("text");
  r.ids = o.def<Texts>("ids", {});
  o.finish();
  return r;
}

Value InviteInfo::to_value() const {
  Value o = Value::object();
  o["code"] = code;
  o["ticket"] = ticket;
  o["hours"] = hours;
  return o;
}
InviteInfo InviteInfo::from_json(const json::Value& v) {
  auto o = v.record("struct InviteInfo", 3);
  InviteInfo r;
  r.code = o.req<std::string>("code");
  r.ticket = o.req<std::string>("ticket");
  r.hours = o.req<std::uint64_t>("hours");
  o.finish();
  return r;
}

Value LinkInfo::to_value() const {
  Value o = Value::object();
  o["team"] = team;
  o["url"] = url;
  o["ticket"] = ticket;
  return o;
}
LinkInfo LinkInfo::from_json(const json::Value& v) {
  auto o = v.record("struct LinkInfo", 3);
  LinkInfo r;
  r.team = o.req<std::string>("team");
  r.url = o.req<std::string>("url");
  r.ticket = o.req<std::string>("ticket");
  o.finish();
  return r;
}

// An absent `team` is written as null, so the result has the same three members whether or not a
// team was joined.
Value AutoJoinResult::to_value() const {
  Value o = Value::object();
  o["joined"] = joined;
  o["team"] = opt(team);
  o["said"] = said;
  return o;
}

Value MachineInfo::to_value() const {
  Value o = Value::object();
  o["person"] = person;
  o["machine"] = machine;
  o["endpoint"] = endpoint;
  o["is_me"] = is_me;
  o["online"] = online;
  // The link, the round trip and the last sighting may each be unknown and are then null, which
  // keeps an unknown `rtt_ms` apart from a measured 0.
  o["link"] = opt(link);
  o["rtt_ms"] = opt(rtt_ms);
  o["last_seen"] = opt(last_seen);
  o["verified"] = verified;
  o["has_proof"] = has_proof;
  // Written only when true; a missing `reaching` reads as false.
  if (reaching) o["reaching"] = true;
  return o;
}
MachineInfo MachineInfo::from_json(const json::Value& v) {
  auto o = v.record("struct MachineInfo", 10);
  MachineInfo r;
  r.person = o.req<std::string>("person");
  r.machine = o.req<std::string>("machine");
  r.endpoint = o.req<std::string>("endpoint");
  r.is_me = o.req<bool>("is_me");
  r.online = o.req<bool>("online");
  r.link = o.opt<std::string>("link");
  r.rtt_ms = o.opt<std::uint64_t>("rtt_ms");
  r.last_seen = o.opt<std::int64_t>("last_seen");
  // A missing `verified` or `has_proof` counts as false, so a machine is not taken as verified
  // just because the sender said nothing about it.
  r.verified = o.def<bool>("verified", false);
  r.has_proof = o.def<bool>("has_proof", false);
  r.reaching = o.def<bool>("reaching", false);
  o.finish();
  return r;
}

Value DayCount::to_value() const {
  Value o = Value::object();
  o["day"] = day;
  o["sent"] = sent;
  o["received"] = received;
  return o;
}
DayCount DayCount::from_json(const json::Value& v) {
  auto o = v.record("struct DayCount", 3);
  DayCount r;
  r.day = o.req<std::string>("day");
  r.sent = o.req<std::uint64_t>("sent");
  r.received = o.req<std::uint64_t>("received");
  o.finish();
  return r;
}

// `port` is the one member that is always there. With port 4000, fixed 5000 and fell_back set, the
// object is {"port":4000,"fixed":5000,"fell_back":true}; with just the port it is {"port":4000},
// since an unset `fixed` is left out and not written as null.
Value UdpPort::to_value() const {
  Value o = Value::object();
  o["port"] = port;
  if (fixed) o["fixed"] = *fixed;
  if (fell_back) o["fell_back"] = true;
  return o;
}
UdpPort UdpPort::from_json(const json::Value& v) {
  auto o = v.record("struct UdpPort", 3);
  UdpPort r;
  r.port = o.req<std::uint16_t>("port");
  r.fixed = o.opt<std::uint16_t>("fixed");
  r.fell_back = o.def<bool>("fell_back", false);
  o.finish();
  return r;
}

Value TeamInfo::to_value() const {
  Value o = Value::object();
  o["team_id"] = team_id;
  o["name"] = name;
  o["team_name"] = team_name;
  o["relay"] = opt(relay);
  // Has three states: true, false, and null when there is no value. Code that uses it has to keep
  // null apart from false.
  o["relay_connected"] = opt(relay_connected);
  o["person"] = person;
  o["machine"] = machine;
  o["machines"] = list(machines);
  o["features"] = texts(features);
  o["messages"] = list(messages);
  // Left out when unset, unlike `relay` above, which is written as null. The reader takes both
  // forms as optional.
  if (udp) o["udp"] = udp->to_value();
  if (relay_refusal) o["relay_refusal"] = *relay_refusal;
  return o;
}
TeamInfo TeamInfo::from_json(const json::Value& v) {
  auto o = v.record("struct TeamInfo", 12);
  TeamInfo r;
  // Falls back to empty text when missing, as `team_name` does, while `name` is required. Missing
  // `features` and `messages` likewise become empty lists instead of failing the whole reply.
  r.team_id = o.def<std::string>("team_id", "");
  r.name = o.req<std::string>("name");
  r.team_name = o.def<std::string>("team_name", "");
  r.relay = o.opt<std::string>("relay");
  r.relay_connected = o.opt<bool>("relay_connected");
  r.person = o.req<std::string>("person");
  r.machine = o.req<std::string>("machine");
  r.machines = o.req<std::vector<MachineInfo>>("machines");
  r.features = o.def<Texts>("features", {});
  r.messages = o.def<std::vector<DayCount>>("messages", {});
  r.udp = o.opt<UdpPort>("udp");
  r.relay_refusal = o.opt<std::string>("relay_refusal");
  o.finish();
  return r;
}

Value SessionInfo::to_value() const {
  Value o = Value::object();
  o["address"] = address;
  o["name"] = name;
  o["person"] = person;
  o["machine"] = machine;
  o["agent"] = agent;
  o["cwd"] = cwd;
  o["repo"] = opt(repo);
  o["branch"] = opt(branch);
  o["status"] = status;
  o["since"] = opt(since);
  o["doing"] = opt(doing);
  // The tier travels as its word and not as the enum's number, and the reader maps the word back.
  o["tier"] = std::string(tier_word(tier));
  o["unread"] = unread;
  o["is_me"] = is_me;
  return o;
}
SessionInfo SessionInfo::from_json(const json::Value& v) {
  auto o = v.record("struct SessionInfo", 14);
  SessionInfo r;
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
  r.tier = o.req<DeliveryTier>("tier");
  r.unread = o.req<std::uint32_t>("unread");
  r.is_me = o.req<bool>("is_me");
  o.finish();
  return r;
}

// Absent values take two forms here: `team` and `invite_line` are written as null, while
// `features`, `filter` and `removed` are left out. The machines and sessions are written as lists
// even when empty, because the reader requires both.
Value Directory::to_value() const {
  Value o = Value::object();
  o["team"] = opt(team);
  o["person"] = person;
  o["machine"] = machine;
  o["machines"] = list(machines);
  o["sessions"] = list(sessions);
  o["invite_line"] = opt(invite_line);
  if (!features.empty()) o["features"] = texts(features);
  if (filter) o["filter"] = *filter;
  if (removed) o["removed"] = *removed;
  return o;
}
Directory Directory::from_json(const json::Value& v) {
  auto o = v.record("struct Directory", 9);
  Directory r;
  r.team = o.opt<std::string>("team");
  r.person = o.req<std::string>("person");
  r.machine = o.req<std::string>("machine");
  r.machines = o.req<std::vector<MachineInfo>>("machines");
  r.sessions = o.req<std::vector<SessionInfo>>("sessions");
  r.invite_line = o.opt<std::string>("invite_line");
  // The writer drops an empty list, so a missing one has to read as empty for the record to come
  // back equal.
  r.features = o.def<Texts>("features", {});
  r.filter = o.opt<std::string>("filter");
  r.removed = o.opt<std::string>("removed");
  o.finish();
  return r;
}

// The template's body is visible only in this source file, so other files can link just the types
// instantiated below.
template <typename T>
T read_result(const Value& result) {
  return json::read_value<T>(result);
}

// A record that clients should read by type needs its own line here; without one, a call from
// another source file fails at link time. MachineInfo and SessionInfo are listed too, although
// they also come nested in Directory, so that each can be read alone.
template Registered read_result<Registered>(const Value&);
template SendResult read_result<SendResult>(const Value&);
template Inbox read_result<Inbox>(const Value&);
template Unread read_result<Unread>(const Value&);
template HookReply read_result<HookReply>(const Value&);
template InviteInfo read_result<InviteInfo>(const Value&);
template LinkInfo read_result<LinkInfo>(const Value&);
template TeamInfo read_result<TeamInfo>(const Value&);
template Directory read_result<Directory>(const Value&);
template MachineInfo read_result<MachineInfo>(const Value&);
template SessionInfo read_result<SessionInfo>(const Value&);

}  // namespace zn::ipc
