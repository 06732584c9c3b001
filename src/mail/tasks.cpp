// The slow halves of delivery routes, run as tasks of their own off the state mutex.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <algorithm>
#include <cerrno>

#include "agents/claude_socket.hpp"
#include "agents/codex.hpp"
#include "daemon/state/log.hpp"
#include "mail/deliver.hpp"
#include "mail/resolve.hpp"
#include "mail/state/state.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "store/messages.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/time.hpp"
#include "rt/spawn.hpp"

namespace zn::mail {

namespace {

using namespace std::chrono_literals;

// Handed to run_agent_program as its limit; a run that goes past it is reported as the failure
// "timed out".
constexpr auto kProgramLimit = 30s;
// The waits double from here: 15 s, 30 s, 60 s and so on up to 960 s, after which the next
// doubling (1,920 s) is cut to the 1,800 s maximum.
constexpr std::int64_t kFirstBackoffMs = 15'000;
constexpr std::int64_t kMaxBackoffMs = 1'800'000;
// One argument may not exceed 32 pages on Linux (MAX_ARG_STRLEN); a longer text cannot be passed at all.
constexpr std::size_t kMaxArgBytes = 131'072 - 1;


void spawn(const char* name, asio::awaitable<void> task) {
  rt::spawn_detached(rt::Runtime::current().executor(), name, std::move(task));
}

// The parameters are taken by value so that they live in the coroutine's frame: the caller is gone
// by the time the push runs, and the blocking lambda refers to them by reference while this
// coroutine is suspended.
asio::awaitable<void> push_into_claude_session(daemon::SharedPtr sp, agents::MessagingEndpoint endpoint, std::string text,
                                               std::vector<std::string> ids, std::string key) {
  std::optional<std::string> error;
  try {
    co_await rt::spawn_blocking([&] {
      agents::push_to_claude_code(endpoint, text);
      return true;
    });
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  // The lock is taken only after the last co_await, so the state mutex is not held while the
  // socket is written.
  daemon::Shared& s = *sp;
  daemon::StateLock lock(s);
  // Comes before the outcome is looked at, so that the ids stop counting as in flight after a
  // failed push too.
  take_out_of_flight(s, ids);
  if (!error) {
    try {
      store::mark_read(s.store->guarded.db, ids, util::now_ms());
    } catch (const std::exception&) {
      // the mail shows again once the lease ends
    }
  } else {
    daemon::log(fmt::format("delivering to Claude session {}: {}", session_address_of_key(s, key), *error));
  }
}

// Runs the program on the blocking pool with the state mutex free, then leaves all bookkeeping to
// finish_agent_program. An exception that escapes the run becomes an ordinary failure text, so the
// ids are taken out of flight in that case as well.
asio::awaitable<void> deliver_by_agent_program(daemon::SharedPtr sp, std::string program, std::vector<std::string> args,
                                               std::string text, std::vector<std::string> ids, std::string key) {
  bool too_long = false;
  std::optional<std::string> error;
  try {
    error = co_await rt::spawn_blocking(
        [&] { return run_agent_program(program, args, text, kProgramLimit, too_long); });
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  finish_agent_program(sp, program, ids, key, error, too_long);
}

// Polls one session until its unread wake mail can be handed over. The task ends when the session
// is gone, when no wake mail is pending, or after one delivery, and each of these exits erases the
// key from idle_watch under the lock; a key left behind would make spawn_idle_watcher refuse that
// session from then on.
asio::awaitable<void> wait_for_idle_session(daemon::SharedPtr sp, std::string key) {
  daemon::Shared& s = *sp;
  MailState& mail = sp->mail;
  for (;;) {
    co_await rt::sleep_for(2s);
    // The transcript is read with the state mutex free.
    const auto facts = co_await rt::spawn_blocking([sp, key] { return gather_session_facts(*sp, key); });
    // Lives for the rest of this round only: each `continue` releases it before the next sleep.
    daemon::StateLock lock(s);
    auto it = s.live_sessions.find(key);
    if (it == s.live_sessions.end()) {
      mail.idle_watch.erase(key);
      co_return;
    }
    const std::string address = s.person + "/" + it->second.name;
    bool pending = false;
    try {
      pending = store::has_unread_wake(s.store->guarded.db, address);
    } catch (const std::exception&) {
      // A store that cannot answer counts as nothing pending and ends the watch, whereas a failure
      // of the fuller read below only costs a round of 2 s.
      pending = false;
    }
    if (!pending) {
      mail.idle_watch.erase(key);
      co_return;
    }
    // The facts were gathered before the lock was taken, so the session may have changed since;
    // they count only if they still apply to it.
    const bool read_now = facts && facts->applies_to(key, it->second);
    // A session with a transcript is delivered to only when current facts show it not busy. One
    // without a transcript has nothing to wait for and passes straight on.
    if (it->second.transcript && (!read_now || facts->transcript_busy)) continue;
    std::vector<store::Message> wake;
    try {
      for (auto& m : store::unread_messages(s.store->guarded.db, address, s.store->guarded.shown))
        if (m.wake) wake.push_back(std::move(m));
    } catch (const std::exception&) {
      continue;
    }
    // This read takes `shown` into account and the check above does not, so the list can be empty
    // although something was pending; the watch then goes on.
    if (wake.empty()) continue;
    // Erased before the delivery, under the same lock, so that a new watcher for this key can be
    // registered from here on.
    mail.idle_watch.erase(key);
    (void)deliver_to_session(sp, key, wake, true, facts);
    co_return;
  }
}

}  // namespace

void spawn_claude_push(const daemon::SharedPtr& s, agents::MessagingEndpoint endpoint, std::string text,
                       std::vector<std::string> ids, std::string key) {
  spawn("push_into_claude_session",
        push_into_claude_session(s, std::move(endpoint), std::move(text), std::move(ids), std::move(key)));
}

void spawn_agent_program(const daemon::SharedPtr& s, std::string program, std::vector<std::string> args,
                         std::string text, std::vector<std::string> ids, std::string key) {
  spawn("deliver_by_agent_program", deliver_by_agent_program(s, std::move(program), std::move(args), std::move(text),
                                                             std::move(ids), std::move(key)));
}

// Call with the state mutex held, as idle_watch requires. The insert is both test and claim: a
// second call for a key already watched starts nothing.
void spawn_idle_watcher(const daemon::SharedPtr& s, const std::string& key) {
  if (!s->mail.idle_watch.insert(key).second) return;
  spawn("wait_for_idle_session", wait_for_idle_session(s, key));
}

// Blocking. Returns nothing on success, otherwise the reason as text; `too_long` is set apart from
// it because finish_agent_program treats that failure as one of the text and not of the program.
std::optional<std::string> run_agent_program(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& text, std::chrono::milliseconds limit,
                                             bool& too_long) {
  too_long = false;
  auto path = agents::find_agent_program(program);
  if (!path) return program + " not found";
  // A text of 131,071 bytes still goes through; at 131,072 the program is not started and the
  // result is the one the system would give.
  if (text.size() > kMaxArgBytes) {
    too_long = true;
    return errno_text(E2BIG);
  }
  proc::Command cmd(path->string(), args);
  cmd.args.push_back(text);
  cmd.in = proc::Stdio::null();
  cmd.new_process_group = true;
  proc::RunOptions options;
  options.timeout = limit;
  try {
    auto out = proc::run(std::move(cmd), options);
    if (out.timed_out) return std::string("timed out");
    if (out.exit.success()) return std::nullopt;
    // May be an empty string when the program failed without writing to standard error; the
    // optional is set all the same, so it still counts as a failure.
    return std::string(text::trim_white_space(text::to_valid_utf8(out.err)));
  } catch (const Error& e) {
    const auto& chain = e.chain();
    // The system can refuse a text under the limit above too, since arguments and environment
    // together are bounded as well. That refusal is recognised by its message anywhere in the
    // error chain.
    too_long = std::find(chain.begin(), chain.end(), errno_text(E2BIG)) != chain.end();
    return chain.back();
  }
}

void finish_agent_program(const daemon::SharedPtr& sp, const std::string& program, const std::vector<std::string>& ids,
                          const std::string& key, const std::optional<std::string>& error, bool too_long) {
  daemon::Shared& s = *sp;
  MailState& mail = sp->mail;
  daemon::StateLock lock(s);
  take_out_of_flight(s, ids);
  auto it = s.live_sessions.find(key);
  if (!error) {
    try {
      store::mark_read(s.store->guarded.db, ids, util::now_ms());
    } catch (const std::exception&) {
      daemon::log(fmt::format("messages given to {} not marked read: {}", program, current_error_text()));
    }
    // Forgets the back-off, so the next failure starts again at 15 s.
    if (it != s.live_sessions.end()) it->second.program_retry.reset();
    return;
  }
  const std::string address = session_address_of_key(s, key);
  if (too_long) {
    // Only this text is too long for a command line: the program itself works, so later mail still
    // goes through it; this mail stays unread for the session's next read or hook.
    daemon::log(
        fmt::format("{} delivery to {} failed ({}); the mail is too long for its command line and waits for "
                    "the session to read it",
                    program, address, *error));
    return;
  }
  // Programs other than this one get no second try: the session is marked failed and moved to the
  // Turn tier.
  if (program != "sorvel") {
    daemon::log(fmt::format("{} delivery to {} failed ({}); falling back to hooks", program, address, *error));
    if (it != s.live_sessions.end()) {
      it->second.program_failed = true;
      it->second.tier = ipc::DeliveryTier::Turn;
    }
    return;
  }
  if (it == s.live_sessions.end()) return;
  daemon::LiveSession& ls = it->second;
  std::int64_t delay = kFirstBackoffMs;
  if (!ls.program_retry) {
    daemon::log(fmt::format("{} delivery to {} failed ({}); retrying with backoff", program, address, *error));
  } else {
    // The stored second value is the delay last used: after 15,000 ms comes 30,000, and after
    // 960,000 comes 1,800,000.
    delay = std::min(ls.program_retry->second * 2, kMaxBackoffMs);
  }
  // Holds the instant the wait ends, on the monotonic clock, and the delay that led to it, which
  // the next failure doubles.
  ls.program_retry = std::make_pair(mono_ms(mail.clock()) + delay, delay);
}

}  // namespace zn::mail
