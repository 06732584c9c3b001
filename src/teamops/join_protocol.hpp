#pragma once
// The join protocol's records and its asking side: one exchange with one machine, and asking the
// machines a link names one after another until one lets this machine in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quic/endpoint.hpp"
#include "quic/types.hpp"
#include "rt/error.hpp"
#include "team/records.hpp"

namespace zn::json {
class Value;
}

namespace zn::teamops {

struct JoinRequest {
  std::string team;  // empty: a four-word code, any team
  std::string secret;
  std::string person;
  std::string machine;
  std::optional<std::string> proof;
  bool owner_only = false;
  // The joiner takes only a machine signed in to its proof's account: one that is not refuses before
  // admitting it (a member that predates the key ignores it, and the joiner refuses afterwards).
  bool same_account = false;
  // The joiner named no person of its own: an invite made for one person's own machines admits it
  // as that person (a member that predates the key refuses with the name to use).
  bool invited_person = false;
  static JoinRequest from_json(const json::Value& v);
};
// The JSON text: team, secret, person, machine in that order; "proof" only when present,
// "owner_only", "same_account" and "invited_person" only when true.
std::string join_request_json(const JoinRequest& r);

struct JoinReply {
  std::optional<team::TeamState> state;  // "ok"
  std::string error;                     // "err"
  static JoinReply from_json(const json::Value& v);
};
std::string join_reply_json(const JoinReply& r);
// An "ok" reply around a ledger already written as JSON (`team::team_state_json`).
std::string join_reply_ok_json(std::string_view state_json);

// One exchange with one machine; an "err" reply is returned, not thrown.
asio::awaitable<JoinReply> request_join(const quic::Endpoint& endpoint, quic::EndpointAddr machine,
                                        JoinRequest request);

struct JoinOutcome {
  std::optional<team::TeamState> state;
  std::optional<Error> error;
  quic::EndpointId answered{};  // the machine whose "ok" let this one in
  bool unreached = false;
};
// A join server's refusal: the join protocol carries only its text, so its code word comes from its
// words, here alone: "same_account_needs_owner" where it names that, "name_taken" where the person's
// name "is already in this team".
Error join_refusal(std::string text);
// The refusal of a person name the team holds: one of that person's own machines comes in with a code
// from `invite --me` run on another of them, not under another name (which would make a second person).
// `cmd` is the program's command as the joiner types it. Its words hold "is already in this team".
std::string name_taken_text(std::string_view person, std::string_view cmd);
// A four-word code whose endpoint the relay has answered unknown for this long, asked every 2 s, fails
// with kDeadCodeText instead of waiting out its 25 s.
inline constexpr std::chrono::seconds kCodeUnknownFor{4};
inline constexpr std::string_view kDeadCodeText =
    "nothing answers for this code: it may be mistyped, already used or expired, or the machine that made it "
    "is offline; check the words, or ask for a new code";
// Asks `machines` in order, 25 s each (a 2 s retry while a machine has no known address).
asio::awaitable<JoinOutcome> join_via_link(const quic::Endpoint& endpoint, std::vector<quic::RelayUrl> relays,
                                           std::vector<quic::EndpointAddr> machines, JoinRequest request);

}  // namespace zn::teamops
