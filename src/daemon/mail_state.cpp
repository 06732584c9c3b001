#include "daemon/mail_state.hpp"

#include <asio/post.hpp>

#include "daemon/state.hpp"
#include "rt/runtime.hpp"

namespace zn::daemon::mail {

void raise_wakeup(const std::shared_ptr<Shared>& s) {
  asio::post(rt::Runtime::current().blocking(), [s] { s->mail_notifier.notify_all(); });
}

}  // namespace zn::daemon::mail
