#include "daemon/mail_state.hpp"

#include <memory>
#include <unordered_map>

#include <asio/post.hpp>

#include "rt/runtime.hpp"

namespace zn::daemon::mail {

namespace {

// The daemon state record belongs to the daemon module; messaging keeps its own parts beside it, keyed
// by the record and checked against its owner so that a new record at a reused address starts afresh.
struct Entry {
  std::weak_ptr<Shared> owner;
  std::shared_ptr<MailState> state;
};

std::mutex table_mu;
std::unordered_map<const Shared*, Entry> table;

}  // namespace

void raise_wakeup(const SharedPtr& s) {
  asio::post(rt::Runtime::current().blocking(), [s] { s->mail_notifier.notify_all(); });
}

MailState& mail_state(const SharedPtr& s) {
  std::lock_guard lock(table_mu);
  auto it = table.find(s.get());
  if (it != table.end()) {
    if (auto owner = it->second.owner.lock(); owner == s) return *it->second.state;
  }
  std::erase_if(table, [](const auto& e) { return e.second.owner.expired(); });
  auto state = std::make_shared<MailState>();
  table[s.get()] = Entry{s, state};
  return *state;
}

}  // namespace zn::daemon::mail
