/*
 * Runs coroutine handlers on a fixed set of workers and blocking work on a pool that grows on
 * demand. Both go through run_handlers, which in a debug build aborts when a handler returns with
 * a lock still counted on its thread. Work guards keep idle loops running until they are stopped;
 * a full shutdown joins the workers first, then stops and joins the pool.
 */
#include "rt/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "os/os.hpp"

namespace zn::rt {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};
thread_local int held_locks = 0;
}  // namespace

void count_held_lock(int delta) noexcept { held_locks += delta; }
int held_locks_here() noexcept { return held_locks; }

void run_handlers(asio::io_context& io) {
#ifdef NDEBUG
  io.run();
#else
  while (io.run_one() > 0) {
    if (held_locks == 0) continue;
    std::fprintf(stderr, "a coroutine suspended holding the state mutex\n");
    std::abort();
  }
#endif
}

namespace detail {

BlockingPool::BlockingPool(unsigned limit) : guard_(asio::make_work_guard(io_)), limit_(std::max(1u, limit)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::work_arrived() {
  MutexLock lock(m_);
  ++busy_;
  // busy_ already includes the new work: with 2 threads, a count of 2 needs no more, while 3
  // starts a third if limit_ allows.
  if (stopped_ || busy_ <= threads_.size() || threads_.size() >= limit_) return;
  try {
    threads_.emplace_back([this] { run_handlers(io_); });
  } catch (...) {
    // With a thread running the work still gets done, later; with none it never would.
    if (threads_.empty()) {
      // BlockingExecutor::execute does not undo the count when this call throws.
      --busy_;
      throw;
    }
  }
}

void BlockingPool::work_done() {
  MutexLock lock(m_);
  --busy_;
}

void BlockingPool::stop() {
  {
    MutexLock lock(m_);
    stopped_ = true;
  }
  guard_.reset();
  io_.stop();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(m_);
    // The threads are joined without m_ held, because a thread finishing its work needs it in
    // work_done().
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t BlockingPool::threads() const {
  MutexLock lock(m_);
  return threads_.size();
}

std::size_t BlockingPool::busy() const {
  MutexLock lock(m_);
  return busy_;
}

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(), guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { run_handlers(io_); });
  current_runtime.store(this);
}

// The processors this process may run on (a cpuset or `taskset` allows fewer than the machine has):
// more workers than those only wake one another.
unsigned Runtime::per_processor() {
  return os::usable_processors();
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // Clears the pointer only while it still names this runtime; one built later stays current.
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
  // stopped_ stays false, so a destructor that does run still joins the blocking pool.
  stop_workers();
}

Runtime& Runtime::current() { return *current_runtime.load(); }

}  // namespace zn::rt
