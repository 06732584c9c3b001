#include "daemon/dispatch.hpp"

#include <concepts>
#include <variant>

#include "daemon/daemon.hpp"
#include "daemon/held.hpp"
#include "daemon/mail.hpp"
#include "daemon/sessions_ops.hpp"
#include "ipc/socket.hpp"
#include "rt/error.hpp"

namespace zn::daemon {

namespace {

using namespace ipc::req;
using Result = asio::awaitable<ipc::Value>;

// What every arm may need of the request's surroundings.
struct Context {
  SharedPtr shared;
  std::uint64_t connection;
  std::string_view op;
};

// Ops whose operation this daemon does not carry yet answer with what is missing.
[[noreturn]] void not_built(std::string_view op, std::string_view what) {
  throw Error(std::string(op) + ": this daemon can't do that yet (" + std::string(what) + " isn't built in)");
}

template <typename T, typename... Of>
concept OneOf = (std::same_as<T, Of> || ...);

// One arm per request type, and no catch-all: an op without its arm does not compile.
Result arm(Context c, Register r) { co_return co_await sessions::op_register(c.shared, c.connection, std::move(r)); }
Result arm(Context c, SetStatus r) { co_return sessions::op_set_status(*c.shared, r); }
Result arm(Context c, OneOf<Wiring, PruneStale> auto) { not_built(c.op, "agent wiring"); }
Result arm(Context c, Who r) { co_return co_await sessions::op_who(c.shared, std::move(r)); }
Result arm(Context c, Send r) { co_return co_await mail::op_send(c.shared, std::move(r)); }
Result arm(Context c, Inbox r) { co_return co_await mail::op_inbox(c.shared, std::move(r)); }
Result arm(Context c, Unread r) { co_return sessions::op_unread(*c.shared, r); }
Result arm(Context c, Ask) { not_built(c.op, "the ask pop-up"); }
Result arm(Context c, StopWaiting r) { co_return co_await mail::op_stop_waiting(c.shared, std::move(r)); }
Result arm(Context c, Delivered r) { co_return mail::op_delivered(*c.shared, r); }
Result arm(Context c, PushFailed r) { co_return mail::op_push_failed(c.shared, r); }
Result arm(Context c, Hook r) { co_return co_await sessions::op_hook(c.shared, std::move(r)); }
Result arm(Context c, Attach r) { co_return sessions::op_attach(*c.shared, r); }
Result arm(Context c, OneOf<CreateTeam, Join, AutoJoin, Proof, Invite, Link, Remove, Leave, SetRelay> auto) {
  not_built(c.op, "team operations");
}
Result arm(Context c, Team) { co_return sessions::op_team(*c.shared); }
Result arm(Context c, Held) { co_return held_messages(*c.shared); }
Result arm(Context c, Settle r) { co_return mail::op_settle(c.shared, r); }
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

asio::awaitable<ipc::Value> dispatch(SharedPtr shared, std::uint64_t connection, ipc::Request request) {
  const Context context{std::move(shared), connection, ipc::op_word(request)};
  co_return co_await std::visit([&](auto&& r) { return arm(context, std::move(r)); }, std::move(request));
}

}  // namespace zn::daemon
