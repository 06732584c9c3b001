#include "daemon/dispatch.hpp"

#include "daemon/daemon.hpp"
#include "daemon/held.hpp"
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
  (void)connection;
  const std::string_view op = ipc::op_word(request);
  switch (request.index()) {
    case 0: not_built(op, "the session registry");
    case 1: not_built(op, "session names");
    case 2:
    case 3: not_built(op, "agent wiring");
    case 4: not_built(op, "the who-list");
    case 5: not_built(op, "messaging");
    case 6: not_built(op, "the inbox");
    case 7: not_built(op, "the session registry");
    case 8: not_built(op, "the ask pop-up");
    case 9:
    case 10: not_built(op, "the inbox");
    case 11: not_built(op, "messaging");
    case 12: not_built(op, "hook events");
    case 13: not_built(op, "the session registry");
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23: not_built(op, "team operations");
    case 24: co_return held_messages(*shared);
    case 25: not_built(op, "held-message settling");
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
