#include "daemon/held.hpp"

#include "rt/error.hpp"

namespace zn::daemon {

ipc::Value held_messages(Shared& s) {
  std::lock_guard lock(s.mu);
  if (!s.store) throw Error("held: the message store isn't open");
  throw Error("held: this daemon can't list held messages yet (the message store isn't built in)");
}

}  // namespace zn::daemon
