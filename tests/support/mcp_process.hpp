#pragma once
// One MCP server process on pipes, as an agent host runs it (`zephanor-network mcp`, or a test's own
// host of the handler): requests written as lines, answers matched to their ids, standard error read
// line by line.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proc/process.hpp"
#include "wait.hpp"

namespace zn::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline Json request(const Json& id, const std::string& method, Json params = nullptr) {
  Json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// The `initialize` request of a client of that name speaking that protocol version.
inline Json initialize_request(const std::string& version, const std::string& client) {
  return request(0, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", client}, {"version", "1.0"}}}});
}

inline Json tool_call(const Json& id, const std::string& tool, Json arguments = Json::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

// One `zephanor-network mcp` process, spoken to over its standard streams. Every line it writes must
// be a JSON-RPC message: anything else fails the test where it is read.
class McpProcess {
 public:
  // `zephanor-network mcp` with only `env` and the project's folder as its current one.
  McpProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& project)
      : McpProcess(mcp_command(env, project)) {}
  // Any program; its standard input is made a pipe.
  explicit McpProcess(proc::Command cmd) {
    cmd.in = proc::Stdio::pipe();
    started = std::chrono::steady_clock::now();
    child = proc::spawn(cmd);
  }
  ~McpProcess() {
    if (!child.reaped()) {
      child.kill(SIGKILL);
      child.wait();
    }
  }

  void send(const Json& msg) {
    std::string line = msg.dump() + "\n";
    ASSERT_EQ(::write(child.stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next message, or none when `limit` passes first or the output ends.
  std::optional<Json> next(std::chrono::milliseconds limit = zn::test::kHangGuard) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        Json msg = Json::parse(line, nullptr, false);
        EXPECT_TRUE(msg.is_object() && msg.value("jsonrpc", "") == "2.0") << "not an MCP message: " << line;
        return msg;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The answer to request `id`; other answers that come first are kept for later.
  Json answer(const Json& id, std::chrono::milliseconds limit = zn::test::kHangGuard) {
    for (auto it = early_.begin(); it != early_.end(); ++it)
      if ((*it)["id"] == id) {
        Json r = *it;
        early_.erase(it);
        return r;
      }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      if ((*m)["id"] == id) return *m;
      early_.push_back(*m);
    }
    throw std::runtime_error("no answer to request " + id.dump());
  }
  Json call(const Json& msg) {
    send(msg);
    return answer(msg["id"]);
  }
  Json initialize(const std::string& version, const std::string& client) {
    Json r = call(initialize_request(version, client));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return r;
  }
  bool has_early(const Json& id) const {
    for (const auto& m : early_)
      if (m["id"] == id) return true;
    return false;
  }

  // Closes the input; the exit status, and whether the output ended too (no other process holds it).
  // Every answer must have been read: one left over fails here whether it came before the input closed
  // or after, so a test that forgets one fails every time, not only when it comes late.
  std::pair<int, bool> finish() {
    if (child.stdin_pipe()) child.stdin_pipe().reset();
    bool ended = false;
    for (const auto& m : std::exchange(early_, {})) ADD_FAILURE() << "answer never read: " << m.dump();
    while (auto m = next()) ADD_FAILURE() << "unexpected message at the end: " << m->dump();
    pollfd p{child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char c;
      ended = ::read(child.stdout_pipe().get(), &c, 1) == 0;
    }
    std::optional<proc::Exit> e;
    if (!zn::test::eventually([&] { return (e = child.try_wait()).has_value(); })) return {-1, ended};
    return {e->code.value_or(128 + e->signal.value_or(0)), ended};
  }
  // The first line on standard error, waiting up to `limit` for it; empty when none came.
  std::string stderr_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{child.stderr_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child.stderr_pipe().get(), buf, sizeof buf);
      if (n <= 0) return {};
      err_.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = err_.substr(0, err_.find('\n') + 1);
    err_.erase(0, line.size());
    return line;
  }
  // Whatever is left on standard error, to its end.
  std::string stderr_text() {
    std::string all = std::exchange(err_, {});
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.stderr_pipe().get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  proc::Child child;
  std::chrono::steady_clock::time_point started;  // just before the process was started

 private:
  static proc::Command mcp_command(const std::map<std::string, std::string>& env,
                                   const std::filesystem::path& project) {
    proc::Command cmd(ZN_BINARY, {"mcp"});
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
    cmd.env.emplace_back("CLAUDE_PROJECT_DIR", project.string());
    cmd.cwd = project;
    return cmd;
  }

  std::string out_, err_;
  std::vector<Json> early_;
};

inline std::string text_of(const Json& answer) { return answer["result"]["content"][0]["text"]; }
inline bool is_error(const Json& answer) { return answer["result"]["isError"].get<bool>(); }

}  // namespace zn::testing
