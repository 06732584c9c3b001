#include "daemon/mail_state.hpp"

#include "daemon/state.hpp"

namespace zn::daemon::mail {

void raise_wakeup(const std::shared_ptr<Shared>& s) {
  expect_state_unlocked("ringing the mail signal");  // a waiter may resume right here and want the lock
  s->mail_notifier.notify_all();
}

}  // namespace zn::daemon::mail
