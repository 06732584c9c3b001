/*
 * Turns join requests and replies into JSON and back, and runs the asking side of a join.
 * join_via_link takes the machines one at a time: each try goes through attempt_join, which turns
 * a throw into a value, to request_join, which sends one frame and reads one back. A reply with a
 * state ends the walk at once; other outcomes are gathered as either a refusal or a failure to
 * reach, and the final error is picked from those two.
 */
#include "teamops/join_protocol.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/frame.hpp"
#include "net/endpoint.hpp"
#include "net/proxy.hpp"
#include "peer/connection.hpp"
#include "team/edit.hpp"

namespace zn::teamops {

using namespace asio::experimental::awaitable_operators;

// The first four keys are required. An absent proof stays empty and an absent flag reads as false,
// which matches join_request_json leaving those out.
JoinRequest JoinRequest::from_json(const json::Value& v) {
  auto o = v.record("struct JoinRequest", 8);
  JoinRequest r;
  r.team = o.req<std::string>("team");
  r.secret = o.req<std::string>("secret");
  r.person = o.req<std::string>("person");
  r.machine = o.req<std::string>("machine");
  r.proof = o.opt<std::string>("proof");
  r.owner_only = o.def<bool>("owner_only", false);
  r.same_account = o.def<bool>("same_account", false);
  r.invited_person = o.def<bool>("invited_person", false);
  o.finish();
  return r;
}

std::string join_request_json(const JoinRequest& r) {
  std::string out = "{\"team\":" + json::quote(r.team) + ",\"secret\":" + json::quote(r.secret) +
                    ",\"person\":" + json::quote(r.person) + ",\"machine\":" + json::quote(r.machine);
  if (r.proof) out += ",\"proof\":" + json::quote(*r.proof);
  if (r.owner_only) out += ",\"owner_only\":true";
  if (r.same_account) out += ",\"same_account\":true";
  if (r.invited_person) out += ",\"invited_person\":true";
  return out + "}";
}

// The tag's position in the list picks the variant, 0 for "ok" and 1 for "err", so only one of
// state and error is ever filled. Callers tell the two apart by whether state is set.
JoinReply JoinReply::from_json(const json::Value& v) {
  auto o = v.record("internally tagged enum JoinReply", 1);
  const std::size_t kind = o.tag("t", {"ok", "err"});
  JoinReply r;
  if (kind == 0) {
    o.expect_fields("struct variant JoinReply::ok with 1 element", 2);
    r.state = o.req<team::TeamState>("state");
  } else {
    o.expect_fields("struct variant JoinReply::err with 1 element", 2);
    r.error = o.req<std::string>("error");
  }
  o.finish();
  return r;
}

// The ledger text is spliced in as it stands, neither quoted nor checked, so it must already be
// one complete JSON value. The extra 1 in the reserve is the closing brace.
std::string join_reply_ok_json(std::string_view state_json) {
  std::string out = "{\"t\":\"ok\",\"state\":";
  out.reserve(out.size() + state_json.size() + 1);
  out.append(state_json);
  out += '}';
  return out;
}

// A set state decides the variant: error is then not sent. Without a state the reply is an "err",
// even when the error text is empty.
std::string join_reply_json(const JoinReply& r) {
  if (r.state) return join_reply_ok_json(team::team_state_json(*r.state));
  return "{\"t\":\"err\",\"error\":" + json::quote(r.error) + "}";
}

// The request is a single frame and the sending side is finished before the reply is read. A
// failure at any step throws past the close; the close itself follows any reply that was read, a
// refusal too.
asio::awaitable<JoinReply> request_join(const quic::Endpoint& endpoint, quic::EndpointAddr machine,
                                        JoinRequest request) {
  quic::Connection conn = co_await endpoint.connect(std::move(machine), std::string(peer::kJoinAlpn));
  auto stream = co_await conn.open_bi();
  co_await net::write_frame(stream.send, join_request_json(request));
  co_await stream.send.finish();
  JoinReply reply = co_await net::read_frame<JoinReply>(stream.recv);
  conn.close(0, "joined");
  co_return reply;
}


std::string name_taken_text(std::string_view person, std::string_view cmd) {
  return fmt::format("'{}' is already in this team; if this is another machine of {}'s, run `{} invite --me` on "
                     "one of {}'s machines in the team and join with its code, and if you are someone else, join "
                     "with another name (--as)",
                     person, person, cmd, person);
}

// The order of the tests matters: a text holding both phrases gets the same-account code. A text
// with neither keeps an empty code. Rewording name_taken_text without its "is already in this
// team" would lose the name-taken code here.
Error join_refusal(std::string text) {
  std::string code;
  if (text.find("same_account_needs_owner") != std::string::npos)
    code = ipc::kSameAccountNeedsOwner;
  else if (text.find("is already in this team") != std::string::npos)
    code = ipc::kNameTaken;
  return Error(std::move(text), std::move(code));
}

namespace {

// One attempt whose failure is a value: `||` waits for the first to succeed, so an attempt that threw
// left only the time limit to end the wait, and a code looked up in vain (not published yet, or a
// lookup answered "busy") was never looked up again.
asio::awaitable<std::variant<JoinReply, Error>> attempt_join(const quic::Endpoint& endpoint, quic::EndpointAddr machine,
                                                             JoinRequest request) {
  try {
    co_return co_await request_join(endpoint, std::move(machine), std::move(request));
  } catch (...) {
    co_return Error::from_current_exception();
  }
}

}  // namespace

asio::awaitable<JoinOutcome> join_via_link(const quic::Endpoint& endpoint, std::vector<quic::RelayUrl> relays,
                                           std::vector<quic::EndpointAddr> machines, JoinRequest request) {
  using Clock = std::chrono::steady_clock;
  const quic::EndpointId self = endpoint.id();
  const std::size_t named = machines.size();
  bool self_listed = false;
  std::vector<quic::EndpointAddr> others;
  for (auto& m : machines) {
    // This machine cannot admit itself, so it is taken out of the walk; that it was listed is
    // remembered for the wording of the final error.
    if (m.id == self) self_listed = true;
    else others.push_back(std::move(m));
  }
  JoinOutcome out;
  std::optional<Error> reach;
  std::optional<Error> refusal;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& machine : others) {
    // Set once per machine, outside the retry loop, so all tries at one machine share the same
    // limit and a retry does not extend it.
    const auto deadline = Clock::now() + zn::net::lengthened(std::chrono::seconds(25));
    std::optional<Clock::time_point> unknown_since;  // the first of the relay's "unknown" answers in a row
    for (;;) {
      std::optional<Error> failure;
      bool timed_out = false, attempt_failed = false;
      try {
        asio::steady_timer limit(ex, deadline);
        // The operator flattens the attempt's variant: a reply, its failure, or the limit.
        auto r = co_await (attempt_join(endpoint, machine, request) || limit.async_wait(asio::use_awaitable));
        if (std::holds_alternative<std::monostate>(r)) {
          timed_out = true;
        } else if (auto* failed = std::get_if<Error>(&r)) {
          failure = *failed;
          attempt_failed = true;
        } else {
          JoinReply reply = std::get<JoinReply>(std::move(r));
          if (reply.state) {
            out.state = std::move(reply.state);
            out.answered = machine.id;
            co_return out;
          }
          // The text was written by the other machine, so its control characters are blanked
          // before it becomes an error here.
          Error refused = join_refusal(team::blank_control_chars(reply.error));
          // Without a proof the first refusal is final and the remaining machines are not asked.
          // With one, the refusal is kept and the next machine is tried.
          if (!request.proof) {
            out.error = std::move(refused);
            co_return out;
          }
          // The latest refusal replaces the one before, except that a same-account refusal stays
          // once kept. Name taken, then same account, then name taken again ends as same account.
          if (!refusal || refusal->code() != ipc::kSameAccountNeedsOwner) refusal = std::move(refused);
          break;
        }
      } catch (...) {
        // Failed attempts come back as values, so what is caught here is something else.
        // attempt_failed stays false, which means no retry and the error reported in its own
        // words.
        failure = Error::from_current_exception();
      }
      const bool unknown = attempt_failed && failure && failure->code() == "unknown_endpoint";
      // Any other outcome restarts the count, so only unbroken "unknown" answers add up. With
      // quick answers the tries fall at about 0, 2 and 4 s, and the third one ends the wait.
      if (!unknown) unknown_since.reset();
      else if (!unknown_since) unknown_since = Clock::now();
      // A code's listener is on the relay while the code is valid and its machine runs: a relay that
      // keeps saying it knows no such endpoint will not change its answer within the 25 s.
      const bool dead_code = request.team.empty() && unknown && Clock::now() - *unknown_since >= kCodeUnknownFor;
      // A failed attempt goes again 2 s later while the limit allows (a code's machine not published
      // yet, a lookup answered "busy"); one that never got through counts as not reached.
      if (attempt_failed && !dead_code && Clock::now() + std::chrono::seconds(2) < deadline) {
        asio::steady_timer pause(ex, std::chrono::seconds(2));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      // Not cleared later: the outcome can hold a state and still say that an earlier machine was
      // not reached.
      out.unreached = true;
      // Tested first because attempt_failed is also true for a dead code, and the general wording
      // below would otherwise hide the more exact one.
      if (dead_code) {
        reach = Error(std::string(kDeadCodeText));
      } else if (timed_out || attempt_failed) {
        if (auto hint = net::proxy_hint(endpoint.relay_status(), relays))
          reach = Error(fmt::format("this computer couldn't reach a relay ({})", *hint));
        else if (named <= 1)
          reach = Error("couldn't reach the machine that made the invite (is it online?)");
        else
          reach = Error("couldn't reach any machine on this link (are they online?)");
      } else {
        // Neither a timeout nor a failed attempt leaves only the catch above, which has set
        // failure.
        reach = *failure;
      }
      break;
    }
  }
  // A refusal outranks a failure to reach, since some machine did answer. Each machine walked
  // without a return sets one of the two, so the last branch means there was no other machine to
  // ask.
  if (refusal) out.error = std::move(refusal);
  else if (reach)
    out.error = self_listed ? Error("none of the other machines on this link answered (are they online?), and this "
                                    "computer can't let itself in: ask an online teammate for a fresh link")
                            : *reach;
  else
    out.error = Error(self_listed ? "this link names only this computer, which can't let itself in: ask a teammate "
                                    "for a fresh link"
                                  : "the invite lists no machines");
  co_return out;
}

}  // namespace zn::teamops
