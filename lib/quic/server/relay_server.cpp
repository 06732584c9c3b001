#include "quic/server/relay_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "quic/relay_proto.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"
#include "rt/thread_safety.hpp"

namespace zn::quic {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(60);
// Descriptors kept free beside the client links (listening socket, TLS files, the runtime's own).
constexpr size_t kSpareDescriptors = 64;
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

bool same_origin(const RelayUrl& a, const RelayUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// Turn-aways that may tell their client why at once (each holds a descriptor for up to the
// handshake limit); past it a refused connection is only closed.
constexpr size_t kMaxTurningAway = 16;
// One log line a second per address about refused connections, one per 10 s per client about
// lookups answered "busy": a flood must not become a flood of log lines.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);
constexpr auto kBusyLogEvery = std::chrono::seconds(10);

// A token bucket: `burst` at most, refilled at `rate` a second. It may be owed tokens (below zero).
struct Bucket {
  bool started = false;  // not used yet: full
  double tokens = 0;
  Clock::time_point at{};
  void refill(double rate, double burst, Clock::time_point now) {
    if (!started) tokens = burst;
    else tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - at).count());
    started = true;
    at = now;
  }
  // Starts empty at `now`: a new connection is owed nothing yet.
  void start_empty(Clock::time_point now) {
    started = true;
    tokens = 0;
    at = now;
  }
  bool full(double rate, double burst, Clock::time_point now) {
    refill(rate, burst, now);
    return tokens >= burst;
  }
};

// Whether to write a line now, and how many went unwritten since the last one.
struct LogThrottle {
  Clock::time_point last{};
  uint64_t unwritten = 0;
  bool due(Clock::time_point now, Clock::duration every) {
    if (last != Clock::time_point{} && now - last < every) {
      ++unwritten;
      return false;
    }
    last = now;
    return true;
  }
  std::string since() {
    std::string text = unwritten ? fmt::format(" ({} more since the last line)", unwritten) : "";
    unwritten = 0;
    return text;
  }
};

std::string short_hex(const EndpointId& id) { return id.hex().substr(0, 10); }

// A client's text in a log line: control characters blanked.
std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// A client's own share of its address's lookup rate saves up at most this many lookups.
constexpr double kShareBurst = 2;

// Each source of address records may fill this part of the store: a sixteenth.
constexpr size_t kRecordShares = 16;
}  // namespace

struct RelayClientSlot {
  RelayClientSlot(const detail::Strand& s, std::shared_ptr<relay::Link> l, size_t limit)
      : link(std::move(l)), wake(s), queue_limit(limit) {}
  EndpointId id;
  uint32_t features = 0;  // what the client announced in its login
  std::shared_ptr<relay::Link> link;
  std::deque<Bytes> queue;
  size_t queued = 0;      // bytes in `queue` and in the write under way
  detail::Wake wake;      // the writer alone
  size_t queue_limit;
  bool ready = false;    // accepted: frames may go straight to the link
  bool writing = false;  // the writer is in the middle of a write
  bool closed = false;
  Clock::time_point last_rx{};
  Clock::time_point last_traffic{};  // last datagram, record or lookup (pings do not count)
  Clock::time_point write_since{};   // start of the write under way
  Bucket lookups;
  // Its share of the address's lookup rate (that rate over the address's logged-in clients): the
  // lookups it gets however many others at its address flood the relay.
  Bucket share;
  LogThrottle busy_log;

  // Hands a frame to this client: straight to an idle link, else through the writer. False when
  // its queue is full (the frame is dropped; QUIC recovers).
  bool deliver(const Bytes& frame, uint64_t& peak) {
    if (closed) return false;
    size_t n = 0;
    if (ready && !writing && queue.empty()) {
      n = link->write_now(frame);
      if (n == frame.size()) return true;
    }
    if (queued + frame.size() - n > queue_limit) return false;
    queue.emplace_back(frame.begin() + static_cast<ptrdiff_t>(n), frame.end());
    queued += frame.size() - n;
    peak = std::max<uint64_t>(peak, queued);
    wake.wake();
    return true;
  }
};

asio::ip::address limit_address(const asio::ip::address& a) {
  if (a.is_v4()) return a;
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::string limit_address_text(const asio::ip::address& a) {
  return a.is_v6() ? a.to_string() + "/64" : a.to_string();
}

namespace {
// Where an address record counts as coming from, given its link's limit address: an IPv4 address's /24,
// an IPv6 address's /64, the blocks one site commonly holds whole.
asio::ip::address record_source(const asio::ip::address& limit) {
  if (!limit.is_v4()) return limit;
  auto bytes = limit.to_v4().to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes);
}

std::string record_source_text(const asio::ip::address& source) {
  return source.to_string() + (source.is_v4() ? "/24" : "/64");
}
}  // namespace

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  State(asio::any_io_executor ex, RelayServerOptions o)
      : strand(asio::make_strand(ex)), acceptor(strand), options(std::move(o)), ssl(asio::ssl::context::tls_server) {}

  struct Record {
    Bytes bytes;
    Clock::time_point expires;
    uint64_t seq = 0;
    asio::ip::address source;  // record_source of the link that published it
  };
  // What one source's records hold of the store.
  struct Share {
    size_t records = 0;
    size_t bytes = 0;
  };

  detail::Strand strand;
  asio::ip::tcp::acceptor acceptor;
  RelayServerOptions options;
  std::vector<RelayUrl> own_urls;
  asio::ssl::context ssl;
  bool tls = false;
  bool stopped = false;
  std::multimap<EndpointId, std::shared_ptr<RelayClientSlot>> clients;
  // Records by id, and the same ids oldest first (their expiry follows the same order).
  std::map<EndpointId, Record> records;
  std::map<uint64_t, EndpointId> record_order;
  size_t record_bytes = 0;
  uint64_t record_seq = 0;
  std::map<asio::ip::address, Share> record_shares;
  LogThrottle record_log;
  std::vector<std::shared_ptr<relay::Link>> links;
  // Per IP address: its clients, its connections that have not logged in yet (oldest first), its
  // lookup bucket and its refusal log. An entry outlives its last connection until the bucket has
  // refilled, so reconnecting buys no fresh burst.
  struct Address {
    size_t logged_in = 0;
    struct Waiting {
      std::shared_ptr<relay::Link> link;
      Clock::time_point since;
    };
    std::deque<Waiting> waiting;
    Bucket lookups;
    LogThrottle refusal_log;
    bool unused() const { return logged_in == 0 && waiting.empty(); }
  };
  std::map<asio::ip::address, Address> per_address;
  size_t sessions = 0;
  size_t turning_away = 0;
  mutable rt::Mutex stats_mu;
  RelayServerStats stats GUARDED_BY(stats_mu);

  asio::awaitable<void> accept_loop();
  // Empty when a connection from `from` gets a place; else why not.
  std::string admit(const asio::ip::address& from);
  std::string too_many_from(const asio::ip::address& from) const;
  // Takes `link` off its address's connections that have not logged in.
  void stop_waiting(const asio::ip::address& from, const std::shared_ptr<relay::Link>& link);
  asio::awaitable<void> turn_away(std::shared_ptr<relay::Link> link, std::string why);
  void forget_idle_addresses();
  bool lookup_allowed(RelayClientSlot& slot, const asio::ip::address& from);
  void log(std::string_view text) const {
    if (options.log) options.log(text);
  }
  asio::awaitable<void> session(std::shared_ptr<relay::Link> link, asio::ip::address from);
  asio::awaitable<void> serve(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot,
                              asio::ip::address from);
  asio::awaitable<void> writer(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> watchdog(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> write_side(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> close_after(std::shared_ptr<relay::Link> link, Clock::duration d);
  relay::Refusal check_login(const relay::Frame& auth, std::span<const uint8_t> nonce, std::span<const uint8_t> binding,
                             relay::Login& login) const;
  bool own_url(std::string_view text) const;
  void store_record(const EndpointId& id, Bytes bytes, const asio::ip::address& from);
  // Empty when a record of `size` bytes from `source` fits in place of `old` (records.end(): none); else why not.
  std::string record_room(const asio::ip::address& source, size_t size, std::map<EndpointId, Record>::iterator old);
  void drop_record(std::map<EndpointId, Record>::iterator it);
  void drop_expired_records();
  bool deliver(RelayClientSlot& slot, const Bytes& frame);
  void count(uint64_t RelayServerStats::*field) {
    rt::MutexLock lock(stats_mu);
    ++(stats.*field);
  }
};

RelayServer::RelayServer(asio::any_io_executor ex, RelayServerOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))) {}

RelayServer::~RelayServer() = default;

void RelayServer::start() {
  auto& st = *state_;
  if (!st.options.tls_cert.empty() || !st.options.tls_key.empty()) {
    if (st.options.tls_cert.empty() || st.options.tls_key.empty())
      throw Error("a TLS relay needs both a certificate and a key");
    st.ssl.use_certificate_chain_file(st.options.tls_cert);
    st.ssl.use_private_key_file(st.options.tls_key, asio::ssl::context::pem);
    st.tls = true;
  }
  // Each client holds a descriptor: stay below the limit, or accept() fails for everyone.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    size_t cur = static_cast<size_t>(lim.rlim_cur);
    size_t fit = cur > 2 * kSpareDescriptors ? cur - kSpareDescriptors : cur / 2;
    st.options.max_clients = std::min(st.options.max_clients, fit);
  }
  asio::error_code ec;
  st.acceptor.open(st.options.listen.protocol(), ec);
  if (!ec) ::fcntl(st.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st.acceptor.bind(st.options.listen, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(fmt::format("couldn't listen on {}:{}: {}", st.options.listen.address().to_string(),
                                  st.options.listen.port(), ec.message()));
  st.own_urls = st.options.urls;
  if (st.own_urls.empty()) {
    auto at = st.acceptor.local_endpoint();
    if (at.address().is_unspecified()) {
      st.acceptor.close(ec);
      throw Error("a relay listening on every address needs the URLs clients dial it by");
    }
    std::string scheme = st.tls ? "https" : "http";
    std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    st.own_urls.push_back(*RelayUrl::parse(fmt::format("{}://{}:{}", scheme, host, at.port())));
    if (at.address().is_loopback())
      st.own_urls.push_back(*RelayUrl::parse(fmt::format("{}://localhost:{}", scheme, at.port())));
  }
  rt::spawn_detached(st.strand, "relay server accept_loop", st.accept_loop());
}

asio::ip::tcp::endpoint RelayServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

std::vector<RelayUrl> RelayServer::urls() const { return state_->own_urls; }

std::string typed_relay_urls(const std::vector<RelayUrl>& urls) {
  std::string out;
  for (const auto& url : urls) out += (out.empty() ? "" : " or ") + url.typed();
  return out;
}

size_t RelayServer::max_clients() const { return state_->options.max_clients; }

RelayServerStats RelayServer::stats() const {
  rt::MutexLock lock(state_->stats_mu);
  return state_->stats;
}

static asio::awaitable<void> stop_on_strand(std::shared_ptr<RelayServer::State> st) {
  st->stopped = true;
  asio::error_code ec;
  st->acceptor.close(ec);
  for (auto& link : st->links) link->close();
  for (auto& [id, slot] : st->clients) {
    slot->closed = true;
    slot->wake.wake();
  }
  asio::steady_timer t(st->strand);
  while (st->sessions > 0) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> RelayServer::stop() {
  co_await detail::on_strand<void>(state_->strand, stop_on_strand(state_));
}

asio::awaitable<void> RelayServer::State::accept_loop() {
  auto self = shared_from_this();
  auto backoff = kAcceptBackoffMin;
  asio::steady_timer pause(strand);
  while (!stopped) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (stopped) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors (or memory) the next accept fails the same way at once: wait for
      // clients to leave instead of spinning.
      count(&RelayServerStats::accept_errors);
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::error_code oec;
    auto remote = sock.remote_endpoint(oec);
    if (oec) continue;
    auto from = limit_address(remote.address());
    if (per_address.size() > 2 * sessions + 1024) forget_idle_addresses();
    if (auto why = admit(from); !why.empty()) {
      count(&RelayServerStats::turned_away);
      auto& place = per_address[from];
      if (place.refusal_log.due(options.clock(), kRefusalLogEvery))
        log(fmt::format("refused a connection from {}: {}{}", limit_address_text(from), why, place.refusal_log.since()));
      if (turning_away >= kMaxTurningAway) continue;  // the socket closes as it goes
      sock.set_option(asio::ip::tcp::no_delay(true), oec);
      ++turning_away;
      rt::spawn_detached(strand, "relay server turn_away",
                         turn_away(std::make_shared<relay::Link>(std::move(sock), ssl, tls), std::move(why)));
      continue;
    }
    // Connections that have not logged in count apart from the clients: past their own small budget one
    // of them makes way, so silent connections cost their opener its own places, never a member's. The
    // oldest that has sent nothing goes first (it has had the longest to answer its challenge, and a
    // flood of them must not keep out one that answers); one that has begun its login keeps its place
    // for its login_grace, and while all are such the newcomer is closed.
    auto& waiting = per_address[from].waiting;
    const auto now = options.clock();
    if (!waiting.empty() && waiting.size() >= options.max_waiting_per_address) {
      auto gone = std::find_if(waiting.begin(), waiting.end(), [](const Address::Waiting& w) { return !w.link->heard(); });
      if (gone == waiting.end() && now - waiting.front().since >= options.login_grace) gone = waiting.begin();
      count(&RelayServerStats::waiting_dropped);
      if (gone == waiting.end()) continue;  // the socket closes as it goes
      gone->link->close();
      waiting.erase(gone);
    }
    sock.set_option(asio::ip::tcp::no_delay(true), oec);
    auto link = std::make_shared<relay::Link>(std::move(sock), ssl, tls);
    links.push_back(link);
    ++sessions;
    waiting.push_back({link, now});
    rt::spawn_detached(strand, "relay session", session(link, from));
  }
}

// Whether a connection from `from` gets a place: within the per-address limit, and within the
// total, where a client idle past the idle limit makes way.
std::string RelayServer::State::admit(const asio::ip::address& from) {
  if (auto why = too_many_from(from); !why.empty()) return why;
  const auto full = fmt::format("the relay is full: it takes {} clients at once", options.max_clients);
  if (sessions < options.max_clients) return {};
  std::shared_ptr<RelayClientSlot> idlest;
  for (auto& [id, slot] : clients)
    if (!slot->closed && (!idlest || slot->last_traffic < idlest->last_traffic)) idlest = slot;
  if (!idlest || options.clock() - idlest->last_traffic < options.idle_limit) return full;
  idlest->closed = true;
  idlest->link->close();
  idlest->wake.wake();
  count(&RelayServerStats::idle_dropped);
  return {};
}

// Empty while `from` has room for one more logged-in client; else why not.
std::string RelayServer::State::too_many_from(const asio::ip::address& from) const {
  if (auto it = per_address.find(from); it == per_address.end() || it->second.logged_in < options.max_per_address)
    return {};
  return fmt::format("too many connections from one address ({}): this relay takes {} from one address",
                     limit_address_text(from), options.max_per_address);
}

void RelayServer::State::stop_waiting(const asio::ip::address& from, const std::shared_ptr<relay::Link>& link) {
  if (auto it = per_address.find(from); it != per_address.end())
    std::erase_if(it->second.waiting, [&](const Address::Waiting& w) { return w.link == link; });
}

// Tells a client turned away why, in place of the challenge (over TLS on a TLS relay), and closes.
asio::awaitable<void> RelayServer::State::turn_away(std::shared_ptr<relay::Link> link, std::string why) {
  auto self = shared_from_this();
  auto tell = [](std::shared_ptr<relay::Link> l, std::string text) -> asio::awaitable<void> {
    co_await l->server_handshake();
    co_await l->write(relay::encode_frame(FrameType::refused, Bytes(text.begin(), text.end())));
  };
  try {
    co_await detail::race(tell(link, std::move(why)), close_after(link, kHandshakeLimit));
  } catch (const std::exception&) {
    // The refusal was logged where it was decided; a client gone before hearing why needs no more.
  }
  link->close();
  --turning_away;
}

// Addresses with no connection whose lookup bucket is full again hold nothing worth keeping.
void RelayServer::State::forget_idle_addresses() {
  auto now = options.clock();
  for (auto it = per_address.begin(); it != per_address.end();) {
    if (it->second.unused() && it->second.lookups.full(options.lookups_per_address, options.lookup_burst_address, now))
      it = per_address.erase(it);
    else
      ++it;
  }
}

// Takes a token from the client's bucket, and one from its address's or from its own share of it;
// false when there is none. The shares add up to the address's rate and what they take is owed by
// the address's bucket, so the address stays within its rate (bursts aside), while a client whose
// neighbours drain that bucket still gets its share. Whether the id is known plays no part.
bool RelayServer::State::lookup_allowed(RelayClientSlot& slot, const asio::ip::address& from) {
  auto now = options.clock();
  auto& place = per_address[from];
  auto& address = place.lookups;
  slot.lookups.refill(options.lookups_per_client, options.lookup_burst_client, now);
  address.refill(options.lookups_per_address, options.lookup_burst_address, now);
  slot.share.refill(options.lookups_per_address / static_cast<double>(std::max<size_t>(place.logged_in, 1)),
                    kShareBurst, now);
  if (slot.lookups.tokens >= 1 && (slot.share.tokens >= 1 || address.tokens >= 1)) {
    slot.lookups.tokens -= 1;
    address.tokens -= 1;
    if (slot.share.tokens >= 1) slot.share.tokens -= 1;
    return true;
  }
  count(&RelayServerStats::lookups_busy);
  if (slot.busy_log.due(now, kBusyLogEvery))
    log(fmt::format("answered lookups from {} at {} \"busy\": over {} a second from one {}{}", short_hex(slot.id),
                    limit_address_text(from),
                    slot.lookups.tokens < 1 ? options.lookups_per_client : options.lookups_per_address,
                    slot.lookups.tokens < 1 ? "client" : "address", slot.busy_log.since()));
  return false;
}

bool RelayServer::State::own_url(std::string_view text) const {
  auto url = RelayUrl::parse(text);
  if (!url) return false;
  for (const auto& mine : own_urls)
    if (same_origin(*url, mine)) return true;
  return false;
}

// No reason when `auth` is a login that answers this challenge; else why not.
relay::Refusal RelayServer::State::check_login(const relay::Frame& auth, std::span<const uint8_t> nonce,
                                               std::span<const uint8_t> binding, relay::Login& login) const {
  std::optional<relay::Login> got;
  if (auth.type == FrameType::auth) got = relay::decode_login(auth.payload);
  if (!got) return {{}, {}, "the answer to the challenge is not a login"};
  login = std::move(*got);
  if (!login.id.is_valid_point()) return {{}, {}, "the key presented is not a valid Ed25519 key"};
  // The client dialled this relay by a name it does not go by (its --url): the login is bound to that
  // name, so it cannot count here; the client is told the name to use.
  if (!own_url(login.url))
    return {std::string(kRefusedOtherUrl), own_urls.front().typed(),
            fmt::format("this relay goes by {} only, not by {}", typed_relay_urls(own_urls), login.url.substr(0, 200))};
  if (!verify_signature(login.id, relay::login_message(login.features, login.url, nonce, binding), login.signature))
    return {{}, {}, "the challenge was not signed by the key presented"};
  return {};
}

static asio::awaitable<void> challenge_impl(std::shared_ptr<relay::Link> l, std::array<uint8_t, relay::kNonceLen> n,
                                            relay::Frame* out, Bytes* binding) {
  co_await l->server_handshake();
  *binding = l->channel_binding();
  Bytes magic(relay::kMagic.begin(), relay::kMagic.end());
  co_await l->write(relay::encode_frame(FrameType::challenge, magic, n));
  *out = co_await l->read_frame();
}

asio::awaitable<void> RelayServer::State::session(std::shared_ptr<relay::Link> link, asio::ip::address from) {
  auto self = shared_from_this();
  std::shared_ptr<RelayClientSlot> slot;
  try {
    std::array<uint8_t, relay::kNonceLen> nonce;
    randombytes_buf(nonce.data(), nonce.size());
    relay::Frame auth;
    Bytes binding;
    if (co_await detail::race(challenge_impl(link, nonce, &auth, &binding), close_after(link, kHandshakeLimit)) == 1)
      throw Error("client did not answer the challenge in time");
    stop_waiting(from, link);
    relay::Login login;
    auto why = check_login(auth, nonce, binding, login);
    if (!why.reason.empty()) {
      count(&RelayServerStats::refused);
      auto& place = per_address[from];
      if (place.refusal_log.due(options.clock(), kRefusalLogEvery))
        log(fmt::format("refused a login from {}: {}{}", limit_address_text(from), one_line(why.reason),
                        place.refusal_log.since()));
      const Bytes told = (login.features & relay::kFeatureCodedRefusal)
                             ? relay::encode_refusal(why)
                             : Bytes(why.reason.begin(), why.reason.end());
      co_await link->write(relay::encode_frame(FrameType::refused, told));
      throw Error(why.reason);
    }
    // Only clients count against the address's limit, so it is checked again as one logs in.
    if (auto full = too_many_from(from); !full.empty()) {
      count(&RelayServerStats::turned_away);
      auto& place = per_address[from];
      if (place.refusal_log.due(options.clock(), kRefusalLogEvery))
        log(fmt::format("refused a connection from {}: {}{}", limit_address_text(from), full, place.refusal_log.since()));
      co_await link->write(relay::encode_frame(FrameType::refused, Bytes(full.begin(), full.end())));
      throw Error(full);
    }
    count(&RelayServerStats::accepted);
    slot = std::make_shared<RelayClientSlot>(strand, link, options.queue_bytes);
    slot->id = login.id;
    slot->features = login.features;
    slot->last_rx = slot->last_traffic = options.clock();
    slot->share.start_empty(slot->last_rx);
    ++per_address[from].logged_in;
    clients.emplace(login.id, slot);
    slot->writing = true;  // datagrams for it wait until it has read "accepted"
    Bytes features;
    relay::put_u32(features, relay::kFeatures);
    std::vector<Bytes> answer{relay::encode_frame(FrameType::accepted, features)};
    // Where the client's link comes from, for a client that reads it: its address as the outside
    // sees it behind a NAT (a hint for hole punching; its key is what identifies it).
    asio::error_code ec;
    auto seen = link->socket().remote_endpoint(ec);
    if (!ec && (login.features & relay::kFeatureObserved)) {
      Bytes where;
      auto addr = seen.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      relay::put_udp_addr(where, asio::ip::udp::endpoint(addr, seen.port()));
      answer.push_back(relay::encode_frame(FrameType::observed, where));
    }
    co_await link->write_all(answer);
    slot->writing = false;
    slot->ready = true;
    co_await detail::race(serve(link, slot, from), write_side(link, slot));
  } catch (const std::exception&) {
    // A client that breaks the protocol or goes away simply loses its link.
  }
  stop_waiting(from, link);
  if (slot) {
    if (auto it = per_address.find(from); it != per_address.end()) --it->second.logged_in;
    slot->closed = true;
    slot->ready = false;
    slot->queue.clear();
    slot->queued = 0;
    slot->link.reset();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->second == slot) {
        const EndpointId id = it->first;
        clients.erase(it);
        // A record whose endpoint has no link here any more names a way that is gone: a lookup
        // then answers "unknown" at once rather than sending the dialler on to wait for nobody.
        if (!clients.count(id)) {
          if (auto rec = records.find(id); rec != records.end()) {
            drop_record(rec);
            drop_expired_records();  // counts what is left
          }
        }
        break;
      }
    }
  }
  link->close();
  std::erase(links, link);
  if (auto it = per_address.find(from); it != per_address.end() && it->second.unused() &&
                                         it->second.lookups.full(options.lookups_per_address,
                                                                 options.lookup_burst_address, options.clock()))
    per_address.erase(it);
  --sessions;
}

bool RelayServer::State::deliver(RelayClientSlot& slot, const Bytes& frame) {
  uint64_t peak = 0;
  bool ok = slot.deliver(frame, peak);
  if (peak > 0) {
    rt::MutexLock lock(stats_mu);
    stats.queue_peak = std::max(stats.queue_peak, peak);
  }
  return ok;
}

void RelayServer::State::drop_record(std::map<EndpointId, Record>::iterator it) {
  record_bytes -= it->second.bytes.size();
  if (auto share = record_shares.find(it->second.source); share != record_shares.end()) {
    share->second.bytes -= it->second.bytes.size();
    if (--share->second.records == 0) record_shares.erase(share);
  }
  record_order.erase(it->second.seq);
  records.erase(it);
}

// Records not published again within their time name ways that may be gone; they go oldest first.
void RelayServer::State::drop_expired_records() {
  auto now = options.clock();
  while (!record_order.empty()) {
    auto it = records.find(record_order.begin()->second);
    if (it->second.expires >= now) break;
    drop_record(it);
  }
  rt::MutexLock lock(stats_mu);
  stats.records = records.size();
}

std::string RelayServer::State::record_room(const asio::ip::address& source, size_t size,
                                            std::map<EndpointId, Record>::iterator old) {
  const bool replaces = old != records.end();
  const size_t old_size = replaces ? old->second.bytes.size() : 0;
  const bool same_source = replaces && old->second.source == source;
  Share share;
  if (auto it = record_shares.find(source); it != record_shares.end()) share = it->second;
  const size_t share_records = std::max<size_t>(1, options.max_records / kRecordShares);
  const size_t share_bytes = options.max_record_bytes / kRecordShares;
  if (share.records - (same_source ? 1 : 0) + 1 > share_records ||
      share.bytes - (same_source ? old_size : 0) + size > share_bytes)
    return fmt::format("its source's share of the store ({} records, {} bytes) is full", share_records, share_bytes);
  if (records.size() - (replaces ? 1 : 0) + 1 > options.max_records ||
      record_bytes - old_size + size > options.max_record_bytes)
    return fmt::format("the store ({} records, {} bytes) is full", options.max_records, options.max_record_bytes);
  return {};
}

// A record takes the place of its id's earlier one, within its source's share and the store's limits;
// past them it is not kept (the earlier one stays), as no record makes way for another.
void RelayServer::State::store_record(const EndpointId& id, Bytes bytes, const asio::ip::address& from) {
  drop_expired_records();
  const auto source = record_source(from);
  auto old = records.find(id);
  if (auto why = record_room(source, bytes.size(), old); !why.empty()) {
    count(&RelayServerStats::records_refused);
    if (record_log.due(options.clock(), kRefusalLogEvery))
      log(fmt::format("did not keep the address record of {} from {}: {}{}", short_hex(id), record_source_text(source),
                      why, record_log.since()));
    return;
  }
  if (old != records.end()) drop_record(old);
  uint64_t seq = ++record_seq;
  record_bytes += bytes.size();
  auto& share = record_shares[source];
  ++share.records;
  share.bytes += bytes.size();
  records[id] = Record{std::move(bytes), options.clock() + options.record_ttl, seq, source};
  record_order[seq] = id;
  rt::MutexLock lock(stats_mu);
  stats.records = records.size();
}

asio::awaitable<void> RelayServer::State::serve(std::shared_ptr<relay::Link> link,
                                                std::shared_ptr<RelayClientSlot> slot, asio::ip::address from) {
  while (true) {
    auto f = co_await link->read_frame();
    slot->last_rx = options.clock();
    if (f.type == FrameType::send || f.type == FrameType::publish || f.type == FrameType::lookup)
      slot->last_traffic = slot->last_rx;
    switch (f.type) {
      case FrameType::send: {
        if (f.payload.size() <= 32) throw Error("empty datagram");
        EndpointId dst;
        std::copy_n(f.payload.begin(), 32, dst.bytes.begin());
        auto range = clients.equal_range(dst);
        if (range.first == range.second) {
          count(&RelayServerStats::dropped);
          break;
        }
        // Every link of that id gets it: the same key may be bound twice at once, and an endpoint
        // ignores datagrams for connections it does not have.
        auto frame = relay::encode_frame(FrameType::recv, slot->id.bytes, std::span(f.payload).subspan(32));
        for (auto it = range.first; it != range.second; ++it)
          count(deliver(*it->second, frame) ? &RelayServerStats::forwarded : &RelayServerStats::dropped);
        break;
      }
      case FrameType::publish: {
        auto rec = relay::decode_record(f.payload);
        if (!rec) throw Error("unreadable address record");
        store_record(slot->id, relay::encode_record(*rec), from);
        break;
      }
      case FrameType::lookup: {
        if (f.payload.size() != 4 + 32) throw Error("bad lookup");
        EndpointId target;
        std::copy_n(f.payload.begin() + 4, 32, target.bytes.begin());
        Bytes answer(f.payload.begin(), f.payload.begin() + 4);
        auto it = records.find(target);
        if (!lookup_allowed(*slot, from)) {
          answer.push_back(relay::kLookupBusy);
        } else if (it != records.end() && it->second.expires >= options.clock()) {
          answer.push_back(relay::kLookupFound);
          answer.insert(answer.end(), it->second.bytes.begin(), it->second.bytes.end());
        } else {
          answer.push_back(relay::kLookupUnknown);
        }
        deliver(*slot, relay::encode_frame(FrameType::lookup_reply, answer));
        break;
      }
      case FrameType::ping:
        count(&RelayServerStats::pings);
        deliver(*slot, relay::encode_frame(FrameType::pong, f.payload));
        break;
      case FrameType::pong:
        break;
      default:
        throw Error("unexpected frame");
    }
  }
}

asio::awaitable<void> RelayServer::State::writer(std::shared_ptr<relay::Link> link,
                                                 std::shared_ptr<RelayClientSlot> slot) {
  while (!slot->closed) {
    while (!slot->queue.empty()) {
      std::vector<Bytes> batch;
      size_t bytes = 0;
      while (!slot->queue.empty() && batch.size() < 64) {
        bytes += slot->queue.front().size();
        batch.push_back(std::move(slot->queue.front()));
        slot->queue.pop_front();
      }
      slot->writing = true;
      slot->write_since = options.clock();
      co_await link->write_all(batch);
      slot->writing = false;
      slot->queued -= std::min(slot->queued, bytes);
    }
    if (slot->closed) break;
    co_await slot->wake.wait();
  }
}

// Clients ping every 15 s; one that stays silent is gone even if TCP has not noticed. One that
// does not read what it is sent is dropped too: its queue would only hold others' datagrams.
asio::awaitable<void> RelayServer::State::watchdog(std::shared_ptr<relay::Link> link,
                                                   std::shared_ptr<RelayClientSlot> slot) {
  auto tick = std::min<Clock::duration>(std::chrono::seconds(5), options.write_stall / 4);
  while (!slot->closed) {
    co_await detail::sleep_for(tick);
    auto now = options.clock();
    if (now - slot->last_rx > kSilenceLimit) {
      link->close();
      throw Error("client went silent");
    }
    if (slot->writing && now - slot->write_since > options.write_stall) {
      count(&RelayServerStats::stalled);
      link->close();
      throw Error("client does not read");
    }
  }
}

asio::awaitable<void> RelayServer::State::write_side(std::shared_ptr<relay::Link> link,
                                                     std::shared_ptr<RelayClientSlot> slot) {
  co_await detail::race(writer(link, slot), watchdog(link, slot));
}

asio::awaitable<void> RelayServer::State::close_after(std::shared_ptr<relay::Link> link, Clock::duration d) {
  co_await detail::sleep_for(d);
  link->close();
}

}  // namespace zn::quic
