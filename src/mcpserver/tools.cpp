#include "mcpserver/tools.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "ipc/protocol.hpp"
#include "client/requests.hpp"
#include "config/config.hpp"
#include "files/send.hpp"
#include "ipc/records.hpp"
#include "mcpserver/session.hpp"
#include "render/terminal.hpp"
#include "render/text.hpp"
#include "rt/runtime.hpp"
#include "setup/exe.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/git.hpp"
#include "util/old_copy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::mcpserver {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The reply of a long wait, caught so that it can race the call's cancellation: a failed branch must
// end the race, not leave it waiting for a cancellation that may never come.
// (A struct, not a variant: asio's `||` flattens a variant operand into its own result.)
template <typename T>
struct Caught {
  std::optional<T> value;
  std::optional<Error> error;
};

template <typename T>
asio::awaitable<Caught<T>> caught(asio::awaitable<T> request) {
  Caught<T> out;
  try {
    out.value.emplace(co_await std::move(request));
  } catch (...) {
    out.error.emplace(Error::from_current_exception());
  }
  co_return out;
}

// Tells the daemon to end this session's waits; the outcome does not matter to a cancelled call.
asio::awaitable<Json> cancelled(const McpServer& server, const std::string& key) {
  try {
    co_await client::request_json(server.client, ipc::req::StopWaiting{key});
  } catch (...) {
    // Nothing to tell the agent: its call is over either way, and a lost connection ends the wait too.
  }
  co_return text_result(Error("cancelled"));
}

asio::awaitable<Caught<std::string>> key_for(const McpServer& server, const mcp::RequestContext& ctx) {
  co_return co_await caught(session_key_for_call(server, ctx));
}

// The outcome of a caught request, its value turned into the body's text by `text`.
template <typename T, typename F>
Outcome outcome_of(Caught<T>&& got, F text) {
  if (got.error) return std::move(*got.error);
  return text(std::move(*got.value));
}

std::vector<fs::path> protected_folders(const std::string& home) {
  std::vector<fs::path> out;
  for (const char* sub : {".config", ".ssh", ".aws", "Library"}) out.push_back(fs::path(home) / sub);
  out.push_back(util::state_dir());
  for (const char* var : {"APPDATA", "LOCALAPPDATA"})
    if (auto v = util::getenv_raw(var)) out.emplace_back(*v);
  for (auto& p : out) {
    std::error_code ec;
    auto resolved = fs::canonical(p, ec);
    if (!ec) p = std::move(resolved);
  }
  return out;
}

}  // namespace

bool starts_with_path(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<ipc::Attachment> read_attachments(const std::vector<std::string>& paths) {
  const fs::path folder = agents::project_dir();
  const fs::path root = util::git_info(folder).top.value_or(folder.string());
  std::string home = "/";
  if (auto h = util::getenv_text("HOME")) home = *h;

  std::error_code ec;
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) throw Error("can't find this session's folder");
  fs::path resolved_home = fs::canonical(home, ec);
  if (ec) resolved_home = home;
  // Sending from the home folder (or above it) would let an agent reach every file the user has.
  if (!resolved_root.has_relative_path() || starts_with_path(resolved_home, resolved_root))
    throw Error(fmt::format(
        "this session works in {}, not a project folder: start the session in a project folder to send files",
        resolved_root.string()));

  config::Config cfg;
  try {
    cfg = config::read_config();
  } catch (const Error&) {
    // The default configuration, in which nothing is switched off.
  }
  files::FileScope scope{resolved_root, protected_folders(home), cfg};
  auto read = files::read_files_to_send(paths, folder, scope, std::nullopt);
  std::vector<ipc::Attachment> out;
  out.reserve(read.size());
  for (auto& a : read) out.push_back(ipc::Attachment{std::move(a.name), std::move(a.content), std::nullopt});
  return out;
}

std::string no_team_guidance() {
  if (util::is_installed_copy())
    return "This machine isn't on a zephanor-network yet: ask your user to join a team in the zephanor app (Settings, "
           "Team).";
  std::string program = "zephanor-network";
  try {
    // shell_quote writes "{quoted path} {arguments}"; here the path stands alone.
    std::string quoted = util::shell_quote(setup::canonical_exe(), "");
    if (!quoted.empty() && quoted.back() == ' ') quoted.pop_back();
    if (!quoted.empty()) program = std::move(quoted);
  } catch (const std::exception&) {
    // No path to show: the command name stands in.
  }
  return fmt::format(
      "This machine isn't in a team yet. Ask your user for the team link and the name teammates should see, then run "
      "`{0} join '<link>' --as <name>`; to start a team instead, `{0} init <team> --as <name>`.",
      program);
}

asio::awaitable<Json> finish_tool_call(const McpServer& server, Outcome outcome, std::string key, bool reminder,
                                       bool told_removal) {
  std::optional<std::string> guidance;
  bool removed = false;
  try {
    co_await client::team_info(server.client, ipc::req::Team{});
  } catch (...) {
    // Only "not in a team yet: …" and a removal are reasons for guidance; any other failure (no daemon)
    // is not. A removal's guidance is its own sentence: which team, by whom, and the way back.
    Error e = Error::from_current_exception();
    removed = e.code() == ipc::kRemoved;
    // Its names come from the ledger, as teammates wrote them.
    if (removed) guidance = util::neutralize_tags(render::sentence(e.message()));
    else if (e.code() == ipc::kNoTeam) guidance.emplace();
  }
  if (guidance && !removed) guidance = co_await rt::spawn_blocking([] { return no_team_guidance(); });
  // The removal is said once: the team list and a send's refusal already carry its sentence.
  if (removed && (told_removal || (std::holds_alternative<Error>(outcome) &&
                                   std::get<Error>(outcome).code() == ipc::kRemoved)))
    guidance.reset();

  if (auto* failure = std::get_if<Error>(&outcome)) {
    if (!guidance) co_return text_result(*failure);
    co_return text_result(Error(failure->short_form() + "\n\n" + *guidance));
  }

  std::string text = std::get<std::string>(std::move(outcome));
  if (reminder) {
    try {
      auto unread = ipc::read_result<ipc::Unread>(co_await client::request_json(server.client, ipc::req::Unread{key}));
      if (unread.count != 0) {
        std::string from;
        for (const auto& f : unread.from) from += (from.empty() ? "" : ", ") + f;
        text += fmt::format("\n\n[zephanor-network] {} unread message{} from {}. Call check_inbox to read.", unread.count,
                            unread.count == 1 ? "" : "s", from);
      }
    } catch (...) {
      // A reminder is a courtesy: without one the result still stands.
    }
  }
  if (guidance) text += "\n\n" + *guidance;
  co_return success_result(std::move(text));
}

asio::awaitable<Json> list_team(McpServer server, ListArgs args, mcp::RequestContext ctx) {
  auto key = co_await key_for(server, ctx);
  if (key.error) co_return text_result(*key.error);
  const std::string me = *key.value;

  Outcome outcome = std::string();
  bool told_removal = false;
  try {
    auto dir = co_await client::who(server.client, ipc::req::Who{me, args.filter, args.all.value_or(false)});
    told_removal = dir.removed.has_value();
    outcome = util::neutralize_tags(render::print_status(dir, true, false));
  } catch (...) {
    outcome = Error::from_current_exception();
  }
  co_return co_await finish_tool_call(server, std::move(outcome), me, true, told_removal);
}

asio::awaitable<Json> send_message(McpServer server, SendArgs args, mcp::RequestContext ctx) {
  auto key = co_await key_for(server, ctx);
  if (key.error) co_return text_result(*key.error);
  const std::string from = *key.value;

  std::vector<ipc::Attachment> files;
  if (args.files && !args.files->empty()) {
    auto read = co_await caught(
        rt::spawn_blocking([paths = std::move(*args.files)] { return read_attachments(paths); }));
    if (read.error) co_return text_result(*read.error);
    files = std::move(*read.value);
  }

  ipc::req::Send request{from, std::move(args.to), std::move(args.message), std::move(args.reply_to), true,
                         args.notify.value_or(false), std::move(files), std::nullopt};
  Outcome outcome = std::string();
  try {
    auto result = co_await client::send(server.client, std::move(request));
    outcome = util::neutralize_tags(client::print_send_result(result));
  } catch (...) {
    outcome = Error::from_current_exception();
  }
  co_return co_await finish_tool_call(server, std::move(outcome), from, true);
}

asio::awaitable<Json> ask_user(McpServer server, AskArgs args, mcp::RequestContext ctx) {
  auto key = co_await key_for(server, ctx);
  if (key.error) co_return text_result(*key.error);
  const std::string me = *key.value;

  auto answer = co_await (caught(client::request_string(server.client, ipc::req::Ask{me, args.question, args.about})) ||
                          ctx.cancel->wait());
  // An answer that came first stands, even when the call is cancelled after it.
  if (answer.index() == 1) co_return co_await cancelled(server, me);
  Outcome outcome = outcome_of(std::get<0>(std::move(answer)), [](std::string text) -> Outcome {
    return util::neutralize_tags(text);
  });
  co_return co_await finish_tool_call(server, std::move(outcome), me, true);
}

asio::awaitable<Json> check_inbox(McpServer server, InboxArgs args, mcp::RequestContext ctx) {
  auto key = co_await key_for(server, ctx);
  if (key.error) co_return text_result(*key.error);
  const std::string me = *key.value;

  auto reply = co_await (caught(client::inbox(server.client, ipc::req::Inbox{me, args.wait_secs.value_or(0), true})) ||
                         ctx.cancel->wait());
  // Cancelled is cancelled, even when the mail came at the same moment: nothing confirmed, nothing lost.
  if (reply.index() == 1 || ctx.cancel->fired()) co_return co_await cancelled(server, me);

  Outcome outcome = std::string();
  auto got = std::get<0>(std::move(reply));
  if (got.error) {
    outcome = std::move(*got.error);
  } else {
    auto& inbox = *got.value;
    if (inbox.messages.empty()) {
      outcome = std::string("No messages.");
    } else {
      std::vector<std::string> ids;
      for (const auto& m : inbox.messages)
        if (auto id = m.find("id"); id != m.end() && id->is_string()) ids.push_back(id->get<std::string>());
      try {
        co_await client::request_json(server.client, ipc::req::Delivered{me, std::move(ids)});
        outcome = std::move(inbox.text);
      } catch (...) {
        outcome = Error::from_current_exception();
      }
    }
  }
  co_return co_await finish_tool_call(server, std::move(outcome), me, false);
}

}  // namespace zn::mcpserver
