/*
 * Answers with the held messages, read and serialized under one state lock; a closed store throws.
 */
#include "mail/held.hpp"

#include "rt/error.hpp"
#include "store/messages.hpp"

namespace zn::mail {

ipc::Value held_messages(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store) throw Error("held: the message store isn't open");
  return store::serialize_message_reply(store::held_messages(s.store->guarded.db));
}

}  // namespace zn::mail
