#pragma once
// A test's side of an MCP server on pipes: writes lines to the server's input and reads its answers
// (a wait for an answer gives up only past the hang guard).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "wait.hpp"

namespace zn::mcptest {

using Json = nlohmann::ordered_json;

class PipeClient {
 public:
  PipeClient() {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    server_in = a[0];
    to_server = a[1];
    from_server = b[0];
    server_out = b[1];
  }
  ~PipeClient() {
    for (int fd : {server_in, to_server, from_server, server_out})
      if (fd >= 0) ::close(fd);
  }

  void send_raw(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(to_server, text.data() + done, text.size() - done);
      if (n < 0) throw std::runtime_error("write to server");
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const Json& msg) { send_raw(msg.dump() + "\n"); }
  void close_input() {
    ::close(to_server);
    to_server = -1;
  }

  // The next line the server wrote, or none when `limit` passes first (or the output ended).
  std::optional<std::string> line(std::chrono::milliseconds limit = zn::test::kHangGuard) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_server, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(from_server, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<Json> message(std::chrono::milliseconds limit = zn::test::kHangGuard) {
    auto l = line(limit);
    if (!l) return std::nullopt;
    return Json::parse(*l);
  }
  // Sends a request and returns the next message (the tests that use it send one at a time).
  Json call(const Json& request) {
    send(request);
    auto m = message();
    if (!m) throw std::runtime_error("no answer to " + request.dump());
    return *m;
  }

  int server_in = -1, to_server = -1, from_server = -1, server_out = -1;

 private:
  std::string buffer_;
};

inline Json request(const Json& id, const std::string& method, Json params = nullptr) {
  Json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

inline Json notification(const std::string& method, Json params = nullptr) {
  Json r = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// "_meta" of a stateless client.
inline Json modern_meta(std::string version = "2026-07-28") {
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientCapabilities", Json::object()},
          {"io.modelcontextprotocol/clientInfo", {{"name", "modern-client"}, {"version", "2.0"}}}};
}

}  // namespace zn::mcptest
