// A blocking client of a daemon's socket for the benchmark programs: request lines out, reply lines
// in (event lines skipped), and the registration of a command-line session.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_support.hpp"
#include "ipc/protocol.hpp"

namespace zn::bench {

struct Conn {
  int fd = -1;
  std::string buf;
  std::uint64_t next_id = 1;

  explicit Conn(const std::filesystem::path& sock) : fd(connect_unix(sock)) {
    if (fd < 0) throw std::runtime_error("cannot connect to " + sock.string());
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { ::close(fd); }

  void write(const ipc::Request& r) {
    const std::string line = ipc::write_request(next_id++, r) + "\n";
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n <= 0) throw std::runtime_error("write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // The next reply's result; a failed reply throws with the whole line.
  // A long reply arrives in many reads: each is searched for the line's end only in what it added, and the
  // result is moved out, so that the figures are the daemon's and the parse's, not this reader's.
  nlohmann::ordered_json reply() {
    std::size_t searched = 0;
    for (;;) {
      if (const auto nl = buf.find('\n', searched); nl != std::string::npos) {
        auto j = nlohmann::ordered_json::parse(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        searched = 0;
        if (j.contains("event")) continue;
        if (!j.value("ok", false)) throw std::runtime_error("daemon error: " + j.dump());
        return j.contains("result") ? std::move(j["result"]) : nlohmann::ordered_json();
      }
      searched = buf.size();
      char b[65536];
      const ssize_t n = ::read(fd, b, sizeof(b));
      if (n <= 0) throw std::runtime_error("connection ended");
      buf.append(b, static_cast<std::size_t>(n));
    }
  }
  nlohmann::ordered_json call(const ipc::Request& r) {
    write(r);
    return reply();
  }
};

// Registers a command-line session the way `listen` and a terminal `send` do; its key is "cli:{name}".
inline void register_cli(Conn& c, const std::string& name, const std::filesystem::path& cwd) {
  ipc::req::Hook h;
  h.agent = "cli";
  h.event = "stop";
  h.session_id = name;
  h.cwd = cwd.string();
  h.mail = false;
  h.keep = true;
  h.name = name;
  c.call(h);
}

}  // namespace zn::bench
