#pragma once
// The messages of the dispatch protocol: `Up` (agent to central) and `Down` (central to agent), each
// one JSON object per frame tagged by "t", and the `Status` an agent reports in its beats. Readers are
// strict about what they know and skip what they do not; writers give compact JSON in field order.
// The frame functions that carry them are in frame.hpp.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zn::dispatch::wire {

// The protocol identifier (ALPN) of every dispatch connection.
inline constexpr std::string_view kAlpn = "zephanor/dispatch/1";

// Application close codes of a dispatch connection.
inline constexpr uint32_t kCloseRefused = 4030;
inline constexpr uint32_t kCloseRevoked = 4031;
inline constexpr uint32_t kCloseIdle = 4080;
inline constexpr uint32_t kCloseReplaced = 4090;
inline constexpr uint32_t kCloseVersion = 4260;

struct Choices {
  std::vector<std::string> hosts, services, apps;
  bool operator==(const Choices&) const = default;
};

struct Status {
  bool off = false;
  std::vector<std::string> actions;
  Choices choices;
  std::optional<std::string> allow_error;
  bool operator==(const Status&) const = default;
};

// The kinds of `Up`, agent to central.
namespace up {
struct Pair {
  uint32_t v = 1;
  std::string secret, name, os, version;
  bool operator==(const Pair&) const = default;
};
struct Hello {
  uint32_t v = 1;
  std::string version, os;
  bool operator==(const Hello&) const = default;
};
struct Beat {
  Status status;
  bool operator==(const Beat&) const = default;
};
struct Ack {
  std::string order;
  bool operator==(const Ack&) const = default;
};
struct Report {
  std::string order;
  bool ok = false;
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> error;
  bool operator==(const Report&) const = default;
};
// A kind this side does not know.
struct Other {
  bool operator==(const Other&) const = default;
};
}  // namespace up

struct Up {
  using Pair = up::Pair;
  using Hello = up::Hello;
  using Beat = up::Beat;
  using Ack = up::Ack;
  using Report = up::Report;
  using Other = up::Other;
  std::variant<Pair, Hello, Beat, Ack, Report, Other> kind;
  bool operator==(const Up&) const = default;
};

// The kinds of `Down`, central to agent.
namespace down {
struct Paired {
  std::string central;
  bool operator==(const Paired&) const = default;
};
struct Welcome {
  uint32_t v = 1;
  bool operator==(const Welcome&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Order {
  std::string id, action;
  nlohmann::ordered_json args;
  bool operator==(const Order&) const = default;
};
struct Revoked {
  bool operator==(const Revoked&) const = default;
};
struct Other {
  bool operator==(const Other&) const = default;
};
}  // namespace down

struct Down {
  using Paired = down::Paired;
  using Welcome = down::Welcome;
  using Refused = down::Refused;
  using Order = down::Order;
  using Revoked = down::Revoked;
  using Other = down::Other;
  std::variant<Paired, Welcome, Refused, Order, Revoked, Other> kind;
  bool operator==(const Down&) const = default;
};

// One frame's text as a message; throws json::ParseError (a zn::Error) with the reader's text.
Up parse_up(std::string_view text);
Down parse_down(std::string_view text);

// A `Status` value as the beat and the central's status column hold it.
Status parse_status(std::string_view text);

// Compact JSON of a message, "t" first, fields in their fixed order, optional fields left out.
std::string write_up(const Up& m);
std::string write_down(const Down& m);

// Appends the `Status` object to `out`.
void write_status(const Status& s, std::string& out);
std::string status_text(const Status& s);

// Appends the member "result" with `value` to an object being written, after a comma unless it is
// the object's first member.
void write_result_field(std::string& out, const nlohmann::ordered_json& value);

// A `Down` as a person reads it in an error ("Refused { reason: \"denied\" }").
std::string describe(const Down& m);

}  // namespace zn::dispatch::wire
