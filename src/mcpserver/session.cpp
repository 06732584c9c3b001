#include "mcpserver/session.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client/requests.hpp"
#include "ipc/protocol.hpp"
#include "config/config.hpp"
#include "config/folders.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"

namespace zn::mcpserver {

std::optional<std::string> session_id_from_meta(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  for (const char* key : {"sessionId", "ai.opencode/sessionID", "threadId"}) {
    auto v = meta.find(key);
    if (v == meta.end() || !v->is_string()) continue;
    if (v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
  }
  return std::nullopt;
}

bool folder_is_off() {
  config::Config cfg;
  try {
    cfg = config::read_config();
  } catch (const Error&) {
    // A broken file is reported where the person edits settings; here it means "nothing is off".
  }
  return config::folder_is_off(cfg, agents::project_dir());
}

bool serves_many_sessions(std::string_view kind) { return agents::serves_many_sessions(kind); }

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return std::nullopt;  // leading zeros are fine, a 33rd bit is not
  }
  return static_cast<std::uint32_t>(v);
}

asio::awaitable<std::string> session_key_for_call(const McpServer& server, const mcp::RequestContext& ctx) {
  std::string kind = client_agent(server, ctx.connection.get(), &ctx.meta);
  co_return co_await resolve_session(server, std::move(kind), session_id_from_meta(ctx.meta));
}

namespace {

// What registration needs from the environment and the file system. Looking for Claude Code's process
// may run `ps`, so it is worked out on the blocking pool.
struct Local {
  bool folder_off = false;
  std::optional<std::string> env_session_id;
  ipc::DeliveryTier tier = ipc::DeliveryTier::Pull;
  std::optional<std::uint32_t> pid;
  std::string cwd;
};

Local look_around(const McpServer& server, const std::string& kind, bool wants_env_id) {
  Local l;
  l.folder_off = folder_is_off();
  if (l.folder_off) return l;
  if (wants_env_id) l.env_session_id = agents::agent_session_id(kind);
  l.tier = host_delivers(server, kind) ? ipc::DeliveryTier::Push : ipc::DeliveryTier::Pull;
  if (kind == "claude-code") {
    l.pid = agents::claude_session_id();
  } else {
    auto env = util::getenv_text("CLAUDE_PID");
    l.pid = env ? parse_pid(*env) : std::nullopt;
    if (!l.pid) l.pid = static_cast<std::uint32_t>(::getppid());
  }
  l.cwd = agents::project_dir();
  return l;
}

// The daemon's idea of which session a many-session host's call belongs to; none to fall back.
asio::awaitable<std::optional<std::string>> ask_attach(const McpServer& server, const std::string& kind,
                                                        const std::string& cwd) {
  ipc::Value answer;
  try {
    auto conn = co_await client::connection(server.client);
    answer = co_await client::request(*server.client, conn, ipc::req::Attach{kind, cwd, std::nullopt});
  } catch (const Error& e) {
    // The daemon's refusal while it cannot tell two sessions apart is passed on as it says it.
    if (e.code() == ipc::kAttachUnsure) throw Error(e.short_form(), std::string(ipc::kAttachUnsure));
    co_return std::nullopt;  // any other refusal: the environment or the process names the session
  }
  if (answer.is_string()) co_return answer.get<std::string>();
  co_return std::nullopt;
}

// The session the hooks of this server's host process registered, when they did: a one-session host
// that tells its server no session id (Gemini CLI) is then one session, not two. Any failure (an
// older daemon, none running) leaves the process key.
asio::awaitable<std::optional<std::string>> ask_hooked(const McpServer& server, const std::string& kind,
                                                        const std::string& cwd, std::uint32_t host_pid) {
  ipc::Value answer;
  try {
    auto conn = co_await client::connection(server.client);
    answer = co_await client::request(*server.client, conn, ipc::req::Attach{kind, cwd, host_pid});
  } catch (...) {
    co_return std::nullopt;  // registering under the process key reports what is wrong, if anything
  }
  if (answer.is_string()) co_return answer.get<std::string>();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::string> resolve_session(const McpServer& server, std::string kind,
                                             std::optional<std::string> session_id) {
  if (host_delivery_set() && kind != "claude-code") throw Error(std::string(kHostDeliveryOffText));
  const bool many = serves_many_sessions(kind);
  const bool wants_env_id = !session_id;
  Local local = co_await rt::spawn_blocking([&server, kind, wants_env_id] { return look_around(server, kind, wants_env_id); });
  if (local.folder_off) throw Error(std::string(kFolderOffText));

  if (!session_id && many)
    if (auto attached = co_await ask_attach(server, kind, local.cwd)) co_return *attached;

  std::string key;
  ipc::OptText agent_session_id;
  if (session_id) {
    key = kind + ":" + *session_id;
    agent_session_id = session_id;
  } else if (local.env_session_id) {
    key = kind + ":" + *local.env_session_id;
    agent_session_id = local.env_session_id;
  } else {
    std::optional<std::string> hooked;
    if (!many && local.pid) hooked = co_await ask_hooked(server, kind, local.cwd, *local.pid);
    if (hooked) {
      key = std::move(*hooked);
      if (key.starts_with(kind + ":")) agent_session_id = key.substr(kind.size() + 1);
    } else {
      key = "proc:" + std::to_string(::getpid());
    }
  }

  {
    util::MutexLock lock(server.client->registrations_mu);
    auto it = server.client->registrations.find(key);
    // Registered already; only a move from pull to push (the endpoint turned up later) registers again.
    if (it != server.client->registrations.end() &&
        (it->second.tier == ipc::DeliveryTier::Push || local.tier == ipc::DeliveryTier::Pull))
      co_return key;
  }

  ipc::SessionReg reg;
  reg.key = key;
  reg.agent = kind;
  reg.cwd = local.cwd;
  reg.agent_session_id = agent_session_id;
  reg.pid = local.pid;
  reg.tier = local.tier;
  co_await client::parse_registered(server.client, ipc::req::Register{reg});

  util::MutexLock lock(server.client->registrations_mu);
  auto& saved = server.client->registrations;
  // A one-session host has one live conversation: an older key of its kind is a conversation it left.
  if (!many) std::erase_if(saved, [&](const auto& entry) { return entry.second.agent == kind; });
  saved.insert_or_assign(key, std::move(reg));
  co_return key;
}

asio::awaitable<void> register_at_start(McpServer server, std::shared_ptr<mcp::Connection> connection) {
  co_await rt::sleep_for(std::chrono::seconds(3));
  std::string kind = client_agent(server, connection.get(), nullptr);
  if (serves_many_sessions(kind)) co_return;
  if (co_await rt::spawn_blocking([] { return folder_is_off(); })) co_return;
  try {
    co_await resolve_session(server, std::move(kind), std::nullopt);
  } catch (...) {
    std::string line = "zephanor-network: registering session: " + Error::from_current_exception().short_form() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace zn::mcpserver
