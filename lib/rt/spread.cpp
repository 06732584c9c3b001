#include "rt/spread.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <memory>

namespace zn::rt {

namespace {

struct Batch {
  explicit Batch(std::size_t count, const std::function<void(std::size_t)>& f) : n(count), fn(&f) {}
  const std::size_t n;
  // Only called for an index below n, so never after the caller has returned.
  const std::function<void(std::size_t)>* const fn;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

// noexcept: a throw ends the process rather than leave helpers calling a function that is gone.
void take_work(Batch& b) noexcept {
  for (;;) {
    const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.n) return;
    (*b.fn)(i);
    if (b.done.fetch_add(1, std::memory_order_acq_rel) + 1 == b.n) b.done.notify_all();
  }
}

}  // namespace

void spread(const asio::any_io_executor& ex, std::size_t n, unsigned helpers,
            const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto batch = std::make_shared<Batch>(n, fn);
  for (unsigned h = 0; h < helpers && h + 1 < n; ++h) asio::post(ex, [batch] { take_work(*batch); });
  take_work(*batch);
  for (std::size_t d = batch->done.load(std::memory_order_acquire); d != n;
       d = batch->done.load(std::memory_order_acquire))
    batch->done.wait(d, std::memory_order_acquire);
}

}  // namespace zn::rt
