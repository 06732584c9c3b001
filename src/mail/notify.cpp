/*
 * Decides whether a message is shown on this machine's desktop and, if so, starts the program that
 * shows it. The checks run in order: the message's age, the sender's last pop-up, then the search
 * for a program, first the one registered in `app.json` and then osascript. The times of recent
 * pop-ups live in MailState under their own mutex, which notify_user holds from the check until
 * the new time is recorded, so two messages from one sender can't both pass. The program runs on
 * another thread, and its failures end in the log.
 */
#include "mail/notify.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/state/log.hpp"
#include "mail/state/state.hpp"
#include "json/reader.hpp"
#include "proc/process.hpp"
#include "rt/hanging.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::mail {

namespace {

// A notifier that hangs keeps a thread; these at most.
constinit rt::HangingKind notifications{"desktop notifications", 16};

using namespace std::chrono_literals;

constexpr std::int64_t kMaxAgeMs = 900'000;
constexpr auto kSpacing = 60s;


}  // namespace

std::optional<Registration> parse_registration(std::string_view text) {
  try {
    auto doc = json::Document::parse(text);
    auto o = doc.root().record("struct Registration", 3);
    Registration r;
    r.pid = o.req<std::uint32_t>("pid");
    r.command = o.req<std::vector<std::string>>("command");
    r.env = o.def<std::map<std::string, std::string>>("env", {});
    o.finish();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<DesktopCommand> read_desktop_registration(std::string_view verb, const std::vector<std::string>& args) {
  std::ifstream in(util::state_dir() / "app.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto reg = parse_registration(ss.str());
  if (!reg || reg->command.empty()) return std::nullopt;
  // The file can outlive the application that wrote it, so a registration counts only while its
  // process is alive. Without a command, notify_user tries osascript.
  if (!util::process_alive(reg->pid)) return std::nullopt;
  struct stat st {};
  if (::stat(reg->command.front().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  DesktopCommand cmd;
  cmd.program = reg->command.front();
  // The registered arguments come first, then the verb, then the caller's: a command of `/opt/app
  // --cli` with the verb `notify` runs as `/opt/app --cli notify` followed by title and body.
  cmd.args.assign(reg->command.begin() + 1, reg->command.end());
  cmd.args.emplace_back(verb);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  for (auto& [k, v] : reg->env) cmd.env.emplace_back(k, v);
  return cmd;
}

Outcome notify_user(const daemon::SharedPtr& s, const store::Message& message) {
  return notify_user(s, message, util::now_ms());
}

Outcome notify_user(const daemon::SharedPtr& s, const store::Message& message, std::int64_t now_ms) {
  // A future stamp counts as recent; the difference saturates instead of overflowing.
  std::int64_t age = 0;
  // A message stamped 5 seconds ahead gives -5000 and passes. A negative stamp that overflows the
  // subtraction counts as too old.
  if (__builtin_sub_overflow(now_ms, message.sent_at, &age)) age = message.sent_at < 0 ? INT64_MAX : INT64_MIN;
  if (age > kMaxAgeMs) return {false, "not popped up: it's over 15 minutes old"};

  const std::string sender = message.from.substr(0, message.from.find('/'));
  std::string title = message.from;
  if (const auto slash = message.to.find('/'); slash != std::string::npos)
    title = fmt::format("{} → {}", message.from, message.to.substr(slash + 1));

  mail::MailState& mail = s->mail;
  const mail::Instant now = mail.clock();
  util::MutexLock lock(mail.popups_mu);
  // Expired entries go first, so an entry left for this sender is under 60 seconds old. The key is
  // the part of the address before the slash, so all sessions of one person share the limit.
  std::erase_if(mail.recent_popups, [&](const auto& e) { return now - e.second >= kSpacing; });
  if (mail.recent_popups.count(sender))
    return {false, fmt::format("not popped up: {} had one from {} a moment ago", s->machine, sender)};

  const std::string body = util::one_line(message.body, 200);
  auto command = read_desktop_registration("notify", {title, body});
  if (!command) {
    auto osascript = agents::find_agent_program("osascript");
    if (!osascript) return {false, fmt::format("not popped up: {} has no desktop to show it on", s->machine)};
    // The title and body are passed as arguments, not pasted into the script, so quotes in a
    // message can't break it.
    command = DesktopCommand{osascript->string(),
                             {"-e", "on run argv", "-e",
                              "display notification (item 2 of argv) with title (item 1 of argv) sound name \"Glass\"",
                              "-e", "end run", title, body},
                             {}};
  }
  // Recorded only once a command was found, so a failed search doesn't use up the sender's minute.
  mail.recent_popups[sender] = now;
  // A notifier that hangs keeps only its own thread (spawn_hanging logs a refusal).
  rt::spawn_hanging(notifications, "a desktop notification", [cmd = std::move(*command)] { run_notification(cmd); });
  return {true, fmt::format("popped up for {} ({})", s->person, s->machine)};
}

void run_notification(const DesktopCommand& command) {
  proc::Command cmd(command.program, command.args);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::null();
  // Only stderr is kept, for the log line after a failed exit.
  cmd.err = proc::Stdio::pipe();
  for (const auto& [k, v] : command.env) cmd.env.emplace_back(k, v);
  try {
    auto out = proc::run(std::move(cmd));
    if (!out.exit.success())
      daemon::log(fmt::format("notification failed: {}", text::trim_white_space(text::to_valid_utf8(out.err))));
  } catch (const std::exception& e) {
    daemon::log(fmt::format("notification failed: {}", error_text(e)));
  }
}

}  // namespace zn::mail
