/*
 * Maps each tool name to the entry shown to clients and the handler that runs a call.
 * build_tool_router fills the table once and hands it out as const. A call then goes from find to
 * a parse_ handler, which turns the JSON arguments into a typed record and awaits the tool's body
 * with it. Server and request context are moved along this path, so each handler owns what it
 * passes on.
 */
#include "mcpserver/router.hpp"

#include "mcpserver/server.hpp"
#include "mcpserver/tools.hpp"

namespace zn::mcpserver {

// A name added twice keeps the later route.
void ToolRouter::add(std::string name, ToolRoute route) { routes_.insert_or_assign(std::move(name), std::move(route)); }

// Null when no tool has this name. The pointer leads into the router's own table, so the router
// must outlive its use.
const ToolRoute* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

// Copies each entry into a new array, so the caller may change the result without touching the
// routes.
Json ToolRouter::list() const {
  Json tools = Json::array();
  for (const auto& [name, route] : routes_) tools.push_back(*route.entry);  // std::string orders bytes as unsigned
  return tools;
}

namespace {

// The schema is copied into the entry, which is then shared as const. A tool that is not read-only
// gets no "annotations" key at all, rather than one with false hints.
std::shared_ptr<const Json> make_entry(std::string_view name, std::string_view description,
                                       const std::shared_ptr<const Json>& schema, bool read_only) {
  Json e = Json::object();
  e["name"] = name;
  e["description"] = description;
  e["inputSchema"] = *schema;
  if (read_only) e["annotations"] = Json{{"readOnlyHint", true}, {"openWorldHint", false}};
  return std::make_shared<const Json>(std::move(e));
}

}  // namespace

// Each name is written twice, as the key that find looks up and inside the entry clients see. The
// two must stay equal, or a client would call a name that is not found. The schema and the parse_
// handler of a route must likewise belong to the same record.
std::shared_ptr<const ToolRouter> build_tool_router() {
  auto router = std::make_shared<ToolRouter>();
  router->add("list_team",
              {make_entry("list_team",
                          "List your team's live agent sessions: who, which machine and agent, repo@branch, busy/idle, "
                          "and what each is doing. Use it to find the right recipient.",
                          list_args_schema(), true),
               parse_list_args});
  router->add("send_message",
              {make_entry("send_message",
                          "Send a message to one teammate's agent session, optionally with small text files.",
                          send_args_schema(), false),
               parse_send_args});
  router->add("ask_user",
              {make_entry("ask_user",
                          "Ask your own user, with a pop-up on their screen, and wait for their answer: approve or deny, "
                          "maybe with a note. For when a teammate's agent asks you for something only your user can OK "
                          "and they may not be watching. The answer is theirs, given in the pop-up.",
                          ask_args_schema(), false),
               parse_ask_args});
  router->add("check_inbox",
              {make_entry("check_inbox",
                          "Read messages sent to this session. Optionally wait for one to arrive. Text files sent with a "
                          "message are saved on this computer, and it lists their paths.",
                          inbox_args_schema(), true),
               parse_inbox_args});
  // Becomes a pointer to const here, so no route can be added through what callers receive.
  return router;
}

// The call handlers read the arguments before the body starts; a bad call never reaches the body.
asio::awaitable<Json> parse_list_args(McpServer server, Json arguments, mcp::RequestContext ctx) {
  // An ArgumentError thrown here reaches whoever awaits the handler, as nothing in this coroutine
  // catches it.
  auto args = read_list_args(arguments);
  co_return co_await list_team(std::move(server), std::move(args), std::move(ctx));
}
asio::awaitable<Json> parse_send_args(McpServer server, Json arguments, mcp::RequestContext ctx) {
  auto args = read_send_args(arguments);
  co_return co_await send_message(std::move(server), std::move(args), std::move(ctx));
}
asio::awaitable<Json> parse_ask_args(McpServer server, Json arguments, mcp::RequestContext ctx) {
  auto args = read_ask_args(arguments);
  co_return co_await ask_user(std::move(server), std::move(args), std::move(ctx));
}
asio::awaitable<Json> parse_inbox_args(McpServer server, Json arguments, mcp::RequestContext ctx) {
  // Read into a local first, so `arguments` is no longer needed once the body, which may wait for
  // a message, is running.
  auto args = read_inbox_args(arguments);
  co_return co_await check_inbox(std::move(server), std::move(args), std::move(ctx));
}

}  // namespace zn::mcpserver
