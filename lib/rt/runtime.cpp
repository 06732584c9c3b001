#include "rt/runtime.hpp"

#include <atomic>

namespace zn::rt {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(), guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  current_runtime.store(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::stop_workers() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  stop_workers();
  blocking_.join();
}

void Runtime::shutdown_for_exit() {
  if (stopped_) return;
  stop_workers();
}

Runtime& Runtime::current() { return *current_runtime.load(); }

}  // namespace zn::rt
