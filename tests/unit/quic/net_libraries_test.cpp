// GnuTLS, ngtcp2 and libresolv load on first use: a short command never maps them, and whichever
// call comes first, from whichever thread, loads them once and reaches the library with its arguments.
// (A sanitizer's runtime links libresolv itself, so only the first two are watched.)
#include <gtest/gtest.h>

#include <arpa/nameser.h>
#include <ngtcp2/ngtcp2.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "quic/net_functions.hpp"

namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

#if defined(__linux__)  // where the build loads them on first use
// Run in a fresh process (the test program's other tests load the libraries).
void first_calls_from_many_threads() {
  if (mapped("/libngtcp2.so") || mapped("/libgnutls.so")) _exit(2);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint8_t data[NGTCP2_MAX_CIDLEN];
      for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(t * 31 + i);
      const size_t len = 1 + static_cast<size_t>(t) % NGTCP2_MAX_CIDLEN;
      ngtcp2_cid cid{};
      go.arrive_and_wait();
      zn::quic::netlib().ngtcp2_cid_init(&cid, data, len);  // the first call of this process, on every thread at once
      wrong[t] = cid.datalen != len || std::memcmp(cid.data, data, len) != 0;
    });
  for (auto& th : threads) th.join();
  for (int w : wrong)
    if (w) _exit(3);
  if (!mapped("/libngtcp2.so") || !mapped("/libgnutls.so")) _exit(4);
  if (std::string(zn::quic::netlib().ngtcp2_strerror(NGTCP2_ERR_INVALID_ARGUMENT)) != "ERR_INVALID_ARGUMENT") _exit(5);
  const unsigned char answer[12] = {0x12, 0x34, 0x81, 0x80};  // a DNS answer's header, no records
  ns_msg msg;
  if (zn::quic::netlib().ns_initparse(answer, sizeof answer, &msg) != 0 || ns_msg_id(msg) != 0x1234) _exit(7);
  zn::quic::load_net_libraries();  // already loaded: returns, throws nothing
  void* p = zn::quic::tls_malloc(64);
  if (!p) _exit(6);
  zn::quic::tls_free(p);
  _exit(0);
}

TEST(NetLibraries, FirstCallsFromManyThreadsLoadOnceAndKeepTheirArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_many_threads(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(NetLibraries, LoadingIsIdempotent) {
  zn::quic::load_net_libraries();
  zn::quic::load_net_libraries();
  EXPECT_TRUE(mapped("/libgnutls.so"));
}

}  // namespace
