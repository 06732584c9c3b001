#pragma once
// The team protocol's frames (`Wire`, tagged by "t") and `Presence`, what a machine tells its peers
// about its sessions. One compact writer and strict readers with the JSON reader's exact texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/records.hpp"
#include "json/reader.hpp"
#include "store/message.hpp"
#include "team/records.hpp"

namespace zn::net {

struct Presence {
  std::vector<ipc::SessionInfo> sessions;
  std::vector<std::string> known;
  std::vector<std::string> kept;      // written only when not empty
  std::vector<std::string> features;  // written only when not empty
  bool operator==(const Presence&) const = default;
  static Presence from_json(const json::Value& v);
};

struct WireHello {
  std::string team;
  std::uint32_t proto = 1;
};
struct WireState {
  team::TeamState state;
};
struct WirePresence {
  Presence presence;
};
struct WireMsg {
  store::Message msg;
};
struct WireAck {
  std::string id;
  std::string state;
  std::string note;
};

using Wire = std::variant<WireHello, WireState, WirePresence, WireMsg, WireAck>;

void serialize_presence(const Presence& presence, std::string& out);
Presence deserialize_presence(std::string_view text);

std::string serialize_wire(const Wire& frame);
// One frame's text as a Wire; a json::ParseError with the reader's text when it does not read.
Wire wire_from_json(std::string_view text);

}  // namespace zn::net
