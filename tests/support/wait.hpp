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
  auto pause = 1ms;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zn::test
