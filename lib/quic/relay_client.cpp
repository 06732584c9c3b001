#include "quic/relay_client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;

namespace {
constexpr size_t kMaxQueue = 2048;
constexpr auto kPingEvery = std::chrono::seconds(15);
constexpr auto kSilenceLimit = std::chrono::seconds(45);
constexpr auto kKeepaliveCheck = std::chrono::seconds(5);
// Between attempts: a link that failed is tried again soon, at least once a second, so that what waited
// for the relay (queued mail, dials) goes on within about a second of its return. A relay that turned
// us away (too many connections from one address: an office behind one NAT) is given time, from 1 s up
// to a minute between attempts, so a crowd of refused machines does not keep it busy refusing.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
constexpr auto kFirstRefusedBackoff = std::chrono::milliseconds(1000);
constexpr auto kMaxRefusedBackoff = std::chrono::milliseconds(60000);
constexpr std::string_view kRefusedCode = "relay_refused";

// A relay's text, fit for one log line: at most 200 bytes, control characters blanked.
std::string one_line(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// What a "refused" frame says: a coded Refusal, or the reason text alone (an older relay, or a refusal
// before the login, whose features the relay does not know yet).
RelayRefusal read_refusal(const Bytes& payload) {
  if (auto coded = relay::decode_refusal(payload))
    return RelayRefusal{one_line(coded->reason), coded->code, RelayUrl::parse(coded->answers_as)};
  return RelayRefusal{one_line(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())), {},
                      std::nullopt};
}

// A relay's refusal, its reason as the cause.
Error refused_error(const RelayRefusal& refusal) {
  return Error("relay refused us", {refusal.reason}, std::string(kRefusedCode));
}
}  // namespace

RelayClient::RelayClient(Strand strand, RelayUrl url, SecretKey key, std::optional<std::string> proxy,
                         std::string ca_file, std::chrono::milliseconds connect_limit, Callbacks cb)
    : strand_(strand),
      url_(std::move(url)),
      key_(std::move(key)),
      proxy_(std::move(proxy)),
      ca_file_(std::move(ca_file)),
      connect_limit_(connect_limit),
      cb_(std::move(cb)),
      wake_(strand),
      writer_wake_(strand) {
  status_.url = url_;
  // A TLS context only where TLS is spoken (see relay::Link).
  if (url_.tls()) {
    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ssl_->set_default_verify_paths();
    if (!ca_file_.empty()) ssl_->load_verify_file(ca_file_);
    ssl_->set_verify_mode(asio::ssl::verify_peer);
  }
  // An https proxy is checked like an https relay: system trust plus the extra anchors.
  if (proxy_ && proxy_->starts_with("https://")) {
    proxy_ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    proxy_ssl_->set_default_verify_paths();
    if (!ca_file_.empty()) proxy_ssl_->load_verify_file(ca_file_);
    proxy_ssl_->set_verify_mode(asio::ssl::verify_peer);
  }
}

void RelayClient::start() { rt::spawn_detached(strand_, "relay client", run()); }

void RelayClient::stop() {
  stopped_ = true;
  if (link_ && !link_ready_) link_->close();  // a handshake under way ends now
  wake_.wake();
  writer_wake_.wake();
}

void RelayClient::restart() {
  if (stopped_) return;
  restarting_ = true;
  if (link_) link_->close();
  wake_.wake();  // a wait before the next attempt ends
}

std::optional<asio::ip::address> RelayClient::local_address() const {
  if (!link_ || !link_ready_) return std::nullopt;
  asio::error_code ec;
  auto at = link_->socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  return at.address();
}

void RelayClient::set_status(RelayState state, std::optional<std::string> error, std::optional<RelayRefusal> refusal,
                             std::string error_code) {
  if (status_.state == state && status_.error == error && status_.refusal == refusal &&
      status_.error_code == error_code)
    return;
  status_.state = state;
  status_.error = std::move(error);
  status_.refusal = std::move(refusal);
  status_.error_code = std::move(error_code);
  wake_.wake();  // lookups waiting for the link
  if (cb_.status) cb_.status();
}

void RelayClient::queue(Bytes frame) {
  if (stopped_ || queue_.size() >= kMaxQueue) return;  // QUIC recovers what is dropped
  // An idle link takes the frame at once, without a trip through the writer; the writer only
  // gets what the socket did not take.
  if (link_ready_ && !writing_ && queue_.empty()) {
    size_t n = link_->write_now(frame);
    last_tx_ = std::chrono::steady_clock::now();
    if (n == frame.size()) return;
    frame.erase(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
  }
  queue_.push_back(std::move(frame));
  writer_wake_.wake();
}

void RelayClient::send(const EndpointId& dst, const uint8_t* data, size_t len) {
  // While the first link is still being made, keep the datagrams (a dial through a relay we were
  // not yet on); after a failure they would be stale.
  if (status_.state == RelayState::failed) return;
  queue(relay::encode_frame(FrameType::send, dst.bytes, std::span(data, len)));
}

void RelayClient::publish(AddrRecord record) {
  published_ = std::move(record);
  if (connected()) queue(relay::encode_frame(FrameType::publish, relay::encode_record(*published_)));
}

asio::awaitable<Resolved> RelayClient::lookup(EndpointId id,
                                                                asio::steady_timer::time_point deadline) {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  while (!connected()) {
    if (stopped_ || status_.state == RelayState::failed || std::chrono::steady_clock::now() >= deadline)
      co_return Resolved{};
    // A change of status wakes wake_: the lookup goes out as soon as the link is up.
    timer.expires_at(deadline);
    co_await (wake_.wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_await throw_if_cancelled();
  }
  uint32_t req = next_req_++;
  pending_[req] = true;
  Bytes payload;
  relay::put_u32(payload, req);
  queue(relay::encode_frame(FrameType::lookup, payload, id.bytes));
  struct Forget {
    RelayClient* c;
    uint32_t req;
    ~Forget() {
      c->pending_.erase(req);
      c->answers_.erase(req);
    }
  } forget{this, req};
  while (!answers_.count(req)) {
    if (stopped_ || std::chrono::steady_clock::now() >= deadline) co_return Resolved{};
    timer.expires_at(deadline);
    // Answers wake wake_; a timer per lookup bounds the wait.
    co_await (wake_.wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  co_return answers_[req];
}

asio::awaitable<void> RelayClient::run() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff = kFirstBackoff;
  asio::steady_timer timer(strand_);
  while (!stopped_) {
    set_status(RelayState::connecting, status_.error, status_.refusal, status_.error_code);
    restarting_ = false;
    refusal_.reset();
    bool refused = false;
    try {
      co_await session();
      backoff = kFirstBackoff;
      if (!stopped_ && !restarting_) set_status(RelayState::failed, std::string("relay closed the connection"));
    } catch (const std::exception& e) {
      if (stopped_) break;
      const Error error = Error::from_current_exception();
      refused = error.code() == kRefusedCode;
      // A link ended by restart() is made again at once: no failure, so the relayed connections it
      // carries wait for the new link instead of ending.
      if (!restarting_)
        set_status(RelayState::failed, error.short_form(), refused ? refusal_ : std::nullopt,
                   error.code() == kConnectionRefused ? error.code() : std::string());
    }
    queue_.clear();  // datagrams for a link that failed are stale
    if (stopped_) break;
    if (restarting_) {
      backoff = kFirstBackoff;
      continue;
    }
    if (refused) backoff = std::max(backoff, kFirstRefusedBackoff);
    timer.expires_after(backoff);
    co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || wake_.wait());
    backoff = std::min(backoff * 2, refused ? kMaxRefusedBackoff : kMaxBackoff);
  }
  queue_.clear();
  set_status(RelayState::failed, std::string("relay client stopped"));
}

asio::awaitable<void> RelayClient::session() {
  std::unique_ptr<relay::Link> link;
  struct Closer {
    std::unique_ptr<relay::Link>& l;
    RelayClient* c;
    ~Closer() {
      c->link_ = nullptr;
      c->link_ready_ = false;
      c->writing_ = false;
      if (l) l->close();
    }
  } closer{link, this};
  // One limit over the TCP connection, the proxy's tunnel and the handshake: a silent proxy or
  // relay must not keep the link "connecting" for ever.
  if (co_await race(open_link(&link), abort_after(&link)) == 1)
    throw Error(fmt::format("couldn't reach the relay within {} ms", connect_limit_.count()));
  if (published_) queue_.push_front(relay::encode_frame(FrameType::publish, relay::encode_record(*published_)));
  set_status(RelayState::connected, std::nullopt);
  restarting_ = false;  // a restart asked while connecting is answered by this link
  last_rx_ = last_tx_ = std::chrono::steady_clock::now();
  link_ready_ = true;
  co_await race(reader(*link), write_side(*link));
}

asio::awaitable<void> RelayClient::open_link(std::unique_ptr<relay::Link>* out) {
  auto ex = strand_;
  relay::Tunnel tunnel =
      proxy_ ? co_await relay::proxy_connect(ex, *proxy_, url_.host(), url_.port(), proxy_ssl_.get())
             : relay::Tunnel(co_await relay::tcp_connect(ex, url_.host(), url_.port()));
  *out = ssl_ ? std::make_unique<relay::Link>(std::move(tunnel), *ssl_) : std::make_unique<relay::Link>(std::move(tunnel));
  link_ = out->get();
  co_await handshake(**out);
}

asio::awaitable<void> RelayClient::abort_after(std::unique_ptr<relay::Link>* link) {
  co_await sleep_for(connect_limit_);
  if (*link) (*link)->close();  // ends a handshake under way; an earlier step is cancelled
}

asio::awaitable<void> RelayClient::write_side(relay::Link& link) { co_await race(writer(link), keepalive(link)); }

asio::awaitable<void> RelayClient::handshake(relay::Link& link) {
  std::string host = url_.host();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  co_await link.client_handshake(host);
  auto challenge = co_await link.read_frame();
  // A relay that turns the connection away says why in place of the challenge.
  if (challenge.type == FrameType::refused) {
    refusal_ = read_refusal(challenge.payload);
    throw refused_error(*refusal_);
  }
  std::string_view magic(reinterpret_cast<const char*>(challenge.payload.data()),
                         std::min(challenge.payload.size(), relay::kMagic.size()));
  if (challenge.type == FrameType::challenge && magic.size() == relay::kMagic.size() && magic != relay::kMagic &&
      magic.starts_with("ZNRELAY"))
    throw Error("the relay speaks another version of the relay protocol");
  if (challenge.type != FrameType::challenge || challenge.payload.size() != relay::kMagic.size() + relay::kNonceLen ||
      magic != relay::kMagic)
    throw Error("not a relay server");
  auto nonce = std::span(challenge.payload).subspan(relay::kMagic.size());
  auto login = relay::make_login(key_, url_, nonce, link.channel_binding());
  co_await link.write(relay::encode_frame(FrameType::auth, relay::encode_login(login)));
  auto answer = co_await link.read_frame();
  if (answer.type == FrameType::refused) {
    refusal_ = read_refusal(answer.payload);
    throw refused_error(*refusal_);
  }
  if (answer.type != FrameType::accepted || answer.payload.size() < 4) throw Error("relay answered out of turn");
  // Frames beyond the base set go to this relay only when it announced them here.
  relay_features_ = relay::get_u32(answer.payload.data());
}

asio::awaitable<void> RelayClient::reader(relay::Link& link) {
  struct CloseOnError {
    relay::Link& l;
    ~CloseOnError() {
      if (std::uncaught_exceptions()) l.close();
    }
  } guard{link};
  while (true) {
    auto f = co_await link.read_frame();
    last_rx_ = std::chrono::steady_clock::now();
    switch (f.type) {
      case FrameType::recv:
        if (f.payload.size() > 32 && cb_.datagram) {
          EndpointId src;
          std::copy_n(f.payload.begin(), 32, src.bytes.begin());
          cb_.datagram(src, f.payload.data() + 32, f.payload.size() - 32);
        }
        break;
      case FrameType::lookup_reply:
        if (f.payload.size() >= 5) {
          uint32_t req = relay::get_u32(f.payload.data());
          if (pending_.count(req)) {
            Resolved answer;
            if (f.payload[4] == relay::kLookupFound) answer.record = relay::decode_record(std::span(f.payload).subspan(5));
            answer.unknown = f.payload[4] == relay::kLookupUnknown;
            answers_[req] = std::move(answer);
            wake_.wake();
          }
        }
        break;
      case FrameType::ping:
        queue(relay::encode_frame(FrameType::pong, f.payload));
        break;
      case FrameType::pong:
        break;
      case FrameType::observed: {
        size_t pos = 0;
        auto seen = relay::get_udp_addr(f.payload, pos);
        if (seen && pos == f.payload.size() && cb_.observed) cb_.observed(*seen);
        break;
      }
      default:
        throw Error("relay sent an unexpected frame");
    }
  }
}

asio::awaitable<void> RelayClient::writer(relay::Link& link) {
  struct CloseOnError {
    relay::Link& l;
    ~CloseOnError() {
      if (std::uncaught_exceptions()) l.close();
    }
  } guard{link};
  while (true) {
    while (!queue_.empty()) {
      std::vector<Bytes> batch;
      while (!queue_.empty() && batch.size() < 64) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
      co_await link.write_all(batch);
      writing_ = false;
      last_tx_ = std::chrono::steady_clock::now();
    }
    if (stopped_) co_return;
    co_await writer_wake_.wait();
  }
}

// Pings a link that has been quiet either way; the relay answers, so a link that stays silent is dead
// even if TCP has not noticed. Quiet on the way in counts too: a link that only sends (dials to a machine
// that never answers) would otherwise hear nothing back, and be dropped as silent every minute.
asio::awaitable<void> RelayClient::keepalive(relay::Link& link) {
  while (true) {
    co_await sleep_for(kKeepaliveCheck);
    auto now = std::chrono::steady_clock::now();
    if (now - last_rx_ > kSilenceLimit) {
      link.close();
      throw Error("relay went silent");
    }
    if (now - last_tx_ >= kPingEvery || now - last_rx_ >= kPingEvery)
      queue(relay::encode_frame(FrameType::ping, Bytes(8, 0)));
  }
}

}  // namespace zn::quic::detail
