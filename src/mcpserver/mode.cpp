#include "mcpserver/mode.hpp"

#include "rt/runtime.hpp"

namespace zn::mcp {

asio::awaitable<void> serve_stdio(McpServer server, std::function<void(std::shared_ptr<mcplib::Connection>)> started) {
  auto handler = std::make_shared<McpHandler>(std::move(server), std::move(started));
  mcplib::Server mcp(rt::Runtime::current().executor(), handler);
  co_await mcp.run();
}

}  // namespace zn::mcp
