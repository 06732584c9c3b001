/*
 * Starts detached coroutines whose completion handler runs in place, and makes strands that sit
 * directly on the underlying executor instead of on another strand. An exception that escapes a
 * task reaches the handler as an exception_ptr and becomes one log line.
 */
#include "rt/spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <string>
#include <typeinfo>

#include "rt/error.hpp"
#include "rt/log.hpp"

namespace zn::rt {

void spawn_detached(const asio::any_io_executor& ex, const char* name, asio::awaitable<void> task) {
  InlineExecutor done(asio::query(ex, asio::execution::context));
  // The handler captures only the pointer `name`, not its characters.
  asio::co_spawn(ex, std::move(task), asio::bind_executor(done, [name](std::exception_ptr e) {
                   if (e) log_task_error(name, e);
                 }));
}

void log_task_error(const char* name, std::exception_ptr e) {
  log_line(std::string("task ") + name + " ended on an error: " + error_text(e));
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using LoopStrand = asio::strand<asio::io_context::executor_type>;
  // (asio's target() casts unchecked: compare the type first.)
  if (ex.target_type() == typeid(AnyStrand)) return asio::make_strand(ex.target<AnyStrand>()->get_inner_executor());
  // A strand made straight from an io_context has a concrete inner executor, so it is wrapped to
  // match the other branches.
  if (ex.target_type() == typeid(LoopStrand))
    return asio::make_strand(asio::any_io_executor(ex.target<LoopStrand>()->get_inner_executor()));
  return asio::make_strand(ex);
}

}  // namespace zn::rt
