/*
 * Builds a bound QUIC endpoint in stages: make_endpoint settles the relays and the proxy, then
 * bind_endpoint resolves the proxy's host name, sets up a builder and binds it, going over to a
 * random port when the fixed one fails. The relay list fetch and the name lookup are waited for in
 * the same way: a shared record with a mutex, a flag and a bell is raced against a timer, so slow
 * work can still finish after the waiting coroutine has moved on. Test settings are read from the
 * environment once per process.
 */
#include "net/endpoint.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <netdb.h>

#include <asio/post.hpp>
#include <charconv>
#include <mutex>

#include "net/log.hpp"
#include "relays/relay_list.hpp"
#include "util/log.hpp"
#include <asio/co_spawn.hpp>
#include "quic/lookups/dns_lookup.hpp"
#include "quic/lookups/mdns.hpp"
#include "quic/mapping/port_map.hpp"
#include "services/services.hpp"
#include "rt/bell.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/thread_safety.hpp"

namespace zn::net {

namespace {

using namespace asio::experimental::awaitable_operators;

// The constant is dereferenced unchecked, so kDefaultRelay must always parse; only the
// configurable value may fail to.
quic::RelayUrl builtin_default_relay() {
  if (auto u = quic::RelayUrl::parse(services::default_relay())) return *u;
  return *quic::RelayUrl::parse(services::kDefaultRelay);
}

// The proxy with its host replaced; user, port, path and the rest as they were.
ProxyUrl with_host(ProxyUrl url, const std::string& host) {
  const std::string& t = url.url;
  // The text must contain "://". With the authority u:p@box:3128 and the host h2, the result holds
  // u:p@h2:3128. The port is written from url.port, so it appears even when the text had none.
  const auto start = t.find("://") + 3;
  const auto end = t.find_first_of("/?#", start);
  std::string authority = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string userinfo;
  // The last '@' ends the user part, so a password that itself contains '@' is kept whole.
  if (auto at = authority.rfind('@'); at != std::string::npos) userinfo = authority.substr(0, at + 1);
  std::string rest = end == std::string::npos ? "" : t.substr(end);
  url.url = t.substr(0, start) + userinfo + host + ":" + std::to_string(url.port) + rest;
  url.host = host;
  return url;
}

// Tries it out by opening an IPv6 UDP socket and binding it to port 0, which lets the system pick
// a free port. The calls are synchronous, so the local io_context never has to run, and the socket
// closes on return.
bool ipv6_works() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  return !ec;
}

// Prefers the port of an IPv4 socket, since the IPv6 one may differ; without IPv4 it is the first
// socket's port, and 0 when nothing is bound.
std::uint16_t bound_port(const quic::Endpoint& ep) {
  auto socks = ep.bound_sockets();
  for (const auto& s : socks)
    if (s.address().is_v4()) return s.port();
  return socks.empty() ? 0 : socks.front().port();
}

}  // namespace

bool mdns_enabled(bool lan) { return lan && !util::env_var("NO_MDNS").has_value(); }

bool port_mapping_enabled() { return !util::env_var("NO_PORT_MAPPING").has_value(); }

std::optional<std::chrono::seconds> parse_test_limits(std::string_view text) {
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be digits: "5s" stops early and is refused. A number too large for 64 bits
  // passes this check, because it is capped below.
  if (text.empty() || end != text.data() + text.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
    return std::nullopt;
  // Must come before the zero test: on overflow from_chars leaves `seconds` at 0, which would
  // otherwise read as unset. So "90" gives 90 s, "700" gives 600 s, and "0" gives nothing.
  if (ec == std::errc::result_out_of_range || seconds > static_cast<std::uint64_t>(kMaxTestLimits.count()))
    return kMaxTestLimits;
  if (seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::seconds> test_limits() {
  static const std::optional<std::chrono::seconds> least = parse_test_limits(util::env_var("TEST_LIMITS").value_or(""));
  return least;
}

std::optional<std::chrono::seconds> test_handshake() {
  static const std::optional<std::chrono::seconds> least =
      parse_test_limits(util::env_var("TEST_HANDSHAKE").value_or(""));
  return least;
}

std::optional<std::chrono::seconds> test_step_aside() {
  static const std::optional<std::chrono::seconds> after =
      parse_test_limits(util::env_var("TEST_STEP_ASIDE").value_or(""));
  return after;
}

std::chrono::milliseconds lengthened(std::chrono::milliseconds limit) {
  const auto least = test_limits();
  // With a setting of 30 s, a limit of 10 s becomes 30 s and one of 45 s stays 45 s.
  return least ? std::max<std::chrono::milliseconds>(limit, *least) : limit;
}

std::vector<quic::RelayUrl> default_relays(const std::filesystem::path& state_dir) {
  if (auto cached = relays::load_cached_relay_list(state_dir); cached && !cached->relays.empty()) return cached->relays;
  return {builtin_default_relay()};
}

asio::awaitable<std::vector<quic::RelayUrl>> choose_relays(std::optional<std::string> relay) {
  if (relay) {
    auto url = quic::RelayUrl::parse(*relay);
    if (!url) throw Error(fmt::format("not a relay url: {} (expected e.g. {})", *relay, services::kExampleRelay));
    co_return std::vector<quic::RelayUrl>{*url};
  }
  const auto state = util::state_dir();
  // A cached list skips the fetch even when it is empty; default_relays then falls back to the
  // built-in relay.
  if (relays::load_cached_relay_list(state)) co_return default_relays(state);
  // No list yet: one fetch, waited for at most 3 s; a slower one goes on and serves later starts.
  struct Done {
    util::Mutex mu;
    bool done GUARDED_BY(mu) = false;
    rt::Bell bell;
  };
  // Shared with the completion handler, which may run after this coroutine has returned.
  auto done = std::make_shared<Done>();
  auto ex = co_await asio::this_coro::executor;
  // The handler ignores the exception, so a failed fetch also ends the wait early instead of using
  // up the 3 s.
  asio::co_spawn(ex, relays::log_relay_fetch(state, relays::relay_list_url()), [done](std::exception_ptr) {
    {
      util::MutexLock lock(done->mu);
      done->done = true;
    }
    done->bell.ring();
  });
  asio::steady_timer limit(ex, std::chrono::seconds(3));
  try {
    // The || cancels whichever wait loses. The fetch was spawned separately and is not part of it,
    // so running out of time doesn't cancel it.
    co_await (done->bell.async_wait(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
  } catch (...) {
    // Whichever ended the wait, `finished` below says whether the fetch did.
  }
  bool finished;
  {
    util::MutexLock lock(done->mu);
    finished = done->done;
  }
  if (!finished) util::log_line("relays: the relay list is slow to come: the default relay until the next start");
  // Reads the cache again, to pick up a list the fetch stored in the meantime.
  co_return default_relays(state);
}

quic::EndpointBuilder endpoint_builder(const std::vector<quic::RelayUrl>& relays, bool relay_given,
                                       const quic::SecretKey& key, const std::optional<ProxyUrl>& stack_proxy,
                                       bool mdns) {
  quic::EndpointBuilder b(key);
  // A test's setting lengthens the relay link's login. A dial's handshake and lookup stay: they end a dial
  // to a teammate that is not running, which tests meet as an outcome, and the first round waits for it.
  quic::EndpointLimits limits;
  limits.relay_connect = lengthened(limits.relay_connect);
  if (const auto handshake = test_handshake())
    limits.handshake = std::max<std::chrono::milliseconds>(limits.handshake, *handshake);
  b.limits(limits);
  // Drops duplicates but keeps the first occurrence of each relay, so the caller's order survives.
  std::vector<quic::RelayUrl> unique;
  for (const auto& r : relays)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  b.relays(std::move(unique));
  // An endpoint on a relay of its own is neither published nor looked up through the maker's services:
  // it publishes to that relay and looks others up there (over its one link to it), so a dial to a
  // machine that is not on it hears "unknown" at once instead of waiting out its limit.
  if (!relay_given) {
    if (auto lookup = quic::RelayUrl::parse(services::address_relay())) b.lookup_relay(*lookup);
    b.lookup(quic::dns_lookup(services::dns_origin()));
  } else if (!relays.empty()) {
    // The first relay in the list is the one used for lookups, so the order the caller gives
    // matters here.
    b.lookup_relay(relays.front());
  }
  if (stack_proxy) b.proxy(stack_proxy->url);
  if (mdns) {
    if (relay_given)
      b.lookup(quic::no_relays(quic::mdns_lookup()));
    else
      b.mdns(quic::mdns_lookup);
  }
  if (auto ca = services::relay_ca_file()) b.relay_ca_file(*ca);
  return b;
}

asio::awaitable<ProxyUrl> resolve_proxy_host(ProxyUrl url) {
  // Only a plain http proxy with a host name goes on to the lookup; a bracketed IPv6 host or a
  // literal address needs none.
  if (url.scheme != "http" || url.host.empty() || url.host.front() == '[') co_return url;
  asio::error_code ec;
  asio::ip::make_address(url.host, ec);
  if (!ec) co_return url;
  // The lookup runs on the blocking pool; when the 2 s run out it finishes on its own and its
  // answer is dropped.
  struct Answer {
    util::Mutex mu;
    bool done GUARDED_BY(mu) = false;
    std::optional<std::string> address GUARDED_BY(mu);
    rt::Bell bell;
  };
  // Owned jointly with the pool job, because getaddrinfo can't be interrupted and may return long
  // after the timer has fired.
  auto answer = std::make_shared<Answer>();
  const std::string host = url.host;
  const std::string port = std::to_string(url.port);
  asio::post(rt::Runtime::current().blocking(), [answer, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // The first IPv4 address wins over an earlier IPv6 one; the first address of any family serves
    // only when there is no IPv4.
    std::optional<std::string> first, first_v4;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[64];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (!first) first = buf;
        if (a->ai_family == AF_INET && !first_v4) first_v4 = buf;
      }
      ::freeaddrinfo(res);
    }
    {
      util::MutexLock lock(answer->mu);
      answer->address = first_v4 ? first_v4 : first;
      // Set even when the lookup failed, with `address` left empty, so a failure ends the wait at
      // once.
      answer->done = true;
    }
    answer->bell.ring();
  });
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, std::chrono::seconds(2));
  try {
    co_await (answer->bell.async_wait(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
  } catch (...) {
    // Whichever ended the wait, `done` below says whether the answer came.
  }
  std::optional<std::string> got;
  {
    util::MutexLock lock(answer->mu);
    got = answer->address;
  }
  // Covers both a failed lookup and one that is still running: the proxy keeps its host name.
  if (!got) co_return url;
  std::string addr = *got;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  co_return with_host(std::move(url), addr.find(':') != std::string::npos ? "[" + addr + "]" : addr);
}

asio::awaitable<BoundEndpoint> bind_endpoint(BindRequest r) {
  auto ex = co_await asio::this_coro::executor;
  BoundEndpoint out;
  // The proxy as configured is reported beside the resolved one; only the resolved one goes to the
  // builder.
  out.proxy = r.proxy;
  if (r.proxy) out.stack_proxy = co_await resolve_proxy_host(*r.proxy);
  out.udp.fixed = r.port;
  // A function rather than one builder, so that the retry below starts fresh, without the fixed
  // port's bind addresses.
  auto builder = [&] {
    auto b = endpoint_builder(r.relays, r.relay_given, r.key, out.stack_proxy, r.mdns);
    if (r.port_mapping) b.port_mapping(quic::router_port_mapping());
    return b;
  };
  if (!r.port) {
    out.endpoint = co_await builder().bind(ex);
  } else {
    const std::uint16_t p = *r.port;
    const bool v6 = ipv6_works();
    if (!v6) log(fmt::format("no IPv6 here: UDP port {} on IPv4 only", p));
    auto b = builder();
    b.bind_v4(asio::ip::udp::endpoint(asio::ip::address_v4::any(), p));
    if (v6) b.bind_v6(asio::ip::udp::endpoint(asio::ip::address_v6::any(), p));
    // co_await isn't allowed inside a catch handler, so the failure is carried out of it and the
    // second bind runs afterwards. If that one fails too, its exception reaches the caller.
    std::optional<std::string> failure;
    try {
      out.endpoint = co_await b.bind(ex);
    } catch (...) {
      failure = Error::from_current_exception().short_form();
    }
    if (failure) {
      log(fmt::format("couldn't bind UDP port {} ({}): using a random one", p, *failure));
      out.endpoint = co_await builder().bind(ex);
      out.udp.fell_back = true;
    }
  }
  // Asked of the endpoint itself, since after a random bind the requested port says nothing about
  // the real one.
  out.udp.port = bound_port(out.endpoint);
  co_return out;
}

asio::awaitable<BoundEndpoint> make_endpoint(quic::SecretKey key, std::optional<std::string> relay,
                                             std::optional<std::uint16_t> port, bool mdns,
                                             std::vector<quic::RelayUrl> also, bool port_mapping) {
  auto relays = co_await choose_relays(relay);
  // Skips relays already chosen, including repeats within `also`, and appends the rest so the
  // chosen ones stay in front.
  for (auto& url : also)
    if (std::find(relays.begin(), relays.end(), url) == relays.end()) relays.push_back(std::move(url));
  // Has to be worked out before the next statement moves `relays` away.
  auto proxy = relay_proxy(util::state_dir(), relays);
  co_return co_await bind_endpoint(
      BindRequest{std::move(relays), std::move(proxy), key, port, relay.has_value(), mdns, port_mapping});
}

}  // namespace zn::net
