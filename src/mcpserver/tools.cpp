#include "mcpserver/tools.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/folders.hpp"
#include "util/agent.hpp"
#include "util/env.hpp"

namespace zn::mcp {

namespace {

// Marks the point where a call needs the local daemon, which this build cannot reach yet.
constexpr std::string_view no_daemon_code = "no_daemon_client";

Error no_daemon() {
  return Error("the local daemon's client is not part of this build, so no session can be registered or served",
               std::string(no_daemon_code));
}

// The body's answer to a failure of the common start.
Json start_failed(std::string_view tool, const Error& e) {
  if (e.code() == no_daemon_code) return text_result(e.context(fmt::format("{} is not available yet", tool)));
  return text_result(e);
}

}  // namespace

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
  return config::folder_is_off(cfg, util::project_dir());
}

asio::awaitable<std::string> session_key_for_call(const McpServer& server, const mcplib::RequestContext& ctx) {
  std::string kind = client_agent(server, ctx.connection.get(), &ctx.meta);
  auto session_id = session_id_from_meta(ctx.meta);
  (void)session_id;
  if (util::env_var("HOST_DELIVERY") && kind != "claude-code")
    throw Error(
        "zephanor-network is off in this session: the zephanor app runs it, and team messages reach only its Claude "
        "conversations.");
  if (folder_is_off()) throw Error("Your user turned zephanor-network off for this folder");
  throw no_daemon();
  co_return std::string();
}

namespace {

// Every body starts by finding its session; until the daemon can be reached that is where it stops.
asio::awaitable<Json> run_body(std::string_view tool, const McpServer& server, const mcplib::RequestContext& ctx) {
  try {
    co_await session_key_for_call(server, ctx);
  } catch (const Error& e) {
    co_return start_failed(tool, e);
  }
  co_return text_result(no_daemon().context(fmt::format("{} is not available yet", tool)));
}

}  // namespace

asio::awaitable<Json> list_team(McpServer server, ListArgs, mcplib::RequestContext ctx) {
  co_return co_await run_body("list_team", server, ctx);
}

asio::awaitable<Json> send_message(McpServer server, SendArgs, mcplib::RequestContext ctx) {
  co_return co_await run_body("send_message", server, ctx);
}

asio::awaitable<Json> ask_user(McpServer server, AskArgs, mcplib::RequestContext ctx) {
  co_return co_await run_body("ask_user", server, ctx);
}

asio::awaitable<Json> check_inbox(McpServer server, InboxArgs, mcplib::RequestContext ctx) {
  co_return co_await run_body("check_inbox", server, ctx);
}

}  // namespace zn::mcp
