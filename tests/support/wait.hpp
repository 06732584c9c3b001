#pragma once
// Waiting for an event that a test can only see by asking (a row written, a file there, a counter moved):
// `eventually(pred)` asks until `pred` holds. Its limit only stops a broken test from hanging, far above
// what a starved machine needs (ctest's own time-out usually ends such a test first); no test judges speed
// by it (benchmarks do, under bench/).

#include <algorithm>
#include <chrono>
#include <thread>

namespace zn::test {

inline constexpr std::chrono::seconds kHangGuard{600};

template <typename Pred>
bool eventually(Pred&& pred) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  std::chrono::steady_clock::duration pause = 1ms;
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    // A question that costs much (most run the program and read its answer, ~0.1 s of a processor
    // under the sanitizers) is asked at most a third of the time: back to back, each waiting test
    // took a processor from the daemons it waits on, and the whole suite from the others.
    pause = std::max<std::chrono::steady_clock::duration>(std::min<std::chrono::steady_clock::duration>(pause * 2, 20ms),
                                                          2 * (now - asked));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace zn::test
