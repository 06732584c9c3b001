#include "mail/state.hpp"

#include "daemon/state/state.hpp"

namespace zn::mail {

void raise_wakeup(const std::shared_ptr<daemon::Shared>& s) {
  daemon::expect_state_unlocked("ringing the mail signal");  // a waiter may resume right here and want the lock
  s->mail_notifier.notify_all();
}

}  // namespace zn::mail
