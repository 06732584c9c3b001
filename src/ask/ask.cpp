// The op `ask`: checks, the pop-up text, joining or starting the pop-up, the wait, and late answers.
#include "ask/ask.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "ipc/protocol.hpp"
#include "crypto/ulid.hpp"
#include "daemon/state/log.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "daemon/state/state.hpp"
#include "sessions/sessions.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "store/messages.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::ask {

namespace {

// One waiting ask's registration on its pop-up entry, given back however the ask ends: with its
// reply, its error, or its frame destroyed when the connection's task set aborts it.
class AskWaiter {
 public:
  // Does not count the waiter itself: the caller must already have raised waiters for this key,
  // and the destructor takes that one count back.
  AskWaiter(daemon::SharedPtr s, std::string key) : s_(std::move(s)), key_(std::move(key)) {}
  // A copy would give the same registration back twice.
  AskWaiter(const AskWaiter&) = delete;
  AskWaiter& operator=(const AskWaiter&) = delete;
  ~AskWaiter() { drop_ask_waiter(s_, key_); }

 private:
  daemon::SharedPtr s_;
  std::string key_;
};

std::string with_note(std::string head, const std::string& note) {
  if (!note.empty()) head += " Their note: " + note;
  return head;
}

}  // namespace

std::string describe_answer(std::string_view person, const PopUpAnswer& answer) {
  switch (answer.kind) {
    case PopUpAnswer::Kind::Approved: return with_note(fmt::format("{} approved.", person), answer.text);
    case PopUpAnswer::Kind::Denied: return with_note(fmt::format("{} said no.", person), answer.text);
    case PopUpAnswer::Kind::NoAnswer: return fmt::format("{} didn't answer.", person);
    case PopUpAnswer::Kind::Failed: break;
  }
  // Only Failed gets here. Its text is the reason of the failure, not a note from the person.
  throw Error(fmt::format("couldn't ask {} with a pop-up ({}): ask them in your own session", person, answer.text));
}

// Checks the session and the message, joins the pop-up already up for this session or starts one,
// then waits until there is an answer, the session's wait is ended, or the time is up. The two
// locks are taken one after the other, never nested.
asio::awaitable<std::string> handle_ask(daemon::SharedPtr sp, std::string key, std::string question,
                                        std::optional<std::string> about) {
  daemon::Shared& s = *sp;
  std::string asker;
  std::uint64_t generation = 0;
  std::optional<store::Message> message;
  {
    daemon::StateLock lock(s);
    auto it = s.live_sessions.find(key);
    if (it == s.live_sessions.end()) throw Error(std::string(mail::kNotRegistered), std::string(ipc::kNotRegistered));
    asker = s.person + "/" + it->second.name;
    // Remembered so that the loop below can tell when the session's wait generation has moved on,
    // which ends this wait.
    generation = it->second.wait_generation;
    if (about) {
      store::Database& db = s.store->guarded.db;
      auto st = db.connection.prepare(fmt::format("SELECT {}, held FROM messages WHERE id = ?1", store::kMessageColumns));
      st.bind(1, *about);
      // The message must be addressed to this very session and come from someone else: for
      // ann/api, a message from ann/web is refused because it starts with "ann/".
      if (st.step()) message = store::message_from_row(db, st);
      if (!message || message->to != asker || message->from.starts_with(s.person + "/"))
        throw Error(fmt::format("no message {} from a teammate to this session", *about));
    }
  }

  const std::string shown_question = cut_text(strip_invisible(question), message ? 400 : 900);
  std::string request;
  if (message) {
    // The body is overwritten with the shortened text because run_pop_up signs it as shown.
    // Passing on the full body would have the person sign words they never saw.
    message->body = cut_text(strip_invisible(util::one_line(message->body, 2000)), 500);
    request = fmt::format("{} asked: {}", message->from, message->body);
  }
  const std::string text =
      request.empty() ? shown_question : fmt::format("{}\n\nYour agent asks: {}", request, shown_question);

  AskState& st = s.ask;
  std::optional<PopUpCommand> start;
  {
    util::MutexLock lock(st.mu);
    if (auto it = st.popups.find(key); it != st.popups.end()) {
      // The text identifies the question. The same text joins the pop-up as one more waiter;
      // another text is refused, since a session has one pop-up at a time.
      if (it->second.text != text)
        throw Error(fmt::format("your question \"{}\" is still up for {}: ask it again to keep waiting for its answer",
                                util::one_line(it->second.text, 200), s.person));
      ++it->second.waiters;
    } else {
      // Chosen under the map's lock, so that two asks of one session never put up two pop-ups.
      start = choose_pop_up_command(util::state_dir(), st.osascript, asker + " asks", request, shown_question);
      // Thrown before the entry is added, so a machine without a screen keeps no entry that would
      // block later asks.
      if (!start)
        throw Error(fmt::format("{} has no screen to ask {} on: ask them in your own session", s.machine, s.person));
      st.popups.emplace(key, PopUpEntry{std::nullopt, text, 1, false});
    }
  }
  // Takes over the count raised above. It must exist before the first await, or an aborted ask
  // would leave its waiter counted for good.
  AskWaiter registration(sp, key);
  // On a strand: the pop-up's two pipes are read with `&&`, and its answer may go to a teammate
  // through a wait with `||`; their operations finish on other workers.
  if (start)
    rt::spawn_detached(rt::new_strand(rt::Runtime::current().executor()), "run_pop_up",
                       run_pop_up(sp, key, shown_question, std::move(*start), message));

  const auto deadline = std::chrono::steady_clock::now() + st.wait_limit;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Created before the two checks, so that a notification sent between them and the wait is not
    // missed.
    auto listener = s.mail_notifier.listen(ex);
    std::optional<std::pair<PopUpAnswer, std::string>> answer;
    {
      util::MutexLock lock(st.mu);
      auto it = st.popups.find(key);
      if (it != st.popups.end() && it->second.answer) {
        // The entry stays in the map for other waiters, who get the same answer. The mark tells
        // drop_ask_waiter that no late message is needed.
        it->second.taken = true;
        answer = it->second.answer;
      }
    }
    // Looked at before the stop and the deadline, so an answer that is already there wins. A
    // Failed one leaves as an exception from describe_answer.
    if (answer) co_return describe_answer(s.person, answer->first) + answer->second;
    bool stop = false;
    {
      daemon::StateLock lock(s);
      auto it = s.live_sessions.find(key);
      stop = it == s.live_sessions.end() || it->second.wait_generation != generation;
    }
    if (stop || std::chrono::steady_clock::now() >= deadline) break;
    co_await listener.wait_until(deadline);
  }
  co_return fmt::format(
      "{} hasn't answered yet; the pop-up stays up. Ask again to keep waiting: an answer after that comes to you as "
      "a message from them.",
      s.person);
}

asio::awaitable<ipc::Value> op_ask(daemon::SharedPtr s, ipc::req::Ask r) {
  co_return ipc::Value(co_await handle_ask(std::move(s), std::move(r.key), std::move(r.question), std::move(r.about)));
}

void drop_ask_waiter(const daemon::SharedPtr& s, const std::string& key) {
  std::optional<PopUpEntry> ended;
  {
    util::MutexLock lock(s->ask.mu);
    auto it = s->ask.popups.find(key);
    if (it == s->ask.popups.end()) return;
    if (it->second.waiters > 0) --it->second.waiters;
    // Without an answer the entry stays even at zero waiters, since the pop-up is still up and the
    // same question can join it again. With two waiters, the first to leave takes the count to 1
    // and returns here.
    if (it->second.waiters > 0 || !it->second.answer) return;
    // Moved out so that the delivery, which takes the state lock, runs after the ask lock is
    // released.
    ended = std::move(it->second);
    s->ask.popups.erase(it);
  }
  if (!ended->taken) deliver_late_answer(s, key, ended->text, ended->answer->first);
}

void deliver_late_answer(const daemon::SharedPtr& sp, const std::string& key, std::string_view question,
                         const PopUpAnswer& answer) {
  // Also keeps Failed away from describe_answer, which would throw. This can run from AskWaiter's
  // destructor, where an escaping exception ends the process.
  if (answer.kind != PopUpAnswer::Kind::Approved && answer.kind != PopUpAnswer::Kind::Denied) return;
  daemon::Shared& s = *sp;
  const std::string text = describe_answer(s.person, answer);
  const auto facts = mail::gather_session_facts(s, key);
  {
    daemon::StateLock lock(s);
    auto it = s.live_sessions.find(key);
    if (it == s.live_sessions.end()) {
      daemon::log(fmt::format("a session had gone before {} answered its question", s.person));
      return;
    }
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = s.person + "/terminal";
    // The name is read now, under the lock, so a session renamed since it asked is addressed by
    // its current name.
    m.to = s.person + "/" + it->second.name;
    m.body = fmt::format("Your question \"{}\" (ask_user): {}", util::one_line(question, 200), text);
    m.wake = true;
    m.sent_at = util::now_ms();
    try {
      // Stored before it is delivered; if storing fails, the answer is logged as lost and not
      // delivered.
      store::insert_message(s.store->guarded.db, m, false, std::nullopt);
    } catch (const std::exception& e) {
      daemon::log(fmt::format("couldn't keep a late answer: {}", error_text(e)));
      return;
    }
    (void)mail::deliver_to_session(sp, key, {m}, true, facts);
  }
  daemon::raise_wakeup(sp);
}

}  // namespace zn::ask
