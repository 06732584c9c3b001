#include "mcpserver/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mcp/protocol.hpp"
#include "mcpserver/args.hpp"
#include "mcpserver/skill.hpp"
#include "render/text.hpp"
#include "rt/runtime.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::mcpserver {

McpServer new_server(client::ClientPtr client) {
  McpServer s;
  s.agent = agents::agent_from_env();
  s.client = std::move(client);
  s.router = build_tool_router();
  return s;
}

std::string client_agent(const McpServer& server, const mcp::Connection* connection, const Json* meta) {
  {
    util::MutexLock lock(server.caches->agent_mu);
    if (server.caches->agent) return *server.caches->agent;
  }
  std::optional<std::string> name;
  std::optional<Json> info = connection ? connection->client_info() : std::nullopt;
  if (info) {
    // The connection's information decides, even with an empty or missing name.
    if (auto n = info->find("name"); n != info->end() && n->is_string()) name = n->get<std::string>();
  } else if (meta && meta->is_object()) {
    auto i = meta->find(mcp::meta_key::client_info);
    if (i != meta->end() && i->is_object())
      if (auto n = i->find("name"); n != i->end() && n->is_string()) name = n->get<std::string>();
  }
  if (name)
    if (auto kind = agents::agent_kind(*name)) {
      util::MutexLock lock(server.caches->agent_mu);
      if (!server.caches->agent) server.caches->agent = *kind;
      return *server.caches->agent;
    }
  return server.agent.value_or("agent");
}

namespace {

std::optional<std::string> nonempty_env(const char* name) {
  auto v = util::getenv_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// "messagingSocketPath" of the Claude Code session file of `pid`, when it is a non-empty string.
std::optional<std::string> socket_from_session_file(std::uint32_t pid) {
  auto path = util::claude_config_dir() / "sessions" / fmt::format("{}.json", pid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  std::string bytes = text.str();
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  Json doc = Json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto p = doc.find("messagingSocketPath");
  if (p == doc.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
  return p->get<std::string>();
}

}  // namespace

bool host_delivery_set() { return util::env_var("HOST_DELIVERY").has_value(); }

std::optional<agents::MessagingEndpoint> claude_messaging_endpoint(const McpServer& server) {
  util::MutexLock lock(server.caches->endpoint_mu);
  auto& cache = server.caches->endpoint;
  if (cache) return cache;
  auto token = nonempty_env("CLAUDE_CODE_MESSAGING_TOKEN");
  if (auto socket = nonempty_env("CLAUDE_CODE_MESSAGING_SOCKET")) {
    cache = agents::MessagingEndpoint{*socket, token};
  } else if (auto pid = agents::claude_session_id()) {
    // The session file's socket takes no token: the token belongs to the socket named in the environment.
    if (auto path = socket_from_session_file(*pid)) cache = agents::MessagingEndpoint{*path, std::nullopt};
  }
  return cache;
}

bool host_delivers(const McpServer& server, std::string_view kind) {
  if (kind != "claude-code") return false;
  if (!claude_messaging_endpoint(server)) return false;
  return !host_delivery_set();
}

Json tool_list(const McpServer& server, const mcp::Connection* connection) {
  std::string kind = client_agent(server, connection, nullptr);
  Json tools = Json::array();
  // Under the desktop application, only its own Claude conversations take part.
  if (!(host_delivery_set() && kind != "claude-code")) {
    tools = server.router->list();
    // Mail reaches a conversation that takes pushes by itself; the tool stays callable by name.
    if (host_delivers(server, kind))
      tools.erase(std::remove_if(tools.begin(), tools.end(), [](const Json& t) { return t["name"] == "check_inbox"; }),
                  tools.end());
  }
  Json answer = Json::object();
  answer["tools"] = std::move(tools);
  return answer;
}

Json success_result(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = false;
  return r;
}

Json text_result(const Error& failure) {
  Json r = success_result(util::neutralize_tags(failure.short_form()));
  r["isError"] = true;
  return r;
}

asio::awaitable<Json> call_tool(const McpServer& server, std::string name, Json arguments, mcp::RequestContext ctx) {
  const ToolRoute* route = server.router->find(name);
  if (!route) throw mcp::RpcError(mcp::code::invalid_params, "tool not found");
  try {
    co_return co_await route->handler(server, std::move(arguments), std::move(ctx));
  } catch (const ArgumentError& e) {
    // Arguments that do not fit are the agent's mistake to see and fix, not a protocol failure.
    Json r = success_result(e.message());
    r["isError"] = true;
    co_return r;
  }
}

McpHandler::McpHandler(McpServer server, std::function<void(std::shared_ptr<mcp::Connection>)> started)
    : server_(std::move(server)), started_(std::move(started)) {}

mcp::ServerInfo McpHandler::server_info() { return mcpserver::server_info(); }

asio::awaitable<Json> McpHandler::list_tools(mcp::RequestContext ctx) {
  // The endpoint lookup reads files and may run `ps`: off the async workers. The coroutine is a named
  // object on purpose: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.
  auto list = [server = server_, conn = ctx.connection]() -> asio::awaitable<Json> {
    co_return tool_list(server, conn.get());
  };
  co_return co_await asio::co_spawn(rt::Runtime::current().blocking(), std::move(list), asio::use_awaitable);
}

asio::awaitable<Json> McpHandler::call_tool(std::string name, Json arguments, mcp::RequestContext ctx) {
  co_return co_await mcpserver::call_tool(server_, std::move(name), std::move(arguments), std::move(ctx));
}

void McpHandler::on_initialized(std::shared_ptr<mcp::Connection> connection) {
  if (started_) started_(std::move(connection));
}

void McpHandler::diagnostic(std::string_view text) {
  mcp::Handler::diagnostic("zephanor-network: " + std::string(text));
}

}  // namespace zn::mcpserver
