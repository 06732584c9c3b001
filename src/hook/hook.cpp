#include "hook/hook.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "client/oneshot.hpp"
#include "client/requests.hpp"
#include "json/reader.hpp"
#include "config/folders.hpp"
#include "hook/answer.hpp"
#include "hook/input.hpp"
#include "hook/parent.hpp"
#include "rt/runtime.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"

namespace zn::hook {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

config::Config config_or_default() {
  try {
    return config::read_config();
  } catch (...) {
    // A broken config.toml must not stop the agent: no folder is off then.
    return config::Config{};
  }
}

// Connects ahead of the request so that a slow process lookup overlaps with it; a failure here is met
// again, and reported, by the request itself.
asio::awaitable<bool> connect_quietly(client::ClientPtr client) {
  try {
    co_await client::connection(client);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

std::optional<std::uint32_t> walk_from_parent() {
  return agent_pid(static_cast<std::uint32_t>(::getppid()), [](std::uint32_t pid) { return parent_process(pid); });
}

// Runs `task` on `io` from this thread for at most `limit`: its value, or none when the time ran out or
// it failed. What the task leaves behind (a connection's reader) stays on `io`, stopped.
template <typename T>
std::optional<T> run_within(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  struct Slot {
    bool done = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  // Only the task's end (or the limit) ends the run: a hold on `io` let go late on another thread must
  // not bring its work to zero, and so stop it, between the restart and the spawn.
  auto hold = asio::make_work_guard(io);
  io.restart();
  asio::co_spawn(io, std::move(task), [slot, &io](std::exception_ptr e, T v) {
    if (!e) slot->value = std::move(v);
    slot->done = true;
    io.stop();
  });
  io.run_for(limit);
  if (!slot->done) return std::nullopt;
  return std::move(slot->value);
}

// Where the async client runs when no daemon answered at once. Never destroyed: a blocking-pool thread
// may still be handing it a completion when the command ends, and the process ends right after.
asio::io_context& fallback_loop() {
  static auto* io = new asio::io_context(1);
  return *io;
}

std::optional<Outcome> outcome_of(const Plan& p, ipc::HookReply reply) {
  auto answer = answer_for(p, reply);
  if (!answer) return std::nullopt;
  return Outcome{std::move(*answer), p.key, std::move(reply.ids)};
}

// The request on a connection made at once to the running daemon; the agent's process is looked up
// already.
std::optional<Outcome> ask_now(client::OneShot& daemon, const Plan& p, client::OneShot::Deadline deadline) {
  ipc::HookReply reply;
  try {
    reply = json::read_value<ipc::HookReply>(daemon.request(ipc::Request{p.request}, deadline));
  } catch (...) {
    return std::nullopt;
  }
  return outcome_of(p, std::move(reply));
}

// The request through the async client, which starts the daemon when none is running. `walk`: the
// agent's process is still to be looked up.
asio::awaitable<std::optional<Outcome>> ask(Plan p, client::ClientPtr client, bool walk) {
  if (!walk) {
  } else if (has_proc()) {
    p.request.pid = walk_from_parent();
  } else {
    // Up to three runs of ps: let them overlap with connecting to (or starting) the daemon.
    using namespace asio::experimental::awaitable_operators;
    auto [pid, connected] = co_await (rt::spawn_blocking(walk_from_parent) && connect_quietly(client));
    (void)connected;
    p.request.pid = pid;
  }

  ipc::HookReply reply;
  try {
    reply = co_await client::hook(client, ipc::Request{p.request});
  } catch (...) {
    co_return std::nullopt;
  }
  co_return outcome_of(p, std::move(reply));
}

}  // namespace

Environment Environment::from_process() {
  Environment env;
  env.cursor_project_dir = env_text("CURSOR_PROJECT_DIR");
  env.gemini_cwd = env_text("GEMINI_CWD");
  env.claude_project_dir = env_text("CLAUDE_PROJECT_DIR");
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) env.current_dir = text::to_valid_utf8(here.native());
  return env;
}

std::optional<EventMapping> map_event(std::string_view agent, std::string_view event,
                                      const std::optional<std::string>& state) {
  if (event == "session-start") return EventMapping{"start", agent != "grok"};
  if (event == "user-prompt-submit")
    return EventMapping{"prompt", agent != "grok" && agent != "cursor" && agent != "copilot"};
  if (event == "post-tool-use") return EventMapping{"tool", true};
  if (event == "stop" || event == "poll") return EventMapping{"stop", true};
  if (event == "session-end") return EventMapping{"end", true};
  if (event == "doing") return EventMapping{"doing", false};
  if (event == "status") {
    const bool busy = state && (*state == "busy" || *state == "retry");
    return EventMapping{busy ? "prompt" : "stop", false};
  }
  return std::nullopt;
}

std::optional<Plan> plan(const Args& args, std::string_view input_text, const Environment& env,
                         const config::Config& config) {
  const HookInput input = parse_input(input_text);
  const std::string agent = agents::agent_kind(args.agent).value_or(args.agent);

  if (agent == "grok") {
    if (input.subagent) return std::nullopt;
    if (args.event == "stop" && !input.end_turn) return std::nullopt;
  }

  std::optional<std::string> session_id = args.session ? args.session : input.any_session_id();
  if (!session_id) return std::nullopt;

  std::vector<std::string> folders;
  if (input.cwd) folders.push_back(*input.cwd);
  for (const auto& root : input.workspace_roots) folders.push_back(root);
  for (const auto* v : {&env.cursor_project_dir, &env.gemini_cwd, &env.claude_project_dir})
    if (*v) folders.push_back(**v);

  Plan p;
  p.agent = agent;
  if (!folders.empty()) {
    p.request.cwd = folders.front();
    p.request.dirs.assign(folders.begin() + 1, folders.end());
  } else {
    p.request.cwd = env.current_dir;
  }

  p.folder_off = p.request.cwd && config::folder_is_off(config, *p.request.cwd);
  for (const auto& f : folders) {
    if (p.folder_off) break;
    p.folder_off = config::folder_is_off(config, f);
  }

  auto mapped = map_event(agent, args.event, args.state);
  if (!mapped) return std::nullopt;
  p.event = mapped->event;
  p.key = agent + ":" + *session_id;

  p.request.agent = agent;
  p.request.event = mapped->event;
  p.request.session_id = *session_id;
  p.request.transcript = input.transcript_path;
  p.request.doing = args.doing;
  p.request.mail = mapped->mail && !p.folder_off;
  p.request.keep = false;
  return p;
}

std::optional<std::string> answer_for(const Plan& plan, const ipc::HookReply& reply) {
  // The daemon refuses off folders, but an older one may not: nothing reaches an agent there.
  if (plan.folder_off) return std::nullopt;
  std::string text;
  if (reply.text) {
    text = *reply.text;
  } else if (plan.event == "start" && reply.address) {
    text = start_text(*reply.address);
  } else {
    return std::nullopt;
  }
  return shape_answer(plan.agent, plan.event, text);
}

void run_command(const Args& args, std::string input) {
  try {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    auto p = plan(args, input, Environment::from_process(), config_or_default());
    if (!p) return;

    // Read from the process table at once; ps, where there is none, is left to overlap with starting a daemon.
    // Looked up before connecting: the daemon's side of the connection then finds the request waiting.
    const bool walked = has_proc();
    if (walked) p->request.pid = walk_from_parent();

    // The daemon is nearly always running: then one connection made and used on this thread is all it
    // takes. Otherwise the async client starts it, on an io_context this thread runs.
    std::optional<client::OneShot> now = client::OneShot::connect();
    asio::io_context* io = nullptr;
    client::ClientPtr client;
    std::optional<Outcome> found;
    if (now) {
      if (!walked) p->request.pid = walk_from_parent();
      found = ask_now(*now, *p, deadline);
    } else {
      io = &fallback_loop();
      client = client::new_client(io->get_executor(), std::nullopt, true);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (auto ran = run_within(*io, ask(std::move(*p), client, !walked), left)) found = std::move(*ran);
    }
    if (!found) return;
    Outcome& out = *found;

    const std::string line = out.answer + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return;

    // The printed messages are read now; when this fails they stay unread and come again.
    if (out.ids.empty()) return;
    ipc::Request delivered{ipc::req::Delivered{out.key, std::move(out.ids)}};
    if (now)
      now->request(delivered, std::chrono::steady_clock::now() + 3s);
    else
      run_within(*io, client::request_json(client, std::move(delivered)), 3s);
  } catch (...) {
    // Nothing the hook meets may reach the agent.
  }
}

}  // namespace zn::hook
