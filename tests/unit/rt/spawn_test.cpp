#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "rt/spawn.hpp"

namespace {

asio::awaitable<void> count(int& ran) {
  ++ran;
  co_return;
}

asio::awaitable<void> count_after_a_hop(int& ran) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++ran;
}

asio::awaitable<void> fail() {
  throw std::runtime_error("dropped");
  co_return;
}

// Handlers run is what a task costs the workers: every extra one may wake another thread.
TEST(SpawnDetached, ATaskThatEndsAtOnceNeedsNoHandlerAfterIt) {
  struct Case {
    const char* what;
    bool on_strand;
  };
  for (const Case c : {Case{"plain", false}, Case{"strand", true}}) {
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    if (c.on_strand) ex = asio::make_strand(io);
    int ran = 0;
    zn::rt::spawn_detached(ex, count(ran));
    EXPECT_EQ(io.run(), 1u) << c.what;  // the start only
    EXPECT_EQ(ran, 1) << c.what;

    // asio's own detached completion is one more handler
    io.restart();
    asio::co_spawn(ex, count(ran), asio::detached);
    EXPECT_EQ(io.run(), 2u) << c.what;
  }
}

TEST(SpawnDetached, ATaskThatWaitsEndsAndOneThatThrowsIsDropped) {
  asio::io_context io;
  int ran = 0;
  zn::rt::spawn_detached(io.get_executor(), count_after_a_hop(ran));
  zn::rt::spawn_detached(io.get_executor(), fail());
  io.run();
  EXPECT_EQ(ran, 1);
}

}  // namespace
