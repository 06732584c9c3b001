#include "daemon/dispatch.hpp"

#include "daemon/ask.hpp"
#include "daemon/daemon.hpp"
#include "daemon/held.hpp"
#include "daemon/log.hpp"
#include "daemon/mail.hpp"
#include "daemon/sessions_ops.hpp"
#include "daemon/teamops_edit.hpp"
#include "daemon/teamops_join.hpp"
#include "daemon/wiring_ops.hpp"
#include "ipc/socket.hpp"
#include "rt/error.hpp"

namespace zn::daemon {

namespace {

// Ops whose operation this daemon does not carry yet answer with what is missing.
[[noreturn]] void not_built(std::string_view op, std::string_view what) {
  throw Error(std::string(op) + ": this daemon can't do that yet (" + std::string(what) + " isn't built in)");
}

}  // namespace

asio::awaitable<ipc::Value> dispatch(SharedPtr shared, std::uint64_t connection, ipc::Request request) {
  const std::string_view op = ipc::op_word(request);
  switch (request.index()) {
    case 0: co_return co_await sessions::op_register(shared, connection, std::get<0>(std::move(request)));
    case 1: co_return sessions::op_set_status(*shared, std::get<1>(request));
    case 2: co_return co_await op_wiring(std::get<2>(std::move(request)));
    case 3: co_return co_await op_prune_stale(std::get<3>(std::move(request)));
    case 4: co_return co_await sessions::op_who(shared, std::get<4>(std::move(request)));
    case 5: co_return co_await mail::op_send(shared, std::get<5>(std::move(request)));
    case 6: co_return co_await mail::op_inbox(shared, std::get<6>(std::move(request)));
    case 7: co_return sessions::op_unread(*shared, std::get<7>(request));
    case 8: co_return co_await ask::op_ask(shared, std::get<8>(std::move(request)));
    case 9: co_return co_await mail::op_stop_waiting(shared, std::get<9>(std::move(request)));
    case 10: co_return mail::op_delivered(*shared, std::get<10>(request));
    case 11: co_return mail::op_push_failed(shared, std::get<11>(request));
    case 12: co_return co_await sessions::op_hook(shared, std::get<12>(std::move(request)));
    case 13: co_return sessions::op_attach(*shared, std::get<13>(request));
    case 14: co_return (co_await teamops::create_team(shared, std::get<14>(std::move(request)))).to_value();
    case 15: {
      auto r = std::get<15>(std::move(request));
      ipc::TeamInfo info = co_await teamops::join(shared, r.ticket, r.person, r.proof, std::nullopt);
      // The join is saved: a failed clear of the marker is only logged, and the restart still follows.
      try {
        teamops::clear_auto_join_off(*shared);
      } catch (...) {
        log("couldn't clear auto_join_off: " + Error::from_current_exception().short_form());
      }
      shared->exit_soon();
      co_return info.to_value();
    }
    case 16: not_built(op, "team operations");
    case 17: co_return ipc::Value(teamops::set_proof(*shared, std::get<17>(request).jws));
    case 18: co_return (co_await teamops::invite(shared, std::get<18>(request))).to_value();
    case 19: co_return sessions::op_team(*shared);
    case 20: co_return (co_await teamops::link(shared, std::get<20>(std::move(request)))).to_value();
    case 21: co_return ipc::Value(teamops::remove_member(*shared, std::get<21>(request).who));
    case 22: co_return ipc::Value(co_await teamops::leave(shared, std::get<22>(request).force));
    case 23: co_return ipc::Value(co_await teamops::set_relay(shared, std::get<23>(std::move(request)).url));
    case 24: co_return held_messages(*shared);
    case 25: co_return mail::op_settle(shared, std::get<25>(request));
    case 26:
      exit_soon(shared);
      co_return ipc::Value(nullptr);
    default: {
      ipc::Value out = ipc::Value::object();
      out["proof"] = ipc::hello_proof(std::get<ipc::req::Hello>(request).nonce);
      co_return out;
    }
  }
}

}  // namespace zn::daemon
