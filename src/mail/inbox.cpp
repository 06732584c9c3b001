// Inbox reads and their waits, delivery confirmations, push failures, and settling held mail.
#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "daemon/state/log.hpp"
#include "ipc/protocol.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "mail/resolve.hpp"
#include "daemon/state/state.hpp"
#include "files/attachment.hpp"
#include "envelope/envelope.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "rt/notify.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace zn::mail {

namespace {

using namespace std::chrono_literals;

// One waiting inbox read's place in the inbox-waiter map, given back however the read ends.
class WaiterRegistration {
 public:
  // The count is raised under the state mutex, and the destructor gives it back. The parameters
  // are moved from first, so the body must use `s_` and `key_`.
  WaiterRegistration(daemon::SharedPtr s, std::string key) : s_(std::move(s)), key_(std::move(key)) {
    daemon::StateLock lock(*s_);
    ++s_->inbox_waiters[key_];
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;
  ~WaiterRegistration() { drop_inbox_waiter(*s_, key_); }

  static void drop_inbox_waiter(daemon::Shared& s, const std::string& key) {
    daemon::StateLock lock(s);
    auto it = s.inbox_waiters.find(key);
    if (it == s.inbox_waiters.end()) return;
    // Several reads can wait under one key: 2 drops to 1 and stays, 1 drops to 0 and is erased.
    // handle_stop_waiting tests only whether the entry exists, so a zero must not stay behind.
    if (--it->second == 0) s.inbox_waiters.erase(it);
  }

 private:
  daemon::SharedPtr s_;
  std::string key_;
};


}  // namespace

// Loops over taking a listener, reading unread mail, and answering or sleeping until a
// notification or the deadline. The session's wait_generation, noted at the start, is how
// handle_stop_waiting ends the loop: a changed one gives an empty inbox.
asio::awaitable<ipc::Inbox> handle_inbox(daemon::SharedPtr sp, ipc::req::Inbox request) {
  daemon::Shared& s = *sp;
  std::string address;
  std::string agent;
  std::uint64_t generation = 0;
  {
    daemon::StateLock lock(s);
    auto it = s.live_sessions.find(request.key);
    if (it == s.live_sessions.end()) throw Error(std::string(kNotRegistered), std::string(ipc::kNotRegistered));
    address = s.person + "/" + it->second.name;
    agent = it->second.agent;
    generation = it->second.wait_generation;
  }
  // Waits are capped, so a request for 3600 seconds waits 600. With 0 the deadline has already
  // come on the first pass, so the loop reads once and answers without registering a waiter.
  const auto wait = std::chrono::seconds(std::min<std::uint64_t>(request.wait_secs, 600));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<WaiterRegistration> registration;
  if (wait.count() > 0) {
    registration.emplace(sp, request.key);
    // From here mail sent to it is reported as read by a waiting session.
    daemon::log(fmt::format("{} waits up to {}s for mail", address, wait.count()));
  }
  auto ex = co_await asio::this_coro::executor;

  for (;;) {
    // The listener is made before the mailbox is read, so a notification raised between the read
    // and the wait isn't missed.
    auto listener = s.mail_notifier.listen(ex);
    std::vector<store::Message> mail;
    {
      daemon::StateLock lock(s);
      auto it = s.live_sessions.find(request.key);
      // The session may have gone or been told to stop during the wait. This lock ends before
      // `registration` does, whose destructor takes the same mutex.
      if (it == s.live_sessions.end() || it->second.wait_generation != generation) co_return ipc::Inbox{};
      mail = store::unread_messages(s.store->guarded.db, address, s.store->guarded.shown);
      // Reading and marking share one lock, so a second read can't fetch the same messages in
      // between. A peek leaves them unread.
      if (!mail.empty() && !request.peek) {
        std::vector<std::string> ids;
        for (const auto& m : mail) ids.push_back(m.id);
        store::mark_read(s.store->guarded.db, ids, util::now_ms());
      }
    }
    if (mail.empty() && std::chrono::steady_clock::now() < deadline) {
      co_await listener.wait_until(deadline);
      continue;
    }
    ipc::Inbox out;
    out.messages.reserve(mail.size());
    for (const auto& m : mail) out.messages.push_back(store::message_value(m));
    out.text = envelope::message_envelope(mail, agent, agent == "cli");
    co_return out;
  }
}

void handle_delivered(daemon::Shared& s, const ipc::req::Delivered& request) {
  daemon::StateLock lock(s);
  store::mark_read(s.store->guarded.db, request.ids, util::now_ms());
  take_out_of_flight(s, request.ids);
}

// Ends a session's waiting reads, then delivers its unread mail that has `wake` set. The order
// matters: bump the generation, wake the readers, let them leave, and only then deliver.
asio::awaitable<void> handle_stop_waiting(daemon::SharedPtr sp, std::string key) {
  daemon::Shared& s = *sp;
  {
    daemon::StateLock lock(s);
    if (auto it = s.live_sessions.find(key); it != s.live_sessions.end()) ++it->second.wait_generation;
  }
  daemon::raise_wakeup(sp);
  // Polls for at most 40 times 25 ms, about a second, then goes on regardless. The lock is dropped
  // before each sleep so that the readers' destructors can take it.
  for (int i = 0; i < 40; ++i) {
    {
      daemon::StateLock lock(s);
      if (!s.inbox_waiters.count(key)) break;
    }
    co_await rt::sleep_for(25ms);
  }
  // The facts are gathered on a blocking thread with the mutex free, so the session may be gone
  // afterwards and is looked up again.
  const auto facts = co_await rt::spawn_blocking([sp, key] { return gather_session_facts(*sp, key); });
  daemon::StateLock lock(s);
  auto it = s.live_sessions.find(key);
  if (it == s.live_sessions.end()) co_return;
  std::vector<store::Message> wake;
  try {
    for (auto& m : store::unread_messages(s.store->guarded.db, s.person + "/" + it->second.name, s.store->guarded.shown))
      if (m.wake) wake.push_back(std::move(m));
  } catch (const std::exception&) {
    co_return;  // nothing to deliver
  }
  if (!wake.empty()) (void)deliver_to_session(sp, key, wake, true, facts);
}

// The messages leave flight without being marked read, so a later read can still find them. The
// session falls back to Pull, but a tier of None stays None.
void handle_push_failed(const daemon::SharedPtr& sp, const std::string& key, const std::vector<std::string>& ids) {
  daemon::Shared& s = *sp;
  {
    daemon::StateLock lock(s);
    take_out_of_flight(s, ids);
    if (auto it = s.live_sessions.find(key); it != s.live_sessions.end()) {
      it->second.push_ready = false;
      if (it->second.tier != ipc::DeliveryTier::None) it->second.tier = ipc::DeliveryTier::Pull;
    }
    daemon::log(
        fmt::format("pushing to {}: its MCP server knows no inbox; left unread", session_address_of_key(s, key)));
  }
  daemon::raise_wakeup(sp);
}

// Works in three stages: gather session facts for a release, change the rows in one batch, then
// deliver what was released. Ids that match no held message are ignored and not counted.
std::uint64_t settle_held(const daemon::SharedPtr& sp, const std::vector<std::string>& ids, bool release) {
  daemon::Shared& s = *sp;
  // What delivery of released mail reads of its sessions (transcript, PATH, Claude Code's folder) is
  // read with the state mutex free, before anything is released.
  std::map<std::string, std::optional<SessionFacts>> facts;  // by session key
  if (release) {
    daemon::StateLock lock(s);
    // This pass covers all held mail whatever `ids` says, and notes each session once. For
    // `user/api` the session name is `api`.
    for (const auto& m : store::held_messages(s.store->guarded.db)) {
      const auto slash = m.to.find('/');
      if (slash == std::string::npos) continue;
      if (auto key = find_session_entry(s, std::string_view(m.to).substr(slash + 1)); key && !facts.count(*key))
        facts[*key] = facts_to_read(s, *key);
    }
  }
  for (auto& [key, f] : facts)
    if (f) read_facts(*f);
  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  // Read again because the mutex was free in between, so the held mail may have changed since the
  // first pass.
  std::vector<store::Message> held = store::held_messages(db);
  if (!ids.empty())
    std::erase_if(held, [&](const store::Message& m) { return std::find(ids.begin(), ids.end(), m.id) == ids.end(); });

  std::uint64_t count = 0;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<store::Message> released;
  std::vector<std::filesystem::path> saved;  // folders written for released mail
  const store::BatchOutcome batch = store::run_batch(db.connection, "settle", [&]() REQUIRES(util::state_mutex) {
    for (auto& m : held) {
      if (!release) {
        store::delete_message(db, m.id);
        ++count;
        continue;
      }
      std::optional<store::Kept> kept;
      if (auto record = store::files_record(db, m.id)) {
        try {
          kept = store::deserialize_kept(*record);
        } catch (const std::exception&) {
          // an unreadable record: the message goes on without files
        }
      }
      std::optional<std::string> new_record;
      std::optional<std::filesystem::path> folder;
      if (kept) {
        folder = store::kept_dir_path(db, kept->dir);
        // The message stays held and uncounted, and the batch goes on with the next one.
        if (!folder) {
          failures.emplace_back(m.id, "its files' record is damaged");
          continue;
        }
        // A crash between saving the files and the update leaves the folder behind: the record still
        // holds the contents, so that folder is only a leftover of this very message.
        std::error_code ec;
        std::filesystem::remove_all(*folder, ec);
        try {
          kept->files = files::save_to_inbox(*folder, kept->files);
        } catch (const std::exception& e) {
          failures.emplace_back(m.id, error_text(e));
          continue;
        }
        // The delivered message and the new record are both built from what save_to_inbox
        // returned, so the save must come first.
        m.files = files::kept_attachments(*folder, kept->files);
        new_record = store::serialize_kept(*kept);
      } else {
        m.files.clear();
      }
      try {
        store::release_held(db, m.id, new_record);
      } catch (...) {
        // This folder isn't in `saved` yet, so the clean-up after the batch wouldn't find it.
        if (folder) {
          std::error_code ec;
          std::filesystem::remove_all(*folder, ec);
        }
        throw;
      }
      if (folder) saved.push_back(*folder);
      try {
        store::bump_count(db, util::now_ms(), true);
      } catch (const std::exception&) {
        // The message is released; a failure here leaves only today's count one short.
      }
      ++count;
      released.push_back(m);
    }
  });
  if (!batch.landed) {
    // The rows are held again: their records still carry the contents, and the folders go.
    for (const auto& folder : saved) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    released.clear();
    count = 0;
  }
  const std::exception_ptr error = batch.error;
  for (const auto& [id, why] : failures)
    daemon::log(fmt::format("held message {} stays held: its files couldn't be saved ({})", id, why));
  // What was released before a failure is delivered all the same.
  for (const auto& m : released) {
    const auto slash = m.to.find('/');
    if (slash == std::string::npos) continue;
    // A session that appeared after the facts were gathered gets an empty optional here. With no
    // session found, the message is released but not pushed.
    if (auto key = find_session_entry(s, std::string_view(m.to).substr(slash + 1)))
      (void)deliver_to_session(sp, *key, {m}, m.wake, facts[*key]);
  }
  lock.unlock();
  // A batch can land and still carry an error: if 2 messages were released before the failure,
  // both are delivered, the wakeup is raised, and the error is then thrown in place of the count.
  if (!error || count > 0) daemon::raise_wakeup(sp);
  if (error) std::rethrow_exception(error);
  return count;
}

asio::awaitable<ipc::Value> op_inbox(daemon::SharedPtr s, ipc::req::Inbox r) {
  co_return (co_await handle_inbox(s, std::move(r))).to_value();
}

asio::awaitable<ipc::Value> op_stop_waiting(daemon::SharedPtr s, ipc::req::StopWaiting r) {
  co_await handle_stop_waiting(s, std::move(r.key));
  co_return ipc::Value(nullptr);
}

ipc::Value op_delivered(daemon::Shared& s, const ipc::req::Delivered& r) {
  handle_delivered(s, r);
  return ipc::Value(nullptr);
}

ipc::Value op_push_failed(const daemon::SharedPtr& s, const ipc::req::PushFailed& r) {
  handle_push_failed(s, r.key, r.ids);
  return ipc::Value(nullptr);
}

ipc::Value op_settle(const daemon::SharedPtr& s, const ipc::req::Settle& r) {
  return ipc::Value(settle_held(s, r.ids, r.release));
}

}  // namespace zn::mail
