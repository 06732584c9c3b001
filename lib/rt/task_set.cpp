/*
 * Runs each task on a strand and lets its owner cancel it later through a State shared by the
 * handle and the task's closures. Spawning and aborting both post to that strand, so the
 * cancellation signal is touched there alone. When the task ends, its completion handler sets
 * `done`, which finished() and reap() read from other threads.
 */
#include "rt/task_set.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>

#include "rt/spawn.hpp"

namespace zn::rt {

struct AbortHandle::State {
  explicit State(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used only on `strand`
  bool aborted = false;              // used only on `strand`
  std::atomic<bool> done{false};
};

struct TaskSet::Entry {
  AbortHandle handle;
};

AbortHandle AbortHandle::spawn(const asio::any_io_executor& ex, const char* name, asio::awaitable<void> task) {
  return spawn_on_strand(asio::make_strand(ex), name, std::move(task));
}

AbortHandle AbortHandle::spawn_on_strand(const asio::any_io_executor& strand, const char* name,
                                         asio::awaitable<void> task) {
  AbortHandle h;
  h.s_ = std::make_shared<State>(strand);
  // The closures hold their own share, so the signal outlives the handle while the task runs.
  auto s = h.s_;
  // Spawned from the strand so that the slot is installed there before any abort can run.
  asio::post(s->strand, [s, name, task = std::move(task)]() mutable {
    asio::co_spawn(s->strand, std::move(task),
                   asio::bind_cancellation_slot(s->signal.slot(), [s, name](std::exception_ptr e) {
                     // What an abort makes a task throw is how it stops, not a failure.
                     if (e && !s->aborted) log_task_error(name, e);
                     s->done = true;
                   }));
  });
  return h;
}

AbortHandle& AbortHandle::operator=(AbortHandle&& o) noexcept {
  if (this != &o) {
    // The task held until now is aborted before the new one is taken over.
    abort();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AbortHandle::abort() {
  if (!s_) return;
  // Emptying the handle first makes a second abort do nothing and finished() true at once, even
  // while the task is still unwinding.
  auto s = std::move(s_);
  if (s->done) return;
  asio::post(s->strand, [s] {
    // Checked again because the task may have ended between the post and this handler.
    if (s->done) return;
    s->aborted = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool AbortHandle::finished() const { return !s_ || s_->done; }

TaskSet::TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(const char* name, asio::awaitable<void> task) {
  auto e = std::make_shared<Entry>();
  e->handle = AbortHandle::spawn(ex_, name, std::move(task));
  entries_.push_back(std::move(e));
}

void TaskSet::reap() {
  std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return e->handle.finished(); });
}

void TaskSet::abort_all() {
  for (auto& e : entries_) e->handle.abort();
  entries_.clear();
}

}  // namespace zn::rt
