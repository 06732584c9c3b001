#pragma once
// A set of tasks that can be aborted together (a connection's long waits). Each task runs on a strand
// of its own so that an abort is delivered on the task's own executor; the abort cancels the operation
// the task is waiting on, and the task unwinds through its destructors. A task that ends on an error it
// was not aborted into is logged with its name (a string literal, which must outlive the task).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace zn::rt {

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(const char* name, asio::awaitable<void> task);
  // Forgets tasks that have finished.
  void reap();
  // Aborts every task still running.
  void abort_all();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry;
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Spawns a detached task that is aborted when the returned handle is aborted or destroyed.
class AbortHandle {
 public:
  AbortHandle() = default;
  AbortHandle(AbortHandle&&) noexcept = default;
  AbortHandle& operator=(AbortHandle&& o) noexcept;
  ~AbortHandle() { abort(); }
  void abort();
  // Lets the task run on, no longer tied to this handle.
  void release() { s_.reset(); }
  bool finished() const;
  static AbortHandle spawn(const asio::any_io_executor& ex, const char* name, asio::awaitable<void> task);
  // The same on `strand`, which must already serialise its handlers (a strand): no extra hop.
  static AbortHandle spawn_on_strand(const asio::any_io_executor& strand, const char* name,
                                     asio::awaitable<void> task);

 private:
  friend class TaskSet;
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zn::rt
