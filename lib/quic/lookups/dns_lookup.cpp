#include "quic/lookups/dns_lookup.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <mutex>

#include "crypto/encoding.hpp"
#include "quic/net_functions.hpp"
#include "os/os.hpp"
#include "rt/error.hpp"
#include "rt/hanging.hpp"
#include "rt/thread_safety.hpp"

namespace zn::quic {

namespace {

std::optional<asio::ip::udp::endpoint> parse_socket(std::string_view t) {
  std::string host;
  std::string_view port;
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
    host = std::string(t.substr(1, close - 1));
    port = t.substr(close + 2);
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(t.substr(0, colon));
    port = t.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p == 0 || p > 65535) return std::nullopt;
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(p));
}

// What a query's thread hands its lookup: the strings, and a pipe whose write end the thread pokes once
// they are in. The thread holds a share of this and nothing else, so it reaches nothing of the lookup's
// executor, which may end first (a runtime ended while a query hung).
// A resolver that sits on its queries holds at most these threads.
constinit rt::HangingKind dns_lookups{"DNS address lookups", 32};

struct QueryAnswer {
  QueryAnswer() {
    if (os::open_pipe(wake) != 0) throw Error("no pipe for a name lookup's answer", errno_text(errno));
  }
  ~QueryAnswer() {
    ::close(wake[0]);
    ::close(wake[1]);
  }
  QueryAnswer(const QueryAnswer&) = delete;
  QueryAnswer& operator=(const QueryAnswer&) = delete;
  rt::Mutex mu;
  std::vector<std::string> txt GUARDED_BY(mu);
  int wake[2] = {-1, -1};
};

class DnsLookup : public AddressLookup {
 public:
  DnsLookup(std::string origin, TxtQuery query) : origin_(std::move(origin)), query_(std::move(query)) {}
  void start(LookupHost&) override {}
  void publish(const AddrRecord&) override {}
  asio::awaitable<Resolved> resolve(EndpointId id, Deadline deadline) override {
    using namespace asio::experimental::awaitable_operators;
    auto answer = std::make_shared<QueryAnswer>();
    // The read end the lookup waits on is its own copy: the thread's write end stays open with `answer`,
    // and the read end it writes towards with it, so a late answer never meets a closed pipe.
    auto ex = co_await asio::this_coro::executor;
    const int read_end = ::fcntl(answer->wake[0], F_DUPFD_CLOEXEC, 0);
    if (read_end < 0) throw Error("no pipe for a name lookup's answer", errno_text(errno));
    asio::posix::stream_descriptor woken(ex, read_end);
    const bool started = rt::spawn_hanging(dns_lookups, "a DNS address lookup", [answer, query = query_, name = dns_record_name(id, origin_)] {
      // A query that fails finds no record, as one that times out (the caller tries other ways); its
      // error is logged once the lookup has its answer.
      std::vector<std::string> txt;
      std::exception_ptr failed;
      try {
        txt = query(name);
      } catch (...) {
        failed = std::current_exception();
      }
      {
        rt::MutexLock lock(answer->mu);
        answer->txt = std::move(txt);
      }
      const char poke = 1;
      [[maybe_unused]] auto n = ::write(answer->wake[1], &poke, 1);
      if (failed) std::rethrow_exception(failed);
    });
    if (!started) co_return Resolved{};
    asio::steady_timer limit(ex, deadline);
    const auto first = co_await (woken.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                                 limit.async_wait(asio::use_awaitable));
    if (first.index() != 0) co_return Resolved{};
    rt::MutexLock lock(answer->mu);
    co_return Resolved{addr_record_from_txt(answer->txt)};
  }
  void stop() override {}

 private:
  std::string origin_;
  TxtQuery query_;
};

}  // namespace

std::optional<AddrRecord> addr_record_from_txt(const std::vector<std::string>& txt) {
  AddrRecord r;
  for (const auto& s : txt) {
    std::string_view t = s;
    if (t.substr(0, 6) == "relay=") {
      if (auto u = RelayUrl::parse(t.substr(6)))
        if (std::find(r.relays.begin(), r.relays.end(), *u) == r.relays.end()) r.relays.push_back(*u);
    } else if (t.substr(0, 5) == "addr=") {
      if (auto e = parse_socket(t.substr(5)))
        if (std::find(r.direct.begin(), r.direct.end(), *e) == r.direct.end()) r.direct.push_back(*e);
    }
  }
  if (r.relays.empty() && r.direct.empty()) return std::nullopt;
  sort_direct(r.direct);
  return r;
}

std::string dns_record_name(const EndpointId& id, const std::string& origin) {
  std::string label = crypto::base32(id.bytes);
  for (char& c : label)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "_zephanor." + label + "." + origin;
}

std::vector<std::string> system_txt_query(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  std::vector<unsigned char> answer(4096);
  int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  std::vector<std::string> out;
  if (len > 0) {
    ns_msg msg;
    if (netlib().ns_initparse(answer.data(), len, &msg) == 0) {
      const int count = ns_msg_count(msg, ns_s_an);
      for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (netlib().ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        while (p < end) {
          const std::size_t n = *p++;
          if (static_cast<std::size_t>(end - p) < n) break;
          out.emplace_back(reinterpret_cast<const char*>(p), n);
          p += n;
        }
      }
    }
  }
  res_nclose(&state);
  return out;
}

std::shared_ptr<AddressLookup> dns_lookup(std::string origin, TxtQuery query) {
  return std::make_shared<DnsLookup>(std::move(origin), std::move(query));
}

}  // namespace zn::quic
