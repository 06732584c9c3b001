/*
 * Accepts endpoint links, checks that each client holds the key it names, then passes datagrams
 * between links and keeps published records in memory. One coroutine accepts sockets and starts a
 * session for each; after login a session runs a reader beside a writer and a silence watchdog,
 * and the end of one ends the session. Readers reach other clients through their slots: a frame
 * goes straight to an idle link or into a queue that the writer drains. Coroutines share maps
 * without locks because they run on one strand; the counters have a mutex since they can be read
 * from elsewhere.
 */
#include "quic/relay_server.hpp"

#include <fcntl.h>

#include <deque>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "quic/relay_proto.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"

namespace zn::quic {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;

namespace {
// Covers the TLS handshake, the challenge and the client's answer together, not each on its own.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(60);
// Counted in frames, whatever their size.
constexpr size_t kMaxQueue = 1024;
}  // namespace

// What other sessions see of a logged-in client. It is shared between the client map and the
// session's coroutines, and its fields are touched only on the strand.
struct RelayClientSlot {
  RelayClientSlot(const detail::Strand& s, std::shared_ptr<relay::Link> l) : link(std::move(l)), wake(s) {}
  EndpointId id;
  std::shared_ptr<relay::Link> link;
  std::deque<Bytes> queue;
  detail::Wake wake;  // the writer alone
  bool ready = false;    // accepted: frames may go straight to the link
  bool writing = false;  // the writer is in the middle of a write
  bool closed = false;
  std::chrono::steady_clock::time_point last_rx{};

  // Hands a frame to this client: straight to an idle link, else through the writer. False when
  // the queue is full (the frame is dropped; QUIC recovers).
  bool deliver(const Bytes& frame) {
    // Checked before anything is written: with 1024 frames waiting the next is refused whole. A
    // frame begun on the link had an empty queue, so its tail is never refused here, which would
    // leave half a frame on the stream.
    if (queue.size() >= kMaxQueue) return false;
    size_t n = 0;
    if (ready && !writing && queue.empty()) {
      // The link may take just part of the frame. If it takes 500 of 1200 bytes, the other 700 are
      // queued, and the queue is then no longer empty, so later frames line up behind them and the
      // byte stream stays in order.
      n = link->write_now(frame);
      if (n == frame.size()) return true;
    }
    queue.emplace_back(frame.begin() + static_cast<ptrdiff_t>(n), frame.end());
    wake.wake();
    return true;
  }
};

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  State(asio::any_io_executor ex, RelayServerOptions o)
      : strand(asio::make_strand(ex)), acceptor(strand), options(std::move(o)), ssl(asio::ssl::context::tls_server) {}

  detail::Strand strand;
  asio::ip::tcp::acceptor acceptor;
  RelayServerOptions options;
  asio::ssl::context ssl;
  bool tls = false;
  bool stopped = false;
  // A multimap, since one id can have several links at once; an entry is therefore identified by
  // its slot, not its id.
  std::multimap<EndpointId, std::shared_ptr<RelayClientSlot>> clients;
  // The published bytes and the time they expire, by the id of the client that published them.
  std::map<EndpointId, std::pair<Bytes, std::chrono::steady_clock::time_point>> records;
  std::vector<std::shared_ptr<relay::Link>> links;
  // Sessions not yet finished, including those still in the handshake. stop() waits for this to
  // reach zero.
  size_t sessions = 0;
  mutable std::mutex stats_mu;
  RelayServerStats stats;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<relay::Link> link);
  asio::awaitable<void> serve(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> writer(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> watchdog(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> write_side(std::shared_ptr<relay::Link> link, std::shared_ptr<RelayClientSlot> slot);
  asio::awaitable<void> challenge(std::shared_ptr<relay::Link> link, std::array<uint8_t, relay::kNonceLen> nonce,
                                  relay::Frame* out);
  asio::awaitable<void> close_after(std::shared_ptr<relay::Link> link, std::chrono::steady_clock::duration d);
  void count(uint64_t RelayServerStats::*field) {
    std::lock_guard lock(stats_mu);
    ++(stats.*field);
  }
};

RelayServer::RelayServer(asio::any_io_executor ex, RelayServerOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))) {}

RelayServer::~RelayServer() = default;

void RelayServer::start() {
  auto& st = *state_;
  // Neither file set means plain TCP; just one set is an error rather than a silent fall back to
  // it.
  if (!st.options.tls_cert.empty() || !st.options.tls_key.empty()) {
    if (st.options.tls_cert.empty() || st.options.tls_key.empty())
      throw Error("a TLS relay needs both a certificate and a key");
    st.ssl.use_certificate_chain_file(st.options.tls_cert);
    st.ssl.use_private_key_file(st.options.tls_key, asio::ssl::context::pem);
    st.tls = true;
  }
  asio::error_code ec;
  // Each step runs only while ec is clear, so the error thrown below is that of the first step
  // that failed.
  st.acceptor.open(st.options.listen.protocol(), ec);
  // Keeps the listening socket from being inherited by a program this process executes.
  if (!ec) ::fcntl(st.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Must come before bind to have effect; it lets a restarted relay take its port while old
  // connections linger in TIME_WAIT.
  if (!ec) st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st.acceptor.bind(st.options.listen, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(fmt::format("couldn't listen on {}:{}: {}", st.options.listen.address().to_string(),
                                  st.options.listen.port(), ec.message()));
  asio::co_spawn(st.strand, st.accept_loop(), asio::detached);
}

// With port 0 in the options, this gives the port the system picked. It throws while the acceptor
// is not open.
asio::ip::tcp::endpoint RelayServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

RelayServerStats RelayServer::stats() const {
  std::lock_guard lock(state_->stats_mu);
  return state_->stats;
}

static asio::awaitable<void> stop_on_strand(std::shared_ptr<RelayServer::State> st) {
  // Set before the acceptor closes, so the accept loop sees it when its pending accept completes
  // and does not start another session.
  st->stopped = true;
  asio::error_code ec;
  st->acceptor.close(ec);
  // Closing makes the sessions' pending reads and writes fail, and their own cleanup follows.
  // Neither loop here suspends, so no session can change links or clients during the iteration.
  for (auto& link : st->links) link->close();
  for (auto& [id, slot] : st->clients) {
    slot->closed = true;
    slot->wake.wake();
  }
  asio::steady_timer t(st->strand);
  // Polls every 5 ms until the last session has cleaned up after itself.
  while (st->sessions > 0) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> RelayServer::stop() {
  co_await detail::on_strand<void>(state_->strand, stop_on_strand(state_));
}

asio::awaitable<void> RelayServer::State::accept_loop() {
  // Keeps State alive while an accept is pending, even if the RelayServer is destroyed meanwhile.
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (stopped) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    // Connections that have not logged in count too: with max_clients at 2, a third is closed even
    // if neither of the others has proved its key.
    if (sessions >= options.max_clients) continue;  // the socket closes as it goes
    asio::error_code oec;
    sock.set_option(asio::ip::tcp::no_delay(true), oec);
    auto link = std::make_shared<relay::Link>(std::move(sock), ssl, tls);
    // Listed before login, so stop() can also close links that are still in the handshake and have
    // no slot.
    links.push_back(link);
    // Counted before the spawn, so stop() waits even for a session that has not begun to run.
    ++sessions;
    asio::co_spawn(strand, session(link), asio::detached);
  }
}

asio::awaitable<void> RelayServer::State::session(std::shared_ptr<relay::Link> link) {
  auto self = shared_from_this();
  std::shared_ptr<RelayClientSlot> slot;
  try {
    std::array<uint8_t, relay::kNonceLen> nonce;
    // A fresh nonce for each connection, so a signature made for an earlier one does not answer
    // this challenge.
    randombytes_buf(nonce.data(), nonce.size());
    relay::Frame auth;
    // A result of 1 means the second contender, the timer, finished first; it has closed the link
    // by then.
    if (co_await detail::race(challenge(link, nonce, &auth), close_after(link, kHandshakeLimit)) == 1)
      throw Error("client did not answer the challenge in time");
    EndpointId id;
    // The answer is a 32-byte key followed by a 64-byte signature, 96 bytes in all. The size is
    // checked before the copy and the subspan below rely on it.
    bool ok = auth.type == FrameType::auth && auth.payload.size() == 32 + 64;
    if (ok) {
      std::copy_n(auth.payload.begin(), 32, id.bytes.begin());
      ok = verify_signature(id, relay::auth_message(nonce), std::span(auth.payload).subspan(32));
    }
    if (!ok) {
      count(&RelayServerStats::refused);
      std::string why = "the challenge was not signed by the key presented";
      co_await link->write(relay::encode_frame(FrameType::refused, Bytes(why.begin(), why.end())));
      // Leaves through the common cleanup below; slot is still null, so there is nothing to take
      // out of the client map.
      throw Error(why);
    }
    count(&RelayServerStats::accepted);
    slot = std::make_shared<RelayClientSlot>(strand, link);
    slot->id = id;
    // From here other sessions can find the client. Frames that arrive during the write below are
    // queued, and the writer sends them once it starts.
    clients.emplace(id, slot);
    slot->writing = true;  // datagrams for it wait until it has read "accepted"
    co_await link->write(relay::encode_frame(FrameType::accepted, {}));
    slot->writing = false;
    slot->ready = true;
    // Must be set before the watchdog starts: measured from the default time point, a new client
    // could look long silent at the first check.
    slot->last_rx = std::chrono::steady_clock::now();
    co_await detail::race(serve(link, slot), write_side(link, slot));
  } catch (const std::exception&) {
    // A client that breaks the protocol or goes away simply loses its link.
  }
  if (slot) {
    slot->closed = true;
    // Cleared along with the link, so deliver() cannot reach for a link that is gone.
    slot->ready = false;
    slot->link.reset();
    // Searched by slot: erasing by id would also remove the other links of the same key.
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->second == slot) {
        clients.erase(it);
        break;
      }
    }
  }
  link->close();
  std::erase(links, link);
  // Comes last, because stop() takes zero to mean that all the cleanup above is done.
  --sessions;
}

asio::awaitable<void> RelayServer::State::serve(std::shared_ptr<relay::Link> link,
                                                std::shared_ptr<RelayClientSlot> slot) {
  while (true) {
    auto f = co_await link->read_frame();
    slot->last_rx = std::chrono::steady_clock::now();
    switch (f.type) {
      case FrameType::send: {
        // The first 32 bytes name the destination, so 33 is the smallest valid payload. The throw
        // ends the sender's link.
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
        // Counts once per link: with two links of which one has a full queue, forwarded and
        // dropped each grow by one. Nothing suspends in the loop, so the range stays valid.
        for (auto it = range.first; it != range.second; ++it)
          count(it->second->deliver(frame) ? &RelayServerStats::forwarded : &RelayServerStats::dropped);
        break;
      }
      case FrameType::publish: {
        auto rec = relay::decode_record(f.payload);
        if (!rec) throw Error("unreadable address record");
        // Expired records are swept only above this size; below it they stay in the map, and
        // lookup checks the expiry itself.
        if (records.size() > 100000) {
          auto now = std::chrono::steady_clock::now();
          std::erase_if(records, [&](const auto& e) { return e.second.second < now; });
        }
        // Filed under the id proved at login, replacing that client's earlier record and starting
        // its time anew.
        records[slot->id] = {f.payload, std::chrono::steady_clock::now() + options.record_ttl};
        break;
      }
      case FrameType::lookup: {
        if (f.payload.size() != 4 + 32) throw Error("bad lookup");
        EndpointId target;
        std::copy_n(f.payload.begin() + 4, 32, target.bytes.begin());
        // The request's first 4 bytes are echoed ahead of the result. An unknown id gives 5 bytes,
        // a known one those with a 1 as the fifth and then the record.
        Bytes answer(f.payload.begin(), f.payload.begin() + 4);
        auto it = records.find(target);
        if (it != records.end() && it->second.second >= std::chrono::steady_clock::now()) {
          answer.push_back(1);
          answer.insert(answer.end(), it->second.first.begin(), it->second.first.end());
        } else {
          answer.push_back(0);
        }
        // Replies take the same path as datagrams, so they cannot cut into a write the writer has
        // under way.
        slot->deliver(relay::encode_frame(FrameType::lookup_reply, answer));
        break;
      }
      case FrameType::ping:
        slot->deliver(relay::encode_frame(FrameType::pong, f.payload));
        break;
      // Needs no answer; reading it has already refreshed last_rx.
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
      // At most 64 frames go into one write: 150 waiting frames leave as 64, 64 and 22.
      while (!slot->queue.empty() && batch.size() < 64) {
        batch.push_back(std::move(slot->queue.front()));
        slot->queue.pop_front();
      }
      // The batch has left the queue, which may now be empty, so this flag alone keeps deliver()
      // from writing to the link in the middle of the batch.
      slot->writing = true;
      co_await link->write_all(batch);
      slot->writing = false;
    }
    // The client may have been closed during the write, so this is checked again before going to
    // sleep.
    if (slot->closed) break;
    co_await slot->wake.wait();
  }
}

// Clients ping every 15 s; one that stays silent is gone even if TCP has not noticed.
asio::awaitable<void> RelayServer::State::watchdog(std::shared_ptr<relay::Link> link,
                                                   std::shared_ptr<RelayClientSlot> slot) {
  while (!slot->closed) {
    co_await detail::sleep_for(std::chrono::seconds(5));
    // Looked at every 5 seconds, so a silent client is dropped roughly 60 to 65 seconds after its
    // last frame.
    if (std::chrono::steady_clock::now() - slot->last_rx > kSilenceLimit) {
      link->close();
      throw Error("client went silent");
    }
  }
}

asio::awaitable<void> RelayServer::State::write_side(std::shared_ptr<relay::Link> link,
                                                     std::shared_ptr<RelayClientSlot> slot) {
  co_await detail::race(writer(link, slot), watchdog(link, slot));
}

// The handshake has to finish before the challenge is written. The answer goes to out, which must
// outlive this coroutine; its type and size are left for the session to check.
static asio::awaitable<void> challenge_impl(std::shared_ptr<relay::Link> l, std::array<uint8_t, relay::kNonceLen> n,
                                            relay::Frame* out) {
  co_await l->server_handshake();
  Bytes magic(relay::kMagic.begin(), relay::kMagic.end());
  co_await l->write(relay::encode_frame(FrameType::challenge, magic, n));
  *out = co_await l->read_frame();
}

asio::awaitable<void> RelayServer::State::challenge(std::shared_ptr<relay::Link> link,
                                                    std::array<uint8_t, relay::kNonceLen> nonce, relay::Frame* out) {
  co_await challenge_impl(std::move(link), nonce, out);
}

asio::awaitable<void> RelayServer::State::close_after(std::shared_ptr<relay::Link> link,
                                                      std::chrono::steady_clock::duration d) {
  co_await detail::sleep_for(d);
  // Closing the link makes a handshake or read still pending on it fail.
  link->close();
}

}  // namespace zn::quic
