#include "mcp/probe.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "json/reader.hpp"
#include "mcp/protocol.hpp"
#include "rt/error.hpp"

namespace zn::mcp {

namespace {

using Clock = std::chrono::steady_clock;

bool has_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool names_server(const Json& info) { return info.is_object() && has_string(info, "name") && has_string(info, "version"); }

Json client_info() { return {{"name", "zephanor-network-probe"}, {"version", "0.12.11"}}; }

Json stateless_meta(const std::string& version) {
  return {{std::string(meta_key::protocol_version), version},
          {std::string(meta_key::client_capabilities), Json::object()},
          {std::string(meta_key::client_info), client_info()}};
}

Json request(int id, std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

std::string error_text(const Json& answer) {
  const Json& e = answer["error"];
  std::string text = e.is_object() && has_string(e, "message") ? e["message"].get<std::string>() : e.dump();
  if (e.is_object() && e.contains("code")) text += " (" + e["code"].dump() + ")";
  return text;
}

// One connection to the server: requests out, answers in, within one deadline.
class Exchange {
 public:
  Exchange(proc::Command command, const ProbeOptions& options)
      : options_(options), deadline_(Clock::now() + options.limit) {
    command.in = proc::Stdio::pipe();
    command.out = proc::Stdio::pipe();
    // What it says there is what a person needs when it fails: it is kept, the start of it.
    command.err = proc::Stdio::pipe();
    command.new_process_group = true;
    child_ = proc::spawn(command);
  }
  ~Exchange() {
    if (child_.reaped()) return;
    child_.kill(SIGKILL);
    try {
      child_.wait();
    } catch (...) {
      // Killed either way; the probe's own outcome is what is reported.
    }
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void send(const Json& message, std::string_view method) {
    std::string line = message.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = proc::write_no_sigpipe(child_.stdin_pipe().get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A server whose input is closed has most often ended, and what it said is what a person needs:
      // its end of output, if it comes within a second, makes this the end it is.
      if (n < 0 && errno == EPIPE) await_end(method);
      if (n <= 0) throw Error("it stopped reading before " + std::string(method));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The response to request `id`; the server's notifications and requests are passed over.
  Json answer(int id, std::string_view method) {
    for (;;) {
      if (auto line = next_line(method)) {
        if (json::too_deep(*line)) throw Error("its answer to " + std::string(method) + " nests too deep");
        Json msg = Json::parse(*line, nullptr, false);
        if (!msg.is_object()) throw Error("it wrote a line that isn't a JSON-RPC message: " + line->substr(0, 80));
        if (msg.value("id", Json()) == Json(id) && (msg.contains("result") || msg.contains("error"))) return msg;
      }
    }
  }

  // Closes the server's input; it may take the rest of the time to end, as a host lets it. What it says
  // on standard error from here on is not read.
  void close() {
    child_.stderr_pipe().reset();
    proc::communicate(child_, std::nullopt, deadline_);
  }

 private:
  // The next whole line, or none when only part of one has come.
  std::optional<std::string> next_line(std::string_view method) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.size() > options_.max_line) throw too_long(method);
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (pending_.size() > options_.max_line) throw too_long(method);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0)
      throw Error("no answer to " + std::string(method) + " within " +
                  std::to_string(options_.limit.count() / 1000) + " s" + saying());
    pollfd fds[2] = {{child_.stdout_pipe().get(), POLLIN, 0}, {err_open_ ? child_.stderr_pipe().get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) throw Error::from_errno(errno, "cannot wait for the server");
    if (ready <= 0) return std::nullopt;
    if (fds[1].revents) read_said();
    if (!fds[0].revents) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) throw Error::from_errno(errno, "cannot read from the server");
    if (n == 0) ended(method);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return std::nullopt;
  }

  // The server's output has ended: its last words come after, if at all. They are read within the time
  // left but at most a second, as a child it left behind may hold its standard error open.
  [[noreturn]] void ended(std::string_view method) {
    const auto until = std::min(deadline_, Clock::now() + std::chrono::seconds(1));
    while (err_open_) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd err{child_.stderr_pipe().get(), POLLIN, 0};
      if (rest <= 0 || ::poll(&err, 1, static_cast<int>(std::min<long long>(rest, 1 << 30))) <= 0) break;
      read_said();
    }
    if (said_.empty()) throw Error("it ended before answering " + std::string(method));
    throw Error("it ended before answering" + saying());
  }

  // The server closed its input: when its output ends too within a second (the time left, at most), it
  // ended, and that is said with its last words; otherwise it only stopped reading, which the caller says.
  void await_end(std::string_view method) {
    const auto until = std::min(deadline_, Clock::now() + std::chrono::seconds(1));
    for (;;) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (rest <= 0) return;
      pollfd fds[2] = {{child_.stdout_pipe().get(), POLLIN, 0},
                       {err_open_ ? child_.stderr_pipe().get() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(rest, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if (fds[1].revents) read_said();
      if (!fds[0].revents) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
      if (n == 0) ended(method);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }

  // One read of its standard error: the first kSaidLimit bytes are kept, the rest passed over.
  void read_said() {
    char buf[4096];
    const ssize_t n = ::read(child_.stderr_pipe().get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      err_open_ = false;
      return;
    }
    said_.append(buf, std::min(static_cast<std::size_t>(n), kSaidLimit - std::min(kSaidLimit, said_.size())));
  }

  // ", saying: " and what it wrote on standard error, as one line; nothing when it wrote nothing.
  std::string saying() const {
    std::string text;
    std::size_t at = 0;
    while (at < said_.size()) {
      std::size_t end = said_.find('\n', at);
      if (end == std::string::npos) end = said_.size();
      std::string line = said_.substr(at, end - at);
      for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      const auto first = line.find_first_not_of(' ');
      if (first != std::string::npos) {
        line = line.substr(first, line.find_last_not_of(' ') - first + 1);
        text += (text.empty() ? "" : " / ") + line;
      }
      at = end + 1;
    }
    if (text.empty()) return {};
    if (text.size() > kSaidShown) text = text.substr(0, kSaidShown) + "…";
    return ", saying: " + text;
  }

  Error too_long(std::string_view method) const {
    return Error("its answer to " + std::string(method) + " is longer than " + std::to_string(options_.max_line) +
                 " bytes");
  }

  static constexpr std::size_t kSaidLimit = 4096;
  static constexpr std::size_t kSaidShown = 400;

  ProbeOptions options_;
  Clock::time_point deadline_;
  proc::Child child_;
  std::string pending_;
  std::string said_;  // the start of what it wrote on standard error
  bool err_open_ = true;
};

}  // namespace

std::optional<std::string> discover_result_problem(const Json& result) {
  if (!result.is_object()) return "it isn't an object";
  if (result.value("resultType", Json()) != "complete") return "its resultType isn't \"complete\"";
  auto versions = result.find("supportedVersions");
  if (versions == result.end() || !versions->is_array() || versions->empty() ||
      !std::all_of(versions->begin(), versions->end(), [](const Json& v) { return v.is_string(); }))
    return "no list of supportedVersions";
  auto caps = result.find("capabilities");
  if (caps == result.end() || !caps->is_object()) return "no capabilities object";
  bool info = result.contains("serverInfo") && names_server(result["serverInfo"]);
  if (auto meta = result.find("_meta"); !info && meta != result.end() && meta->is_object())
    info = meta->contains(meta_key::server_info) && names_server((*meta)[std::string(meta_key::server_info)]);
  if (!info) return "no serverInfo with a name and a version";
  auto ttl = result.find("ttlMs");
  if (ttl == result.end() || !ttl->is_number_integer() || ttl->get<long long>() < 0) return "no ttlMs";
  auto scope = result.find("cacheScope");
  if (scope == result.end() || (*scope != "public" && *scope != "private"))
    return "no cacheScope of \"public\" or \"private\"";
  return std::nullopt;
}

std::optional<std::string> initialize_result_problem(const Json& result) {
  if (!result.is_object()) return "it isn't an object";
  auto version = result.find("protocolVersion");
  if (version == result.end() || !version->is_string() || !is_supported(version->get<std::string>()) ||
      *version == stateless_version)
    return "no protocolVersion that initialize settles";
  auto caps = result.find("capabilities");
  if (caps == result.end() || !caps->is_object()) return "no capabilities object";
  if (!result.contains("serverInfo") || !names_server(result["serverInfo"]))
    return "no serverInfo with a name and a version";
  return std::nullopt;
}

std::vector<std::string> probe_server(proc::Command command, const Opening& opening, const ProbeOptions& options) {
  Exchange server(std::move(command), options);
  bool stateless = false;
  if (opening.method == "server/discover") {
    server.send(request(1, "server/discover", {{"_meta", stateless_meta(opening.version)}}), "server/discover");
    Json answer = server.answer(1, "server/discover");
    // An error tells a client of both eras that the server is an older one: it goes on with initialize.
    if (!answer.contains("error")) {
      const Json& result = answer["result"];
      if (auto problem = discover_result_problem(result))
        throw Error("its answer to server/discover isn't a discovery result: " + *problem);
      const Json& versions = result["supportedVersions"];
      stateless = std::find(versions.begin(), versions.end(), Json(opening.version)) != versions.end();
    }
  }
  if (!stateless) {
    const std::string asked = opening.method == "initialize" ? opening.version : std::string(fallback_version);
    server.send(request(2, "initialize",
                        {{"protocolVersion", asked}, {"capabilities", Json::object()}, {"clientInfo", client_info()}}),
                "initialize");
    Json answer = server.answer(2, "initialize");
    if (answer.contains("error")) throw Error("it refused initialize: " + error_text(answer));
    if (auto problem = initialize_result_problem(answer["result"]))
      throw Error("its answer to initialize isn't an initialize result: " + *problem);
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, "notifications/initialized");
  }
  Json params = Json::object();
  if (stateless) params["_meta"] = stateless_meta(opening.version);
  server.send(request(3, "tools/list", std::move(params)), "tools/list");
  Json answer = server.answer(3, "tools/list");
  if (answer.contains("error")) throw Error("it refused tools/list: " + error_text(answer));
  const Json& result = answer["result"];
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) throw Error("its answer to tools/list has no tools list");
  std::vector<std::string> names;
  for (const auto& tool : *tools) {
    if (!tool.is_object() || !has_string(tool, "name")) throw Error("its tools list holds a tool without a name");
    names.push_back(tool["name"].get<std::string>());
  }
  server.close();
  return names;
}

}  // namespace zn::mcp
