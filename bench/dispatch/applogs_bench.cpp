// app.logs on a 1 GiB file (sparse, text lines at its end) beside a 256 KiB file: the action reads only
// the last 256 KiB, so both should take about as long. Prints p50 and p99 of 100 runs each and the
// ratio; the target is within 1.5x.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "dispatch/agent/inspect.hpp"

namespace fs = std::filesystem;
using namespace zn::dispatch::agent;
namespace wire = zn::dispatch::wire;

namespace {

std::string lines_of(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "2024-05-01 12:00:00 pos: sale " + std::to_string(i) + " done\n";
  out.resize(bytes);
  out.back() = '\n';
  return out;
}

void write_at(const fs::path& p, off_t offset, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::pwrite(fd, text.data(), text.size(), offset) != static_cast<ssize_t>(text.size())) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
}

zn::bench::Figures time_runs(const fs::path& log, const fs::path& agent) {
  std::vector<double> us;
  for (int i = 0; i < 100; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_action(wire::AppLogs{"pos", 200}, target::AppLog{log.string(), agent}, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (!std::holds_alternative<ActionResult>(r)) {
      std::fprintf(stderr, "app.logs failed: %s\n", std::get<zn::Error>(r).short_form().c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return zn::bench::figures(us);
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("zn-bench-applogs-" + std::to_string(::getpid()));
  fs::create_directories(dir / "agent");
  const std::string tail = lines_of(1 << 20);
  write_at(dir / "big.log", (1LL << 30) - static_cast<off_t>(tail.size()), tail);  // a 1 GiB sparse file
  write_at(dir / "small.log", 0, lines_of(256 << 10));
  auto small = time_runs(dir / "small.log", dir / "agent");
  auto big = time_runs(dir / "big.log", dir / "agent");
  std::printf("app.logs 256 KiB file: p50 %.0f us, p99 %.0f us\n", small.p50, small.p99);
  std::printf("app.logs 1 GiB file:   p50 %.0f us, p99 %.0f us\n", big.p50, big.p99);
  std::printf("ratio of p50 (1 GiB / 256 KiB): %.2f (target within 1.5)\n", big.p50 / small.p50);
  fs::remove_all(dir);
  return 0;
}
