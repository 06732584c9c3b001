#pragma once
// The team protocol's records: `Wire`, one message per frame, tagged by "t" (hello, state, presence,
// msg, ack), and `Presence`, what a machine tells its peers about its sessions (also the stored form
// of a peer's last presence). Only the form is checked here; what each frame means is the handler's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/records.hpp"
#include "json/reader.hpp"
#include "net/frame.hpp"
#include "store/message.hpp"
#include "team/records.hpp"

namespace zn::net {

inline constexpr std::uint32_t kProtocolVersion = 1;

struct Presence {
  std::vector<ipc::SessionInfo> sessions;
  std::vector<std::string> known;
  std::vector<std::string> kept;      // written only when not empty
  std::vector<std::string> features;  // written only when not empty
  bool operator==(const Presence&) const = default;
  static Presence from_json(const json::Value& v);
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
struct Msg {
  store::Message msg;
  bool operator==(const Msg&) const = default;
};
struct Ack {
  std::string id;
  std::string state;
  std::string note;
  bool operator==(const Ack&) const = default;
};
}  // namespace wire

struct Wire {
  std::variant<wire::Hello, wire::State, wire::PresenceFrame, wire::Msg, wire::Ack> kind;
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
