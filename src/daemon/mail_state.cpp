#include "daemon/mail_state.hpp"

#include "daemon/state.hpp"

namespace zn::daemon::mail {

void raise_wakeup(const std::shared_ptr<Shared>& s) { s->mail_notifier.notify_all(); }

}  // namespace zn::daemon::mail
