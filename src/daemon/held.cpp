/*
 * Answers from the store's database under the state mutex, and throws when no store is open yet.
 */
#include "daemon/held.hpp"

#include "rt/error.hpp"
#include "store/messages.hpp"

namespace zn::daemon {

ipc::Value held_messages(Shared& s) {
  StateLock lock(s);
  if (!s.store) throw Error("held: the message store isn't open");
  return store::serialize_message_reply(store::held_messages(s.store->guarded.db));
}

}  // namespace zn::daemon
