/*
 * Turns one decoded request into the value sent back for it. The request is a variant; dispatch
 * visits it, and overload resolution picks the arm that takes the held type. An arm passes the
 * shared state, and for Register the connection number, to the operation in sessions, mail, ask,
 * teamops or companion, then returns its result as an ipc::Value. Failures travel as exceptions
 * through the arm to dispatch, which rewords one of them and lets the others pass.
 */
#include "daemon/dispatch.hpp"

#include <concepts>
#include <variant>

#include "ask/ask.hpp"
#include "daemon/daemon.hpp"
#include "mail/held.hpp"
#include "daemon/state/log.hpp"
#include "mail/mail.hpp"
#include "sessions/ops.hpp"
#include "teamops/edit.hpp"
#include "teamops/join.hpp"
#include "teamops/removal.hpp"
#include "companion/wiring_ops.hpp"
#include "ipc/socket.hpp"
#include "rt/error.hpp"

namespace zn::daemon {

namespace {

using namespace ipc::req;
using Result = asio::awaitable<ipc::Value>;

// What every arm may need of the request's surroundings.
struct Context {
  // Held by value in each arm's coroutine frame, so the state stays alive while an operation is
  // suspended.
  SharedPtr shared;
  std::uint64_t connection;
};

// One arm per request type, and no catch-all: an op without its arm does not compile.
Result arm(Context c, Register r) { co_return co_await sessions::op_register(c.shared, c.connection, std::move(r)); }
// An operation called without co_await runs to its end without suspending, so a plain reference to
// the state is enough: c owns it for the whole call.
Result arm(Context c, SetStatus r) { co_return sessions::op_set_status(*c.shared, r); }
Result arm(Context, Wiring r) { co_return co_await companion::op_wiring(std::move(r)); }
Result arm(Context, PruneStale r) { co_return co_await companion::op_prune_stale(std::move(r)); }
Result arm(Context c, Who r) { co_return co_await sessions::op_who(c.shared, std::move(r)); }
Result arm(Context c, Send r) { co_return co_await mail::op_send(c.shared, std::move(r)); }
Result arm(Context c, Inbox r) { co_return co_await mail::op_inbox(c.shared, std::move(r)); }
Result arm(Context c, Unread r) { co_return sessions::op_unread(*c.shared, r); }
Result arm(Context c, Ask r) { co_return co_await ask::op_ask(c.shared, std::move(r)); }
Result arm(Context c, StopWaiting r) { co_return co_await mail::op_stop_waiting(c.shared, std::move(r)); }
Result arm(Context c, Delivered r) { co_return mail::op_delivered(*c.shared, r); }
Result arm(Context c, PushFailed r) { co_return mail::op_push_failed(c.shared, r); }
Result arm(Context c, Hook r) { co_return co_await sessions::op_hook(c.shared, std::move(r)); }
Result arm(Context c, Attach r) { co_return sessions::op_attach(*c.shared, r); }
Result arm(Context c, CreateTeam r) { co_return (co_await teamops::create_team(c.shared, std::move(r))).to_value(); }
// When join throws, neither the marker nor the team change below is touched, and the error goes to
// the caller.
Result arm(Context c, Join r) {
  ipc::TeamInfo info = co_await teamops::join(c.shared, r.ticket, r.person, r.proof, std::nullopt, r.invited_person);
  // The join is saved: a failed clear of the marker is only logged, and the restart still follows.
  try {
    teamops::clear_auto_join_off(*c.shared);
  } catch (...) {
    log("couldn't clear auto_join_off: " + Error::from_current_exception().short_form());
  }
  // Comes after the marker is dealt with, and takes the person from the join's result, not from
  // the request.
  teamops::finish_team_change(c.shared, info.person);
  co_return info.to_value();
}
Result arm(Context c, AutoJoin r) { co_return (co_await teamops::auto_join(c.shared, std::move(r))).to_value(); }
Result arm(Context c, Proof r) { co_return ipc::Value(teamops::set_proof(*c.shared, r.jws)); }
Result arm(Context c, Invite r) { co_return (co_await teamops::invite(c.shared, r)).to_value(); }
Result arm(Context c, Team) { co_return co_await sessions::op_team(c.shared); }
Result arm(Context c, Link r) { co_return (co_await teamops::link(c.shared, std::move(r))).to_value(); }
Result arm(Context c, Remove r) { co_return ipc::Value(teamops::remove_member(*c.shared, r.who)); }
Result arm(Context c, Leave r) { co_return ipc::Value(co_await teamops::leave(c.shared, r.force)); }
Result arm(Context c, SetRelay r) { co_return ipc::Value(co_await teamops::set_relay(c.shared, std::move(r).url)); }
Result arm(Context c, Held) { co_return mail::held_messages(*c.shared); }
Result arm(Context c, Settle r) { co_return mail::op_settle(c.shared, r); }
// The null reply is returned only after exit_soon has come back, so that call must not end the
// process itself.
Result arm(Context c, Shutdown) {
  exit_soon(c.shared);
  co_return ipc::Value(nullptr);
}
Result arm(Context, Hello r) {
  ipc::Value out = ipc::Value::object();
  out["proof"] = ipc::hello_proof(r.nonce);
  co_return out;
}

}  // namespace

// The operation is awaited inside the try block, so an error thrown after a suspension is still
// caught here. Exceptions other than Error skip the handler.
asio::awaitable<ipc::Value> dispatch(SharedPtr shared, std::uint64_t connection, ipc::Request request) {
  const Context context{shared, connection};
  try {
    co_return co_await std::visit([&](auto&& r) { return arm(context, std::move(r)); }, std::move(request));
  } catch (const Error& e) {
    // Every op that needs a team fails with `no_team` without one; a machine removed from its team says
    // so instead, by whom and the way back, whichever op it asked.
    if (e.code() != ipc::kNoTeam) throw;
    // With a notice, the caller gets code kRemoved in place of kNoTeam; without one, the original
    // error is rethrown unchanged.
    if (auto removed = teamops::removal_notice(*shared)) throw Error(std::move(*removed), std::string(ipc::kRemoved));
    throw;
  }
}

}  // namespace zn::daemon
