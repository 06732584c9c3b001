#pragma once
// The team ledger's records, their signed envelope and the answered pop-up, with their JSON: one
// compact writer (its bytes are part of every signature) and strict readers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "json/reader.hpp"

namespace zn::team {

// A machine's Ed25519 public key: its endpoint id.
using EndpointId = crypto::PublicKey;

// Key text: 64 lower-case hex characters.
std::string key_hex(const EndpointId& key);
// Reads key text: 64 lower-case hex characters, or 52 base32 characters (either case); the bytes must
// be a point of the curve. Throws Error otherwise.
EndpointId parse_key_text(std::string_view text);

// Key text inside a record, read with the JSON reader (errors placed at the value).
struct KeyText {
  EndpointId key{};
  static KeyText from_json(const json::Value& v);
};

struct Meta {
  std::string name;
  std::optional<std::string> relay;
  std::int64_t ts = 0;
  bool operator==(const Meta&) const = default;
  static Meta from_json(const json::Value& v);
};

struct Member {
  EndpointId endpoint{};
  std::string person;
  std::string machine;
  bool active = false;
  std::int64_t ts = 0;
  bool operator==(const Member&) const = default;
  static Member from_json(const json::Value& v);
};

struct Invite {
  std::string hash;
  std::int64_t expires = 0;
  std::optional<std::string> person;
  std::optional<EndpointId> used_by;
  std::int64_t ts = 0;
  bool reusable = false;
  bool operator==(const Invite&) const = default;
  static Invite from_json(const json::Value& v);
};

struct Link {
  std::string secret;
  std::int64_t ts = 0;
  bool operator==(const Link&) const = default;
  static Link from_json(const json::Value& v);
};

// What a removal or a leave bounds: the records signed by the machine it names that its signer held
// then (the remover, or the machine leaving), by their signatures (sorted). Where the seal holds (its
// record counts), anything else that key signed takes part as if signed after that record, whatever its
// date (team::Standing). A ledger holds it under the sealed record's signature. Peers that do not know it
// ignore it.
struct Seal {
  EndpointId endpoint{};
  std::string removal;
  std::vector<std::string> held;
  bool operator==(const Seal&) const = default;
  static Seal from_json(const json::Value& v);
};

struct Approval {
  std::string about;
  std::string asker;
  std::string approver;
  bool approved = false;
  std::string question;
  std::string request;
  std::string note;
  std::int64_t at = 0;
  bool operator==(const Approval&) const = default;
  static Approval from_json(const json::Value& v);
};

// The envelope of every ledger record and of an approval: the record, its signer, the signature
// (128 lower-case hex characters; judged only when verified).
template <typename T>
struct Signed {
  T body;
  EndpointId by{};
  std::string sig;
  bool operator==(const Signed&) const = default;
  static Signed from_json(const json::Value& v);
};

// Maps are kept in ascending byte order of their keys, the order they are written in.
using SignedMembers = std::map<std::string, Signed<Member>>;
using SignedInvites = std::map<std::string, Signed<Invite>>;
using SignedSeals = std::map<std::string, Signed<Seal>>;

// A witness seal: a `Seal` of a machine's leave signed by a member that took the leave (not the machine
// leaving), listing the records of the departed key it held then. A ledger holds it under
// witness_key(the leave's signature, its signer); one per signer and leave.
std::string witness_key(std::string_view exit_sig, const EndpointId& signer);

// What one ledger may hold of each kind of entry (admissions, member records, sign-in proofs): far
// above a real team, small enough that reading and merging one stays cheap. A ledger read from outside
// over a limit is refused whole; members keep theirs below by pruning (team::prune).
inline constexpr std::size_t kMaxLedgerEntries = 1000;
// Invites have a limit of their own: 5,000 signed invites take about half of a 4 MiB frame.
inline constexpr std::size_t kMaxLedgerInvites = 5'000;
// Machines one member may let in: past it the oldest admissions of that member stay and the rest go,
// so one member cannot fill the team.
inline constexpr std::size_t kAdmissionShare = 100;
// Machines kept before the records of machines that left or were removed are pruned, oldest first: room
// below kMaxLedgerEntries for the joins a merge may bring.
inline constexpr std::size_t kRoomForMachines = 900;
// The signatures one seal may list: every admission and member record of a ledger, its meta and link,
// and a witness seal of every leave.
inline constexpr std::size_t kMaxSealed = 3 * kMaxLedgerEntries + 2;
// Witness seals kept of each departed key (team::prune): a few members' word is enough, and with one seal
// per member and departure a large team with years of leaves would outgrow any limit.
inline constexpr std::size_t kWitnessesKept = 4;
// Witness seals a ledger may hold: those kept of every departed key it holds.
inline constexpr std::size_t kMaxLedgerWitnesses = kWitnessesKept * kMaxLedgerEntries;

// ---- The history: the ledger's records naming, by hash, the records their signer held as newest
// (team::History, history.hpp). A ledger carries it under `history`, kept in ascending order of ids.

using RecordId = crypto::Digest;

enum class RecordKind : std::uint8_t { kAdmit, kRemove, kLeave, kMeta, kLink, kInvite, kAck };

struct HistoryRecord {
  RecordKind kind = RecordKind::kAck;
  EndpointId by{};
  EndpointId target{};            // the machine let in or removed; the signer itself for the other kinds
  std::vector<RecordId> parents;  // sorted, distinct: what the signer held as newest
  std::int64_t ts = 0;            // for people and expiry; nothing is ordered by it
  std::string subject;            // an invite's hash
  std::string body;               // the ledger's signed record the edit made, as its JSON
  std::string sig;
  bool operator==(const HistoryRecord&) const = default;
  static HistoryRecord from_json(const json::Value& v);
};

// Records one history may hold: ancestry costs about n^2 / 8 bytes.
inline constexpr std::size_t kMaxHistoryRecords = 4096;
// Parents one record may name: the heads of a team of a few hundred machines signing at once.
inline constexpr std::size_t kMaxRecordParents = 256;
// Bytes of a record's subject and body.
inline constexpr std::size_t kMaxRecordText = 1024;

// A record's id: SHA-256 of its signing bytes (history.cpp).
RecordId record_id(std::string_view team, const HistoryRecord& rec);
// `records` in ascending order of their ids, each once.
void sort_history(std::string_view team, std::vector<HistoryRecord>& records);

struct TeamState {
  std::string id;
  EndpointId founder{};
  Signed<Meta> meta;
  SignedMembers admissions;
  SignedMembers members;
  SignedInvites invites;
  std::optional<Signed<Link>> link;
  std::map<std::string, std::string> attestations;
  SignedSeals seals;
  SignedSeals witnesses;  // by witness_key
  std::vector<HistoryRecord> history;  // by id; none in a ledger written before it (older peers ignore it)
  bool operator==(const TeamState&) const = default;
  static TeamState from_json(const json::Value& v);
};

// ---- Writers: compact JSON appended to `out`; they cannot fail. ----
void serialize_key_hex(const EndpointId& key, std::string& out);
void serialize_meta(const Meta& meta, std::string& out);
void serialize_member(const Member& member, std::string& out);
void serialize_invite(const Invite& invite, std::string& out);
void serialize_link(const Link& link, std::string& out);
void serialize_seal(const Seal& seal, std::string& out);
void serialize_approval(const Approval& approval, std::string& out);
void serialize_history_record(const HistoryRecord& rec, std::string& out);
void serialize_signed_approval(const Signed<Approval>& signed_approval, std::string& out);
// The `admissions` or `members` key with its object.
void serialize_signed_members(std::string_view key, const SignedMembers& members, std::string& out);
void serialize_team_state(const TeamState& state, std::string& out);

// Convenience: the writers' output as a new string.
std::string team_state_json(const TeamState& state);
std::string signed_approval_json(const Signed<Approval>& signed_approval);
// A ledger record with its signature, as the ledger writes it: the body of its history record.
template <typename T>
std::string signed_json(const Signed<T>& rec);

// ---- Readers: from JSON text (only white space may follow the value) and from a parsed value. ----
TeamState team_state_from_json(std::string_view text);
TeamState team_state_from_content(const json::Value& v);
Signed<Meta> signed_meta_from_json(std::string_view text);
SignedMembers signed_members_from_json(std::string_view text);
std::optional<Signed<Link>> signed_link_from_json(std::string_view text);
Member member_from_json(std::string_view text);
Invite invite_from_json(std::string_view text);
Link link_from_json(std::string_view text);

Signed<Approval> signed_approval_from_json(std::string_view text);
Signed<Approval> signed_approval_from_value(const nlohmann::ordered_json& value);

// The member record stored under the endpoint's key text, active or not.
const Signed<Member>* find_member(const SignedMembers& members, const EndpointId& endpoint);
inline const Signed<Member>* find_member(const TeamState& state, const EndpointId& endpoint) {
  return find_member(state.members, endpoint);
}

}  // namespace zn::team
