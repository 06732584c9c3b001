// Checking a relay before a team moves to it: where nothing listens, the check ends at the first
// refused connection, with the error that says so.

#include "net/relay_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "quic/types.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "tcp_listener.hpp"
#include "temp_dir.hpp"

namespace zn::net {
namespace {

TEST(RelayCheck, AnAddressWhereNothingListensIsRefusedAtOnce) {
  zn::test::TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", home.path.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_NO_MDNS", "1", 1);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  rt::Runtime runtime(2, 1);
  const std::string port = std::to_string(zn::test::free_loopback_port());
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string relay = "http://" + host + ":" + port;
    SCOPED_TRACE(relay);
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               check_relay(quic::SecretKey::generate(), relay), asio::use_future);
    try {
      done.get();
      ADD_FAILURE() << "the check passed";
    } catch (const Error& e) {
      // The error is the one of any relay not reached, with its hint, coded for the refusal the check
      // stopped at.
      EXPECT_EQ(e.code(), quic::kConnectionRefused) << e.short_form();
      EXPECT_EQ(e.short_form(), "couldn't reach relay " + relay + " from this machine (" + relay +
                                    "/: couldn't connect to " + host + ":" + port +
                                    ": Connection refused; if this computer reaches the internet only through a "
                                    "proxy, set HTTPS_PROXY): is it running, and is the address right?");
    }
  }
}

}  // namespace
}  // namespace zn::net
