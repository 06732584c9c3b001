/*
 * Turns session requests into calls on the registry, hooks, directory and team code, and their
 * records into JSON values. Arms that wait take a shared pointer, which keeps the state alive
 * across the suspension; the others finish within the call on a plain reference.
 */
#include "daemon/sessions_ops.hpp"

#include "daemon/directory.hpp"
#include "daemon/git_info.hpp"
#include "daemon/hooks.hpp"
#include "daemon/sessions.hpp"
#include "daemon/teamops_machines.hpp"

namespace zn::daemon::sessions {

asio::awaitable<ipc::Value> op_register(SharedPtr s, std::uint64_t connection, ipc::req::Register r) {
  // Awaited before registering, so that the registration runs with the git details at hand.
  const util::GitInfo git = co_await git_info(s, r.session.cwd);
  co_return register_and_deliver(s, connection, r.session, git).to_value();
}

ipc::Value op_set_status(Shared& s, const ipc::req::SetStatus& r) {
  return set_status(s, r.key, r.doing, r.name).to_value();
}

asio::awaitable<ipc::Value> op_who(SharedPtr s, ipc::req::Who r) {
  co_return (co_await directory::who(s, std::move(r))).to_value();
}

ipc::Value op_unread(Shared& s, const ipc::req::Unread& r) { return unread_summary(s, r.key).to_value(); }

asio::awaitable<ipc::Value> op_hook(SharedPtr s, ipc::req::Hook r) {
  co_return (co_await handle_hook(s, std::move(r))).to_value();
}

ipc::Value op_attach(Shared& s, const ipc::req::Attach& r) {
  auto key = attach(s, r.agent, r.cwd);
  // No key becomes JSON null, not an error.
  return key ? ipc::Value(*key) : ipc::Value(nullptr);
}

ipc::Value op_team(Shared& s) { return teamops::team_info(s).to_value(); }

}  // namespace zn::daemon::sessions
