#pragma once
// Spreading a batch of independent, short computations over the calling thread and idle workers.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>

namespace zn::rt {

// Runs fn(0) .. fn(n - 1), each exactly once, on the calling thread and on up to `helpers` tasks
// posted to `ex`; each takes the next index nobody has taken. Returns once all n have run, having seen
// everything they wrote. The caller never waits for a helper to start: a helper that starts after
// every index is taken does nothing (and calls nothing), so at most the indices helpers already hold
// are waited for. fn must not throw (a throw ends the process).
void spread(const asio::any_io_executor& ex, std::size_t n, unsigned helpers,
            const std::function<void(std::size_t)>& fn);

}  // namespace zn::rt
