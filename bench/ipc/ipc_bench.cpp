// Round trip and throughput of the daemon's socket against a bare Unix-socket echo measured in the same
// run, and the time from starting a daemon to its first answered hello. This program is its own daemon
// executable (run with `daemon`). Settings: ZN_BENCH_WORKERS, the daemon's worker threads (default one
// per processor, as the program runs it); ZN_BENCH_LOG, keep the daemon's standard error.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "daemon/daemon.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A socket with line framing on the reading side. It does not own fd: there is no destructor, and
// whoever opened the socket closes it. Bytes read past the last returned line stay in buf.
struct LineConn {
  int fd;
  std::string buf = {};
  void send(const std::string& s) {
    size_t off = 0;
    // A write may take only part of the data, so off moves on by what was taken. An empty string
    // sends nothing.
    while (off < s.size()) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) throw std::runtime_error("write failed");
      off += n;
    }
  }
  // Lines already in buf are handed out before the socket is read again; with pipelined requests
  // one read can bring many replies.
  std::string line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      ssize_t n = ::read(fd, b, sizeof(b));
      // Zero means the other side closed, and a line without its newline is then not returned.
      if (n <= 0) throw std::runtime_error("connection ended");
      buf.append(b, n);
    }
  }
};

using Stats = zn::bench::Figures;
Stats percentiles(std::vector<double> v) { return zn::bench::figures(std::move(v)); }

// One open connection sending a request and waiting for its answer.
struct RoundTrips {
  LineConn c;
  std::string request;
  // Microseconds of each call to once(), in the order they were made.
  std::vector<double> us;
  // The 200 calls warm up the connection and the server; their times are cleared, so us holds only
  // measured calls afterwards. once() needs c and request, which are set before the body runs.
  RoundTrips(const fs::path& sock, std::string req) : c{zn::bench::connect_unix(sock)}, request(std::move(req)) {
    for (int i = 0; i < 200; ++i) once();
    us.clear();
  }
  ~RoundTrips() { ::close(c.fd); }
  void once() {
    auto t0 = Clock::now();
    c.send(request);
    // The wait is for one full line; its content is not looked at.
    c.line();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
};

// The three kinds take turns in slices, so that a change of load on the machine weighs on all alike.
std::vector<Stats> interleaved_round_trips(std::vector<RoundTrips*> kinds, int n) {
  // With n = 1200 the slices start at 0, 500 and 1000, and std::min cuts the last one to 200 calls
  // for each kind.
  constexpr int slice = 500;
  for (int done = 0; done < n; done += slice)
    for (auto* k : kinds)
      for (int i = done; i < std::min(n, done + slice); ++i) k->once();
  // The results keep the order of `kinds`, and main picks them out by position.
  std::vector<Stats> out;
  for (auto* k : kinds) out.push_back(percentiles(k->us));
  return out;
}

// Requests per second with `conns` connections, each sending `n` requests before reading the replies.
double pipelined(const fs::path& sock, const std::string& request, int conns, int n) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int k = 0; k < conns; ++k)
    ts.emplace_back([&] {
      LineConn c{zn::bench::connect_unix(sock)};
      // Replies are drained while requests are still going out. With a single thread, unread
      // replies could fill the socket buffers, the server would stop reading, and both sides would
      // block. The two threads share c without a lock because send touches only fd, while line
      // alone uses buf.
      std::thread reader([&] {
        for (int i = 0; i < n; ++i) c.line();
      });
      std::string batch;
      for (int i = 0; i < n; ++i) {
        batch += request;
        // Requests are gathered to save system calls. A hello is 49 bytes, so a batch goes out at
        // 669 requests, 32781 bytes.
        if (batch.size() > 32768) {
          c.send(batch);
          batch.clear();
        }
      }
      // Sends what is left below the limit; the reader needs all n replies before the join can
      // return.
      c.send(batch);
      reader.join();
      ::close(c.fd);
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The time includes starting the threads and connecting. For example, 8 connections with 10000
  // requests in 0.5 s give 160000.
  return conns * n / secs;
}

// A bare echo server: one thread per connection, reads and writes back whole lines.
struct Echo {
  fs::path path;
  int lfd;
  std::thread acceptor;
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  explicit Echo(fs::path p) : path(std::move(p)) {
    lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lfd, 64);
    acceptor = std::thread([this] {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is how the destructor ends this thread.
        if (fd < 0) return;
        // Each connection's thread is detached and ends when its client closes; fd is captured by
        // value because every pass of the loop has its own.
        std::thread([fd] {
          char b[65536];
          for (;;) {
            // Bytes go back as they came, with no search for line ends, which keeps this the floor
            // for a socket round trip.
            ssize_t n = ::read(fd, b, sizeof(b));
            if (n <= 0) break;
            ssize_t off = 0;
            while (off < n) {
              ssize_t w = ::write(fd, b + off, n - off);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    // The shutdown above wakes the blocked accept, so this join can return; destroying a thread
    // still joinable would end the program.
    acceptor.join();
  }
};

// Runs this same executable again in its daemon role. The child inherits the environment, so the
// caller must set ZEPHANOR_NETWORK_HOME first, and it must also kill and reap the returned pid.
pid_t start_daemon(const fs::path& self) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    if (!::getenv("ZN_BENCH_LOG")) ::dup2(null, 2);
    ::execl(self.c_str(), self.c_str(), "daemon", nullptr);
    ::_exit(127);
  }
  return pid;
}

// From starting the process to its first answered hello; `fresh` starts from an empty state folder (the
// database and machine key are created), otherwise the folder of an earlier start is reused.
double start_to_first_hello(const fs::path& self, const fs::path& state, bool fresh) {
  if (fresh) fs::remove_all(state);
  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  const std::string hello = R"({"id":1,"op":"hello","nonce":"0123456789abcdef"})" "\n";
  // The clock starts before the fork, so process creation and program loading count too.
  auto t0 = Clock::now();
  pid_t pid = start_daemon(self);
  // Stays at -1 if no hello is answered within ten seconds; such a run would show as the minimum
  // in the printed row.
  double ms = -1;
  for (;;) {
    int fd = zn::bench::connect_unix(state / "network.sock");
    // A negative descriptor means the daemon is not accepting yet. The 200 microsecond pause
    // between tries limits how finely the start is measured.
    if (fd >= 0) {
      LineConn c{fd};
      c.send(hello);
      c.line();
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (Clock::now() - t0 > std::chrono::seconds(10)) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "daemon") {
    std::signal(SIGPIPE, SIG_IGN);
    const char* workers = ::getenv("ZN_BENCH_WORKERS");
    // Unset, "0" or text without a number all give 0, which selects one worker per processor
    // below.
    const unsigned asked = workers ? static_cast<unsigned>(std::atoi(workers)) : 0;
    zn::rt::Runtime rt(asked > 0 ? asked : zn::rt::Runtime::per_processor());
    try {
      rt.block_on(zn::daemon::run(false));
    } catch (...) {
      std::fprintf(stderr, "Error: %s\n", zn::Error::from_current_exception().short_form().c_str());
      ::_exit(1);
    }
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The link gives the full path of the running program, whereas argv[0] may be relative or a bare
  // name.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  char tmpl[] = "/tmp/zn-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_NO_TRAY", "1", 1);
  ::setenv("ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1", 1);
  ::setenv("ZEPHANOR_NETWORK_NO_UPDATE", "1", 1);
  const int n = argc >= 2 ? std::atoi(argv[1]) : 10000;

  std::vector<double> cold, starts;
  // Each cold start gets its own folder, s0 to s8.
  for (int i = 0; i < 9; ++i) cold.push_back(start_to_first_hello(self, root / ("s" + std::to_string(i)), true));
  // These reuse s0, which the first cold start filled, so they must come after the loop above.
  // Both counts are odd, so after sorting size / 2 is the true middle: index 7 of 15 and 4 of 9.
  for (int i = 0; i < 15; ++i) starts.push_back(start_to_first_hello(self, root / "s0", false));
  std::sort(cold.begin(), cold.end());
  std::sort(starts.begin(), starts.end());

  const fs::path state = root / "state";
  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  pid_t pid = start_daemon(self);
  for (;;) {
    int fd = zn::bench::connect_unix(state / "network.sock");
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // No time is taken from this start, so a coarser pause than in start_to_first_hello is enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::string hello = R"({"id":1,"op":"hello","nonce":"0123456789abcdef"})" "\n";
  const std::string held = R"({"id":2,"op":"held"})" "\n";
  Echo echo(root / "echo.sock");

  // Declared after `echo`, so these connections close before the echo server is torn down.
  RoundTrips echo_rt(echo.path, hello), hello_rt(state / "network.sock", hello), held_rt(state / "network.sock", held);
  auto st = interleaved_round_trips({&echo_rt, &hello_rt, &held_rt}, n);
  const Stats e = st[0], h = st[1], d = st[2];
  std::printf("round trip over %d requests (microseconds):\n", n);
  std::printf("  bare echo      p50 %8.1f  p99 %8.1f\n", e.p50, e.p99);
  std::printf("  hello          p50 %8.1f  p99 %8.1f   p50 ratio to echo %.2f\n", h.p50, h.p99, h.p50 / e.p50);
  std::printf("  held           p50 %8.1f  p99 %8.1f   p50 ratio to echo %.2f\n", d.p50, d.p99, d.p50 / e.p50);
  std::printf("pipelined hello (requests/s):\n");
  // Both measurements run while the arguments are evaluated, one after the other, in an order the
  // language leaves open.
  std::printf("  1 connection   %10.0f   (echo %10.0f)\n", pipelined(state / "network.sock", hello, 1, n),
              pipelined(echo.path, hello, 1, n));
  std::printf("  8 connections  %10.0f   (echo %10.0f)\n", pipelined(state / "network.sock", hello, 8, n),
              pipelined(echo.path, hello, 8, n));
  std::printf("daemon start to first answered hello (ms):\n");
  std::printf("  existing state median %6.1f  (min %6.1f, max %6.1f)\n", starts[starts.size() / 2], starts.front(),
              starts.back());
  std::printf("  new state      median %6.1f  (min %6.1f, max %6.1f)\n", cold[cold.size() / 2], cold.front(),
              cold.back());

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The daemon has been killed and reaped by now, so it can no longer write into the folder.
  fs::remove_all(root);
  return 0;
}
