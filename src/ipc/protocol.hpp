#pragma once
// What travels on the daemon's socket: one JSON object per line. Request lines (client to daemon) carry
// an `id` and an `op` with the op's members beside them; reply lines carry the same `id`; event lines
// push mail to a connection that registered a session.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/error.hpp"
#include "tier/tier.hpp"

namespace zn::ipc {

using Value = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

using tier::better_tier;
using tier::DeliveryTier;
using tier::tier_from_word;
using tier::tier_word;

// The record a client sends to register a session.
struct SessionReg {
  std::string key;
  std::string agent;
  std::string cwd;
  OptText agent_session_id;
  std::optional<std::uint32_t> pid;
  DeliveryTier tier = DeliveryTier::Pull;
  OptText name;
  bool hidden = false;
  bool operator==(const SessionReg&) const = default;
};

// A text file sent with a message, in its request form.
struct Attachment {
  std::string name;
  std::string content;
  OptText path;
  bool operator==(const Attachment&) const = default;
};

namespace req {
struct Register { SessionReg session; };
struct SetStatus { std::string key; OptText doing; OptText name; };
struct Wiring { OptText codex_home; OptText gemini_home; OptText cwd; };
struct PruneStale { OptText codex_home; OptText gemini_home; };
struct Who { OptText me; OptText filter; bool all = false; };
struct Send {
  std::string from, to, body;
  OptText reply_to;
  bool wake = true;
  bool notify = false;
  std::vector<Attachment> files;
  // The client's name for this send (a ULID), so that a send repeated after its daemon died unanswered
  // is answered from what the first one stored instead of being stored twice. Written only when set.
  OptText send_id;
};
struct Inbox { std::string key; std::uint64_t wait_secs = 0; bool peek = false; };
struct Unread { std::string key; };
struct Ask { std::string key; std::string question; OptText about; };
struct StopWaiting { std::string key; };
struct Delivered { std::string key; std::vector<std::string> ids; };
struct PushFailed { std::string key; std::vector<std::string> ids; };
struct Hook {
  std::string agent, event, session_id;
  OptText cwd;
  std::optional<std::uint32_t> pid;
  bool mail = true;
  OptText transcript;
  OptText doing;
  bool keep = false;
  OptText name;
  std::vector<std::string> dirs;
};
// `pid`: the host process of a one-session host whose MCP server has no session id; the answer is then
// the session that host's hooks registered for that process. Written only when set.
struct Attach { std::string agent; std::string cwd; std::optional<std::uint32_t> pid; };
struct CreateTeam { std::string name; std::string person; OptText relay; OptText proof; };
// `invited_person`: `person` is a default, not asked for; an invite for one person's own machines wins.
struct Join { std::string ticket; std::string person; OptText proof; bool invited_person = false; };
struct AutoJoin { std::vector<std::string> links; std::string proof; };
struct Proof { std::string jws; };
struct Invite { bool me = false; std::uint64_t hours = 24; };
struct Team {};
struct Link { bool new_link = false; };
struct Remove { std::string who; };
struct Leave { bool force = false; };
struct SetRelay { OptText url; };
struct Held {};
struct Settle { std::vector<std::string> ids; bool release = false; };
struct Shutdown {};
struct Hello { std::string nonce; };
}  // namespace req

// One request; the alternative's index is the op's number in the op table.
using Request = std::variant<req::Register, req::SetStatus, req::Wiring, req::PruneStale, req::Who, req::Send,
                             req::Inbox, req::Unread, req::Ask, req::StopWaiting, req::Delivered,
                             req::PushFailed, req::Hook, req::Attach, req::CreateTeam, req::Join, req::AutoJoin,
                             req::Proof, req::Invite, req::Team, req::Link, req::Remove, req::Leave,
                             req::SetRelay, req::Held, req::Settle, req::Shutdown, req::Hello>;

inline constexpr std::size_t kOpCount = std::variant_size_v<Request>;
// The op words in table order.
extern const std::array<std::string_view, kOpCount> kOpWords;
inline std::string_view op_word(const Request& r) { return kOpWords[r.index()]; }

// The request line (without its line feed): `id`, `op`, then the op's members in table order; absent
// optional values as null, except `hidden` when false, `dirs` when empty and an attachment's `path`.
// Throws the JSON writer's error for text that is not UTF-8.
std::string write_request(std::uint64_t id, const Request& r);

// A request line that could not be read: the id to answer under and the error text.
struct BadRequest {
  std::uint64_t id = 0;
  std::string error;  // "bad request: ..."
};
struct ReadRequest {
  std::uint64_t id = 0;
  Request request;
};
// What the daemon reads of one request at most: the line (without its line feed), and the values in it.
// A real request stays far below both: a message's files come to at most 512 KiB.
inline constexpr std::size_t kMaxRequestLine = 16u << 20;
inline constexpr std::size_t kMaxRequestValues = 1'000'000;

// Reads one request line (without its line feed); more than kMaxRequestValues values make it a bad one.
std::variant<ReadRequest, BadRequest> read_request(std::string_view line);

// A reply line: `result` exactly when ok, `error` exactly when not, `code` only with a code word.
struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<Value> result;
  OptText error;
  OptText code;
};
std::string write_reply(const Reply& r);
// The code words a failed reply may carry, given to an error (zn::Error's code) where it is made; a
// client's error carries its reply's code. Other codes of errors stay inside the process.
inline constexpr std::string_view kSameAccountNeedsOwner = "same_account_needs_owner";
inline constexpr std::string_view kNameTaken = "name_taken";
inline constexpr std::string_view kNotRegistered = "not_registered";  // the session key names no live session
inline constexpr std::string_view kNoTeam = "no_team";                // this machine is in no team
// this machine is in no team since it was removed from one: the error's words say by whom and the way back
inline constexpr std::string_view kRemoved = "removed";
// `attach` cannot tell now which of an agent's sessions a call comes from (one works where it is off)
inline constexpr std::string_view kAttachUnsure = "attach_unsure";
// `code` when it is one of the code words above, else none.
OptText reply_code(std::string_view code);
// A failed reply: the error with its causes joined by ": " and its code word when it has one.
Reply failure_reply(std::uint64_t id, const std::string& text, std::string_view code = {});

// The one event the daemon pushes: mail for a session registered over the connection.
struct Deliver {
  std::string key;
  std::vector<std::string> ids;
  std::string text;
  bool operator==(const Deliver&) const = default;
};
using Event = Deliver;
std::string write_event(const Deliver& e);

// A line received by a client: a reply, an event, or nothing readable (ignored).
struct Ignored {};
std::variant<Reply, Deliver, Ignored> read_daemon_line(std::string_view line);

}  // namespace zn::ipc
