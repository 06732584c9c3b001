/*
 * Sends one message and prints the daemon's result. The folder check, the body and the attachments
 * are settled before a client is made, so a refusal there registers and sends nothing. The sender
 * is then chosen: `--from` if given, else the surrounding agent session, else the terminal
 * session, which also takes over when the daemon does not know the agent's. Only that terminal
 * route runs the group check, and it registers and sends as one step.
 */
#include "cmd/send.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "ipc/protocol.hpp"
#include "client/requests.hpp"
#include "cmd/print.hpp"
#include "config/config.hpp"
#include "config/folders.hpp"
#include "files/send.hpp"
#include "render/text.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"

namespace zn::cmd {

namespace {

constexpr std::string_view kOffHere = "Your user turned zephanor-network off for this folder";

std::string read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      // A signal cut the read short before it took any bytes, so it is tried again and the text
      // gathered so far stays whole.
      if (errno == EINTR) continue;
      throw Error::from_errno(errno).context("reading the message from standard input");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// "cli:terminal", or an address whose session is "terminal" ("ann/terminal", "ann/terminal@m1").
bool names_terminal_session(std::string_view from) {
  if (from == "cli:terminal") return true;
  const auto slash = from.find('/');
  if (slash == std::string_view::npos) return false;
  // For "ann/terminal@m1" this is "terminal@m1", cut at the '@' to "terminal". With no '@', find
  // gives npos and substr keeps the whole session.
  const std::string_view session = from.substr(slash + 1);
  return session.substr(0, session.find('@')) == "terminal";
}

}  // namespace

void check_recipient(std::string_view to) { check_recipient(to, ::isatty(STDERR_FILENO) == 1); }

void check_recipient(std::string_view to, bool stderr_is_terminal) {
  const auto at = to.rfind('@');
  const std::string_view head = at == std::string_view::npos ? to : to.substr(0, at);
  const bool group = head == "*" || head.substr(0, 5) == "repo:" ||
                     (head.size() >= 2 && head.substr(head.size() - 2) == "/*");
  if (group && !stderr_is_terminal)
    throw Error("only a person at a terminal sends to a group; from a script, add `--from <you>/terminal`");
}

asio::awaitable<ipc::HookReply> register_cli_session(client::ClientPtr client, std::string name, std::string event) {
  ipc::req::Hook h;
  h.agent = "cli";
  h.event = std::move(event);
  h.session_id = name;
  const std::string folder = agents::project_dir();
  if (name == "terminal") {
    // In a folder that is turned off, an agent is refused, while a person still gets the terminal
    // session, registered at "/" in place of the folder. Sessions of other names do not pass this
    // test.
    if (config::network_off_here(folder)) {
      if (agents::runs_inside_agent()) throw Error(std::string(kOffHere));
      h.cwd = "/";
    } else {
      std::error_code ec;
      auto here = std::filesystem::current_path(ec);
      if (ec) throw Error::from_errno(ec.value()).context("reading the current folder");
      h.cwd = folder;
    }
  } else if (!folder.empty()) {
    h.cwd = folder;
  }
  h.mail = false;
  h.keep = true;
  // Moved last: the session id and the comparison with "terminal" above still read `name`.
  h.name = std::move(name);
  co_return co_await client::hook(client, std::move(h));
}

ipc::req::Send build_send_request(const std::string& to, const std::string& body,
                                  const std::optional<std::string>& reply_to, bool fyi, bool notify,
                                  const std::vector<files::Attachment>& files, std::string sender_key) {
  ipc::req::Send r;
  r.from = std::move(sender_key);
  r.to = to;
  r.body = body;
  r.reply_to = reply_to;
  r.wake = !fyi;
  r.notify = notify;
  for (const auto& f : files) r.files.push_back(ipc::Attachment{f.name, f.content, std::nullopt});
  return r;
}

std::string send_body(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  // Only a lone "-" means standard input: "-" followed by "x" is the text "- x". One empty word is
  // not "no words" either: it returns an empty body, which run_send refuses.
  if (words.empty() || joined == "-") return read_stdin();
  return joined;
}

asio::awaitable<void> run_send(SendOptions o) {
  const bool inside_agent = agents::runs_inside_agent();
  if (inside_agent && config::network_off_here(agents::project_dir())) throw Error(std::string(kOffHere));
  const std::string body = send_body(o.message);
  if (text::is_blank(body)) throw Error("empty message");

  std::error_code ec;
  const auto base = std::filesystem::current_path(ec);
  if (ec) throw Error::from_errno(ec.value()).context("reading the current folder");
  // Stays none for a person. For an agent it is always set, with the defaults when the
  // configuration cannot be read, so a broken configuration does not make an agent's send look
  // like a person's.
  std::optional<config::Config> cfg;
  if (inside_agent) {
    try {
      cfg = config::read_config();
    } catch (const std::exception&) {
      cfg = config::Config{};
    }
  }
  const auto files = files::read_files_to_send(o.files, base, std::nullopt, cfg);

  auto client = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
  // As the person at this terminal: its session is registered, then the message sent, both with one
  // daemon; a restart between them runs both again on the next one (the send's id keeps it single).
  auto as_terminal = [&]() -> asio::awaitable<ipc::SendResult> {
    check_recipient(o.to);
    auto request = build_send_request(o.to, body, o.reply_to, o.fyi, o.notify, files, "cli:terminal");
    // Done once, outside the step that may repeat, so each run sends the same request.
    client::name_send(request);
    ipc::SendResult sent;
    co_await client::whole_step(client, [&]() -> asio::awaitable<void> {
      co_await register_cli_session(client, "terminal", "stop");
      sent = co_await client::send(client, request);
    });
    co_return sent;
  };
  std::optional<std::string> key = o.from;
  // `--from <you>/terminal`, the advice to a script, names the terminal session: it registers as a
  // plain send's does, so it works after a daemon restart too.
  if (key && names_terminal_session(*key)) co_await register_cli_session(client, "terminal", "stop");
  if (!key) key = agents::agent_session_key();
  ipc::SendResult result;
  // Carries the choice out of the handler below, since C++ allows no co_await inside a catch
  // block.
  bool fall_back = !key;
  if (key) {
    try {
      result = co_await client::send(client, build_send_request(o.to, body, o.reply_to, o.fyi, o.notify, files, *key));
    } catch (const Error& e) {
      // An agent session the daemon does not know sends as the person at the terminal instead.
      if (o.from || e.code() != ipc::kNotRegistered) throw;
      fall_back = true;
    }
  }
  if (fall_back) result = co_await as_terminal();
  print_text(render::stderr_text(client::print_send_result(result)));
}

}  // namespace zn::cmd
