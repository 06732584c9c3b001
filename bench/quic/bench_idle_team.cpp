// What an idle team costs: N endpoints on loopback (20 by default), each a process of its own, every
// pair connected through one relay and moved to a direct path, then left alone (5 minutes by
// default). Each endpoint measures its own process: CPU time, voluntary context switches (its
// wake-ups), the UDP datagrams it sent (counted at `sendmsg`, below), its probes, and the falls of
// its connections to the relay. Prints CPU seconds a minute per endpoint (median and max),
// datagrams a minute per path, wake-ups a minute per endpoint and the fallbacks.
// `bench_idle_team [endpoints] [seconds]`; the program runs itself as each endpoint
// (`bench_idle_team --endpoint URL INDEX`, told its peers on standard input).

#include <dlfcn.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/router.hpp"
#include "quic/server/relay_server.hpp"
#include "quic/strand.hpp"
#include "mesh.hpp"
#include "rt/error.hpp"

extern char** environ;

using namespace zn::quic;
using Clock = std::chrono::steady_clock;
using zn::quic::bench::Counts;
using zn::quic::bench::Team;
using zn::quic::bench::follow;

namespace {

std::atomic<uint64_t> g_datagrams{0};  // UDP datagrams this process sent

}  // namespace

// Every datagram the endpoint's sockets send goes through here (asio's send_to is a sendto, or a
// sendmsg with a destination for several buffers; the relay link's TCP writes name none): counted,
// then the C library's.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  using Fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
  if (to) g_datagrams.fetch_add(1, std::memory_order_relaxed);
  return real(fd, buf, len, flags, to, tolen);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, const struct msghdr*, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
  if (msg && msg->msg_name) g_datagrams.fetch_add(1, std::memory_order_relaxed);
  return real(fd, msg, flags);
}

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long wakeups() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

std::string line_in() {
  std::string s;
  if (!std::getline(std::cin, s)) std::exit(0);  // the bench ended
  return s;
}

// One endpoint: says its id, dials the peers after it in the list it is given, reports when its ends
// are direct, then measures itself between "idle" and "report".
int endpoint_main(const std::string& relay, int index) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };
  int rc = 0;
  try {
    auto url = *RelayUrl::parse(relay);
    auto counts = std::make_shared<Counts>();
    auto member = zn::quic::bench::start_member(io, url, counts);
    auto impl = member.impl;
    auto& ep = member.ep;
    auto& router = member.router;
    std::printf("id %s\n", ep.id().hex().c_str());
    std::fflush(stdout);

    std::istringstream peers(line_in());
    std::vector<EndpointId> ids;
    for (std::string hex; peers >> hex;)
      if (auto id = EndpointId::from_hex(hex)) ids.push_back(*id);
    std::vector<Connection> conns;
    for (size_t j = size_t(index) + 1; j < ids.size(); ++j) {
      auto c = run(ep.connect(EndpointAddr{ids[j], {url}, {}}, "bench/team"));
      c.allow_direct();
      asio::co_spawn(io, follow(c, counts), asio::detached);
      conns.push_back(c);
    }
    const int ends = int(ids.size()) - 1;
    const auto t0 = Clock::now();
    while (counts->moved < ends && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("settled %d\n", counts->moved.load());
    std::fflush(stdout);

    auto probes = [&] {
      return run(detail::on_strand<uint64_t>(impl->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
        co_return i->probes_sent();
      }(impl)));
    };
    line_in();  // "idle"
    counts->idle = true;
    const double cpu0 = cpu_seconds();
    const long wake0 = wakeups();
    const uint64_t sent0 = g_datagrams.load(), probes0 = probes();
    const int falls0 = counts->fallbacks.load(), ended0 = counts->ended.load();
    line_in();  // "report"
    std::printf("report %.4f %llu %llu %d %ld %d %d\n", cpu_seconds() - cpu0,
                (unsigned long long)(g_datagrams.load() - sent0), (unsigned long long)(probes() - probes0),
                counts->fallbacks.load() - falls0, wakeups() - wake0, counts->direct.load(), counts->ended.load() - ended0);
    std::fflush(stdout);
    line_in();  // "close"
    counts->closing = true;
    for (auto& c : conns) c.close(0, "bye");
    run(router.shutdown());
    run(ep.close());
  } catch (const std::exception&) {
    std::fprintf(stderr, "endpoint %d failed: %s\n", index, zn::Error::from_current_exception().short_form().c_str());
    rc = 1;
  }
  work.reset();
  io.stop();
  runner.join();
  return rc;
}

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output
  std::string read() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out)) throw std::runtime_error("an endpoint ended early");
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void say(const std::string& s) {
    std::fprintf(in, "%s\n", s.c_str());
    std::fflush(in);
  }
};

Child spawn(const std::string& url, int index) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_addclose(&fa, to[1]);
  posix_spawn_file_actions_addclose(&fa, from[0]);
  std::string idx = std::to_string(index);
  char* argv[] = {const_cast<char*>("bench_idle_team"), const_cast<char*>("--endpoint"), const_cast<char*>(url.c_str()),
                  idx.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  close(to[0]);
  close(from[1]);
  c.in = fdopen(to[1], "w");
  c.out = fdopen(from[0], "r");
  return c;
}

// Waits for every endpoint to end; one still waiting for a word reads the end of its input and leaves.
void reap(std::vector<Child>& children) {
  for (auto& c : children) {
    if (c.in) std::fclose(c.in);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (c.out) std::fclose(c.out);
  }
  children.clear();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--endpoint") == 0) return endpoint_main(argv[2], std::atoi(argv[3]));
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (n < 2 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_idle_team [endpoints >= 2] [seconds >= 1]\n");
    return 2;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int rc = 0;
  std::vector<Child> children;
  try {
    RelayServer relay(io.get_executor(), {});
    relay.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.local_endpoint().port());
    std::string ids = "";
    for (int i = 0; i < n; ++i) {
      children.push_back(spawn(url, i));
      auto line = children.back().read();
      ids += " " + line.substr(3);
    }
    const auto t0 = Clock::now();
    for (auto& c : children) c.say(ids);
    int moved = 0;
    for (auto& c : children) moved += std::atoi(c.read().substr(8).c_str());
    std::printf("%d endpoints, %d connections: %d of %d ends went direct in %.1f s\n", n, n * (n - 1) / 2, moved,
                n * (n - 1), std::chrono::duration<double>(Clock::now() - t0).count());
    // What the punches leave behind (answers under way, a check's last round) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (auto& c : children) c.say("idle");
    const double relay0 = cpu_seconds();
    const auto idle0 = Clock::now();
    for (int s = 60; s < seconds; s += 60) {
      std::this_thread::sleep_until(idle0 + std::chrono::seconds(s));
      std::printf("  %d s idle\n", s);
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(idle0 + std::chrono::seconds(seconds));
    const double minutes = std::chrono::duration<double>(Clock::now() - idle0).count() / 60;
    const double relay_cpu = cpu_seconds() - relay0;
    std::vector<double> cpu, wakes;
    uint64_t datagrams = 0, probes = 0;
    int fallbacks = 0, direct = 0, ended = 0;
    for (auto& c : children) {
      c.say("report");
      std::istringstream r(c.read().substr(7));
      double s;
      unsigned long long d, p;
      int f, dir, e;
      long w;
      r >> s >> d >> p >> f >> w >> dir >> e;
      ended += e;
      cpu.push_back(s / minutes);
      wakes.push_back(double(w) / minutes);
      datagrams += d;
      probes += p;
      fallbacks += f;
      direct += dir;
    }
    const double pairs = n * (n - 1) / 2.0;
    std::printf("idle %.1f min, %d endpoints: CPU a minute per endpoint median %.3f s, max %.3f s "
                "(goal: median <= 0.3, max <= 0.5); the relay's process %.3f s a minute\n",
                minutes, n, median(cpu), *std::max_element(cpu.begin(), cpu.end()), relay_cpu / minutes);
    std::printf("  UDP datagrams a minute per path (a pair, both ends): %.1f, of them probes %.1f (their answers as "
                "many); wake-ups a minute per endpoint, median %.0f\n",
                datagrams / pairs / minutes, probes / pairs / minutes, median(wakes));
    std::printf("  fallbacks to the relay while idle: %d (goal 0); %d of %d ends direct at the end; %d ends of connections ended while idle\n", fallbacks,
                direct, n * (n - 1), ended);
    for (auto& c : children) c.say("close");
    reap(children);
    asio::co_spawn(io, relay.stop(), asio::use_future).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    rc = 1;
  }
  reap(children);
  work.reset();
  io.stop();
  runner.join();
  return rc;
}
