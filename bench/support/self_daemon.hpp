// A benchmark program that is its own daemon: run with `daemon` it serves a state folder; otherwise it
// makes a throw-away state folder, starts itself as the daemon there and drives it over the socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "daemon/daemon.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"

namespace zn::bench {

// The daemon's side: serves until killed.
inline int run_as_daemon() {
  rt::Runtime rt;
  try {
    rt.block_on(daemon::run(false));
  } catch (...) {
    std::fprintf(stderr, "Error: %s\n", Error::from_current_exception().short_form().c_str());
    ::_exit(1);
  }
  return 0;
}

// A fresh folder under ZN_BENCH_DIR (else /tmp) holding `home` and the state folder `state` of person
// ann; HOME, ZEPHANOR_NETWORK_HOME, PATH and the switches that keep the daemon from reaching outside
// are set for this process and the daemon it starts.
inline std::filesystem::path make_bench_root(const std::string& name) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("ZN_BENCH_DIR");
  std::string tmpl = (fs::path(base ? base : "/tmp") / ("zn-bench-" + name + "-XXXXXX")).string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path state = root / "state";
  fs::create_directories(root / "home");
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(state / "config.toml") << "person = \"ann\"\n";
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  for (const char* v : {"ZEPHANOR_NETWORK_NO_TRAY", "ZEPHANOR_NETWORK_NO_UPDATE", "ZEPHANOR_NETWORK_NO_SERVICE",
                        "ZEPHANOR_NETWORK_NO_MDNS", "ZEPHANOR_NETWORK_NO_PORT_MAPPING"})
    ::setenv(v, "1", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  return root;
}

// Starts this program as the daemon (its output discarded unless ZN_BENCH_LOG is set) and waits until
// its socket in `state` accepts.
inline pid_t start_self_daemon(const std::filesystem::path& state) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 1);
    if (!::getenv("ZN_BENCH_LOG")) ::dup2(null, 2);
    ::execl(self.c_str(), self.c_str(), "daemon", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_unix(state / "network.sock");
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

inline void stop_self_daemon(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace zn::bench
