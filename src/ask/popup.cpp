// The pop-up task: the pop-up's program run as a child within its time limit, its answer read, the
// signed answer about a teammate's message sent, and the hand-over to the waiting asks.
#include <fmt/format.h>
#include <signal.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "ask/ask.hpp"
#include "sessions/hooks.hpp"
#include "daemon/state/log.hpp"
#include "mail/mail.hpp"
#include "daemon/state/state.hpp"
#include "sessions/sessions.hpp"
#include "teamops/snapshot.hpp"
#include "proc/process.hpp"
#include "proc/wait.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "team/sign.hpp"
#include "text/unicode.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::ask {

namespace {

// The characters of a failure text that its log line keeps.
constexpr std::size_t kLoggedFailure = 2000;
// What is kept of the program's output. An answer is a few short lines; a longer one ends the pop-up.
// Standard error past its limit is read and dropped, so that the program never blocks on it.
constexpr std::size_t kAnswerLimit = 64 * 1024;
constexpr std::size_t kErrorsKept = 64 * 1024;

using namespace asio::experimental::awaitable_operators;
using Kind = PopUpAnswer::Kind;

bool invisible(char32_t c) {
  return c == 0x200B || c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

std::uint64_t count_of(std::string_view part) {
  std::string_view t = text::trim_white_space(part);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

// A running pop-up child: listed for the daemon's exit while it runs, killed (with its process group)
// when abandoned, always reaped.
class RunningChild {
 public:
  RunningChild(AskState& state, proc::Child& child) : state_(state), child_(child) {
    util::MutexLock lock(state_.children_mu);
    state_.children.insert(child_.pid());
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    {
      // Taken off the list before it is reaped, so the exit never signals a reused process id.
      util::MutexLock lock(state_.children_mu);
      state_.children.erase(child_.pid());
    }
    if (!child_.reaped()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }

 private:
  AskState& state_;
  proc::Child& child_;
};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& d, proc::Child& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (out.size() > kAnswerLimit) {
      child.kill(SIGKILL);
      throw Error(fmt::format("the pop-up's answer is longer than {} KiB", kAnswerLimit / 1024));
    }
    // Cancelled when standard error failed first: that failure is the answer.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return out;
    if (ec) throw Error(ec.message());
  }
}

// Standard error, line by line into `err` (its first kErrorsKept bytes); one of the two failure lines
// ends the pop-up at once. A line longer than that limit is cut, and the rest of it dropped.
asio::awaitable<void> read_errors(asio::posix::stream_descriptor& d, std::string& err, proc::Child& child) {
  std::string pending;
  bool cut = false;  // the rest of an over-long line is being dropped
  char buf[4096];
  auto take_line = [&](std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    line = text::to_valid_utf8(line);
    if (line.starts_with("Actions are not supported") || line.starts_with("Failed to show notification")) {
      // Killed at once, so that its standard output ends too and the reading stops.
      child.kill(SIGKILL);
      throw Error(trimmed(err + line));
    }
    if (err.size() < kErrorsKept) err += line.substr(0, kErrorsKept - err.size()) + "\n";
  };
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    pending.append(buf, n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!cut) take_line(pending.substr(start, nl - start));
      cut = false;
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kErrorsKept) {
      if (!cut) take_line(pending.substr(0, kErrorsKept));
      cut = true;
      pending.clear();
    }
    if (ec == asio::error::eof) {
      if (!pending.empty() && !cut) take_line(std::move(pending));
      co_return;
    }
    // Cancelled when standard output failed first: that failure is the answer.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) throw Error(trimmed(err + ec.message()));
  }
}

asio::awaitable<PopUpAnswer> talk(proc::Child& child, std::uint64_t& r, std::uint64_t& q) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.stdout_pipe().release());
  asio::posix::stream_descriptor errd(ex, child.stderr_pipe().release());
  std::string err;
  std::string output;
  try {
    output = co_await (read_all(out, child) && read_errors(errd, err, child));
  } catch (const Error& e) {
    co_return PopUpAnswer{Kind::Failed, e.message()};
  } catch (const std::exception& e) {
    co_return PopUpAnswer{Kind::Failed, error_text(e)};
  }
  proc::Exit exit;
  try {
    exit = co_await proc::wait_exit(child);
  } catch (const std::exception& e) {
    co_return PopUpAnswer{Kind::Failed, error_text(e)};
  }
  if (!exit.success()) {
    // Silent on standard error: how it ended is all there is to tell.
    std::string why = trimmed(err);
    if (why.empty())
      why = exit.code ? fmt::format("exit status {}", *exit.code) : fmt::format("ended by signal {}", exit.signal.value_or(0));
    co_return PopUpAnswer{Kind::Failed, std::move(why)};
  }
  co_return parse_pop_up_output(text::to_valid_utf8(output), r, q);
}

}  // namespace

std::string strip_invisible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(s, pos);
    if (!invisible(c)) out.append(s.substr(start, pos - start));
  }
  return out;
}

std::string cut_text(std::string_view s, std::size_t n) {
  const std::string clean = util::strip_control(s);
  const std::string_view t = text::trim_white_space(clean);
  if (text::scalar_count(t) <= n) return std::string(t);
  return trimmed(text::take_scalars(t, n)) + "…";
}

PopUpAnswer parse_pop_up_output(std::string_view out, std::uint64_t& r, std::uint64_t& q) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto nl = out.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(out.substr(0, nl));
    out.remove_prefix(nl + 1);
  }
  parts.push_back(out);
  const std::string decision = text::to_lower(text::trim_white_space(parts[0]));
  r = parts.size() > 1 ? count_of(parts[1]) : 0;
  q = parts.size() > 2 ? count_of(parts[2]) : 0;
  std::string note = parts.size() > 3 ? trimmed(parts[3]) : std::string();
  if (decision == "approve") return {Kind::Approved, std::move(note)};
  if (decision == "deny") return {Kind::Denied, std::move(note)};
  return {Kind::NoAnswer, {}};
}

asio::awaitable<PopUpAnswer> show_pop_up(AskState& state, const PopUpCommand& command,
                                         std::chrono::steady_clock::duration limit, std::uint64_t& r,
                                         std::uint64_t& q) {
  proc::Command cmd(command.program, command.args);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.new_process_group = true;
  for (const auto& [k, v] : command.env) cmd.env.emplace_back(k, v);
  proc::Child child;
  try {
    child = proc::spawn(cmd);
  } catch (const std::exception& e) {
    co_return PopUpAnswer{Kind::Failed, error_text(e)};
  }
  RunningChild running(state, child);
  // The time limit kills the child's group; the reading then ends as the pipes close.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([timed_out, pid = child.pid()](const asio::error_code& ec) {
    if (ec) return;
    timed_out->store(true);
    ::kill(-pid, SIGKILL);
  });
  PopUpAnswer answer = co_await talk(child, r, q);
  timer.cancel();
  if (timed_out->load()) co_return PopUpAnswer{Kind::NoAnswer, {}};
  co_return answer;
}

asio::awaitable<void> run_pop_up(daemon::SharedPtr sp, std::string key, std::string question, PopUpCommand command,
                                 std::optional<store::Message> about) {
  daemon::Shared& s = *sp;
  std::uint64_t r = 0;
  std::uint64_t q = 0;
  const PopUpAnswer answer = co_await show_pop_up(s.ask, command, s.ask.pop_up_limit, r, q);
  // One log line however many lines the program wrote.
  if (answer.kind == Kind::Failed)
    daemon::log(fmt::format("pop-up failed: {}", util::one_line(answer.text, kLoggedFailure)));

  std::string suffix;
  const bool decided = answer.kind == Kind::Approved || answer.kind == Kind::Denied;
  std::optional<team::TeamState> team;
  if (about && decided) team = teamops::team_snapshot(s);
  if (team) {
    const std::string text = describe_answer(s.person, answer);
    const std::size_t p = text::scalar_count(fmt::format("{} asked: ", about->from));
    team::Approval approval;
    approval.about = about->id;
    approval.asker = about->from.substr(0, about->from.find('@'));
    approval.approver = s.person;
    approval.approved = answer.kind == Kind::Approved;
    approval.question = cut_text(question, q);
    approval.request = cut_text(about->body, r > p ? r - p : 0);
    approval.note = cut_text(answer.text, 500);
    approval.at = util::now_ms();
    auto signed_approval = team::sign_approval(std::move(approval), s.store->machine_key, team->meta.body.name);

    std::string sender;
    {
      daemon::StateLock lock(s);
      if (s.live_sessions.count(key)) sender = key;
    }
    if (sender.empty()) {
      sender = "cli:terminal";
      ipc::req::Hook hook;
      hook.agent = "cli";
      hook.event = "stop";
      hook.session_id = "terminal";
      try {
        (void)co_await sessions::handle_hook(sp, std::move(hook));
      } catch (const std::exception& e) {
        daemon::log(fmt::format("couldn't register {}/terminal: {}", s.person, error_text(e)));
      }
    }
    ipc::req::Send send;
    send.from = sender;
    send.to = about->from;
    send.body = text;
    send.reply_to = about->id;
    send.wake = true;
    send.notify = false;
    try {
      (void)co_await mail::handle_send(sp, std::move(send), std::move(signed_approval));
      suffix = fmt::format(" (Sent to {}, signed.)", about->from);
    } catch (const std::exception& e) {
      const std::string why = error_text(e);
      daemon::log(fmt::format("couldn't send {}'s answer to {}: {}", s.person, about->from, why));
      suffix = fmt::format(" (Couldn't send it to {}: {}.)", about->from, why);
    }
  }

  bool late = false;
  {
    util::MutexLock lock(s.ask.mu);
    auto it = s.ask.popups.find(key);
    if (it == s.ask.popups.end()) co_return;
    if (it->second.waiters > 0) {
      it->second.answer.emplace(answer, std::move(suffix));
    } else {
      s.ask.popups.erase(it);
      late = true;
    }
  }
  if (late)
    deliver_late_answer(sp, key, question, answer);
  else
    daemon::raise_wakeup(sp);
}

}  // namespace zn::ask
