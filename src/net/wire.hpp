#pragma once
// The team protocol's records: `Wire`, one message per frame, tagged by "t" (hello, state, presence,
// msg, ack); `Presence`, what a machine tells its peers about its sessions (also the stored form of a
// peer's last presence); `Msg`, a message between machines. They are the protocol's own: the mail and
// session records of this machine are converted to them where the network meets mail and sessions.
// Only the form is checked here; what each frame means is the handler's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/attachment.hpp"
#include "json/reader.hpp"
#include "net/frame.hpp"
#include "team/records.hpp"
#include "tier/tier.hpp"

namespace zn::net {

inline constexpr std::uint32_t kProtocolVersion = 1;

// A session as its machine tells its peers: the members, their order and their JSON form are those of
// the socket protocol's session record.
struct PeerSession {
  std::string address, name, person, machine, agent, cwd;
  std::optional<std::string> repo, branch;
  std::string status;
  std::optional<std::int64_t> since;
  std::optional<std::string> doing;
  zn::tier::DeliveryTier tier = zn::tier::DeliveryTier::Pull;
  std::uint32_t unread = 0;
  bool is_me = false;
  bool operator==(const PeerSession&) const = default;
  static PeerSession from_json(const json::Value& v);
};

struct Presence {
  std::vector<PeerSession> sessions;
  std::vector<std::string> known;
  std::vector<std::string> kept;      // written only when not empty
  std::vector<std::string> features;  // written only when not empty
  bool operator==(const Presence&) const = default;
  static Presence from_json(const json::Value& v);
};

// A message between machines: the members, their order and their JSON form are those of the mail
// record this machine stores (the outbox row is the same text).
struct Msg {
  std::string id;  // ULID
  std::string from;
  std::optional<std::string> from_agent;
  std::optional<std::string> from_repo;
  std::string to;
  std::optional<std::string> via;
  std::optional<std::string> reply_to;
  std::string body;
  bool wake = false;
  bool notify = false;
  std::int64_t sent_at = 0;
  std::optional<team::Signed<team::Approval>> approval;
  std::vector<files::Attachment> files;

  bool operator==(const Msg&) const = default;
  static Msg from_json(const json::Value& v);
};

namespace wire {
struct Hello {
  std::string team;
  std::uint32_t proto = kProtocolVersion;
  // A hello sent again on a running connection to say which ledger the sender holds now: the digest of
  // its state frame, 64 lower-case hex characters. Peers that do not know the key ignore it.
  std::optional<std::string> ledger = std::nullopt;
  bool operator==(const Hello&) const = default;
};
struct State {
  team::TeamState state;
  bool operator==(const State&) const = default;
};
struct PresenceFrame {
  Presence presence;
  bool operator==(const PresenceFrame&) const = default;
};
struct MsgFrame {
  Msg msg;
  bool operator==(const MsgFrame&) const = default;
};
struct Ack {
  std::string id;
  std::string state;
  std::string note;
  bool operator==(const Ack&) const = default;
};
}  // namespace wire

struct Wire {
  std::variant<wire::Hello, wire::State, wire::PresenceFrame, wire::MsgFrame, wire::Ack> kind;
  bool operator==(const Wire&) const = default;
  static Wire from_json(const json::Value& v);
};

// Compact JSON: "t" first, then the kind's fields in order.
void serialize_wire(const Wire& wire, std::string& out);
std::string serialize_wire(const Wire& wire);
void serialize_presence(const Presence& presence, std::string& out);
std::string serialize_presence(const Presence& presence);

// A frame's text read as a Wire (the reader's exact texts on failure).
Wire read_wire(std::string_view text);
// A stored presence (the kv rows of peers' last presence).
Presence deserialize_presence(std::string_view text);

}  // namespace zn::net
