#pragma once
// The records that successful replies carry. Writers put the keys in table order (absent optional values
// as null unless a field is left out when absent, empty or false); readers skip unknown keys and refuse
// duplicates, missing required keys and values of the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/protocol.hpp"

namespace zn::json {
class Value;
}

namespace zn::ipc {

struct Registered {
  std::string name;
  std::string address;
  std::uint32_t unread = 0;
  Value to_value() const;
  static Registered from_json(const json::Value& v);
  bool operator==(const Registered&) const = default;
};

struct Recipient {
  std::string address;
  std::string state;
  std::string note;
  Value to_value() const;
  static Recipient from_json(const json::Value& v);
  bool operator==(const Recipient&) const = default;
};

struct SendResult {
  std::vector<std::string> ids;
  std::vector<Recipient> recipients;
  Value to_value() const;
  static SendResult from_json(const json::Value& v);
  bool operator==(const SendResult&) const = default;
};

// Messages are kept in their reply JSON form; messaging reads them into its own record.
struct Inbox {
  std::vector<Value> messages;
  std::string text;
  std::vector<std::string> same_account;
  std::optional<std::string> account;
  Value to_value() const&;
  // Moves the messages and the text into the value: a long inbox is megabytes.
  Value to_value() &&;
  static Inbox from_json(const json::Value& v);
  bool operator==(const Inbox&) const = default;
};

struct Unread {
  std::uint32_t count = 0;
  std::vector<std::string> from;
  Value to_value() const;
  static Unread from_json(const json::Value& v);
  bool operator==(const Unread&) const = default;
};

struct HookReply {
  std::optional<std::string> address;
  std::optional<std::string> text;
  std::vector<std::string> ids;
  Value to_value() const;
  static HookReply from_json(const json::Value& v);
  bool operator==(const HookReply&) const = default;
};

struct InviteInfo {
  std::string code;
  std::string ticket;
  std::uint64_t hours = 0;
  Value to_value() const;
  static InviteInfo from_json(const json::Value& v);
  bool operator==(const InviteInfo&) const = default;
};

struct LinkInfo {
  std::string team;
  std::string url;
  std::string ticket;
  Value to_value() const;
  static LinkInfo from_json(const json::Value& v);
  bool operator==(const LinkInfo&) const = default;
};

// Written only; no client of this program reads it.
struct AutoJoinResult {
  bool joined = false;
  std::optional<std::string> team;
  std::string said;
  Value to_value() const;
};

struct MachineInfo {
  std::string person, machine, endpoint;
  bool is_me = false;
  bool online = false;
  std::optional<std::string> link;
  std::optional<std::uint64_t> rtt_ms;
  std::optional<std::int64_t> last_seen;
  bool verified = false;
  bool has_proof = false;
  // Offline, and still being reached by the network's first dial round (written only when true).
  bool reaching = false;
  Value to_value() const;
  static MachineInfo from_json(const json::Value& v);
  bool operator==(const MachineInfo&) const = default;
};

struct DayCount {
  std::string day;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Value to_value() const;
  static DayCount from_json(const json::Value& v);
  bool operator==(const DayCount&) const = default;
};

struct UdpPort {
  std::uint16_t port = 0;
  std::optional<std::uint16_t> fixed;
  bool fell_back = false;
  Value to_value() const;
  static UdpPort from_json(const json::Value& v);
  bool operator==(const UdpPort&) const = default;
};

struct TeamInfo {
  std::string team_id;
  std::string name;
  std::string team_name;
  std::optional<std::string> relay;
  std::optional<bool> relay_connected;
  // A relay that turns this machine away, and why (its own words): while it does, and its link retries.
  std::optional<std::string> relay_refusal;
  std::string person;
  std::string machine;
  std::vector<MachineInfo> machines;
  std::vector<std::string> features;
  std::vector<DayCount> messages;
  std::optional<UdpPort> udp;
  Value to_value() const;
  static TeamInfo from_json(const json::Value& v);
  bool operator==(const TeamInfo&) const = default;
};

struct SessionInfo {
  std::string address, name, person, machine, agent, cwd;
  std::optional<std::string> repo, branch;
  std::string status;
  std::optional<std::int64_t> since;
  std::optional<std::string> doing;
  DeliveryTier tier = DeliveryTier::Pull;
  std::uint32_t unread = 0;
  bool is_me = false;
  Value to_value() const;
  static SessionInfo from_json(const json::Value& v);
  bool operator==(const SessionInfo&) const = default;
};

struct Directory {
  std::optional<std::string> team;
  std::string person;
  std::string machine;
  std::vector<MachineInfo> machines;
  std::vector<SessionInfo> sessions;
  std::optional<std::string> invite_line;
  std::vector<std::string> features;
  // The who filter the sessions were chosen by (lower-cased), when one was given: a machine may have
  // sessions that it hid.
  std::optional<std::string> filter;
  // Without a team: why, when this machine was removed from one (its sentence, with what to do next).
  std::optional<std::string> removed;
  Value to_value() const;
  static Directory from_json(const json::Value& v);
  bool operator==(const Directory&) const = default;
};

// Reads a record from a reply's result (errors without positions: the result was already parsed).
template <typename T>
T read_result(const Value& result);

}  // namespace zn::ipc
