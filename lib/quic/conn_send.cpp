// A connection's sending: the packets ngtcp2 writes from its streams, flushed once per batch of
// datagrams (a batch that brought stream data a few strand turns later, so that a reply carries the
// ACK), and its timer.

#include <algorithm>
#include <array>

#include <asio/experimental/as_tuple.hpp>

#include "quic/conn_impl.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/net_functions.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kTimerSlack = kMs;
// Strand turns a batch that brought stream data waits before its flush, so that a reply the
// reader writes at once carries the ACK. (ngtcp2 0.12 takes a packet number skipped by an ACK-only
// packet for a gap and acknowledges the next packet at once: once ACK-only packets alternate with
// data, every data packet is answered by one, doubling the packets of a request/response
// exchange.)
constexpr int kReplyTurns = 3;

}  // namespace

void ConnImpl::schedule_flush() {
  if (flush_posted_ || state_ == State::closed) return;
  flush_posted_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// Inside a batch of datagrams (inside ngtcp2, even) waiters cannot run; they are resumed right
// after the batch, on the spot, so a reader's reply goes out in the same strand turn.
void ConnImpl::notify() {
  if (ep_->in_packet()) {
    if (!wake_pending_) {
      wake_pending_ = true;
      ep_->touch(shared_from_this());
    }
  } else {
    wake_.wake();
  }
  if (observer) observer->wake();
}

void ConnImpl::wake_after_batch() {
  if (!wake_pending_) return;
  wake_pending_ = false;
  wake_.wake_inline();
}

void ConnImpl::flush_after_replies() {
  if (deferred_ || state_ == State::closed) return;
  deferred_ = true;
  asio::post(ep_->strand, [self = shared_from_this(), gen = flushes_] { self->deferred_step(gen, kReplyTurns); });
}

void ConnImpl::deferred_step(uint64_t gen, int turns) {
  if (flushes_ != gen) {
    deferred_ = false;  // a flush since the batch took its ACK along
    return;
  }
  if (turns > 0) {
    asio::post(ep_->strand, [self = shared_from_this(), gen, turns] { self->deferred_step(gen, turns - 1); });
    return;
  }
  deferred_ = false;
  flush();
}

void ConnImpl::flush() {
  if (state_ != State::open && state_ != State::handshaking) return;
  ++flushes_;
  if (!timer_running_) start_timer();
  std::array<uint8_t, 1500> buf;
  size_t bufsize = std::min<size_t>(netlib().ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), buf.size());
  size_t quantum = netlib().ngtcp2_conn_get_send_quantum(conn_);
  size_t max_packets = std::clamp<size_t>(quantum / std::max<size_t>(bufsize, 1), 1, 64);
  size_t packets = 0;
  uint64_t ts = now_ns();
  ngtcp2_path_storage ps;
  netlib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  bool stop = false;
  bool held = false;  // stream data waits on the congestion window or pacing
  std::vector<std::shared_ptr<StreamState>> pending;
  for (auto& [id, s] : streams_) {
    bool data = s->handed < s->written && !s->blocked && !s->stopped;
    bool fin = s->fin_wanted && !s->fin_sent && s->handed == s->written && !s->stopped;
    if (data || fin) pending.push_back(s);
  }
  for (auto& s : pending) {
    while (!stop) {
      bool has_data = s->handed < s->written && !s->blocked;
      if (has_data && netlib().ngtcp2_conn_get_max_data_left(conn_) == 0) has_data = false;
      bool fin = s->fin_wanted && !s->fin_sent;
      if (!has_data && !(fin && s->handed == s->written)) break;
      std::array<ngtcp2_vec, 16> vecs;
      size_t nvec = 0;
      uint64_t total = 0;
      if (has_data) {
        uint64_t skip = s->handed - s->chunks_base;
        for (auto& chunk : s->chunks) {
          if (nvec == vecs.size()) break;
          if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
          }
          vecs[nvec].base = const_cast<uint8_t*>(chunk.data() + skip);
          vecs[nvec].len = chunk.size() - skip;
          total += vecs[nvec].len;
          ++nvec;
          skip = 0;
        }
      }
      bool with_fin = fin && s->handed + total == s->written;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (with_fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      ngtcp2_ssize ndatalen = -1;
      auto n = netlib().ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), bufsize, &ndatalen, flags, s->id,
                                         vecs.data(), nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          s->handed += static_cast<uint64_t>(ndatalen);
          if (with_fin && s->handed == s->written) s->fin_sent = true;
          notify();
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          break;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (!s->stopped) s->stopped = 0;
          notify();
          break;
        }
        ngtcp2_connection_close_error cc{};
        netlib().ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
        abandon({CloseInfo::Kind::local_transport, 0, netlib().ngtcp2_strerror(static_cast<int>(n))});
        return;
      }
      if (n == 0) {
        stop = true;
        held = true;
        break;
      }
      if (ndatalen >= 0) {
        s->handed += static_cast<uint64_t>(ndatalen);
        if (with_fin && s->handed == s->written) s->fin_sent = true;
        notify();
      }
      ep_->send_packet(ps.path, buf.data(), static_cast<size_t>(n), this);
      if (++packets >= max_packets) stop = true;
    }
    if (stop) break;
  }
  while (!stop) {
    auto n = netlib().ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), bufsize, nullptr,
                                       NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
      abandon({CloseInfo::Kind::local_transport, 0, netlib().ngtcp2_strerror(static_cast<int>(n))});
      return;
    }
    if (n == 0) break;
    ep_->send_packet(ps.path, buf.data(), static_cast<size_t>(n), this);
    if (++packets >= max_packets) stop = true;
  }
  // Pacing before the first RTT sample would use the 333 ms initial RTT and hold the handshake's
  // second flight back by ~20 ms; pace only once a real sample exists.
  ngtcp2_conn_stat st;
  netlib().ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX) netlib().ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (st.bytes_in_flight > 0 && unanswered_since_.load(std::memory_order_relaxed) == 0)
    unanswered_since_.store(ts, std::memory_order_relaxed);
  {
    rt::MutexLock lock(info_mu_);
    // The direct path's RTT is its probes'; QUIC's estimate is the path it has, while relayed.
    for (auto& p : info_paths_.paths)
      if (p.relay == path_info_.relay && !direct_) p.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  }
  if (stop && packets >= max_packets) schedule_flush();
  credit_unflushed_ = 0;
  arm_timer(held || !handshake_confirmed_, ts);
}

void ConnImpl::arm_timer(bool precise, uint64_t now) {
  if (state_ != State::open && state_ != State::handshaking) return;
  uint64_t exp = netlib().ngtcp2_conn_get_expiry(conn_);
  // Deadlines a few microseconds away (the ACK delay is an eighth of the RTT, pacing a fraction of
  // a microsecond per small packet) would re-arm the timer after nearly every packet, and a timer
  // syscall costs more than the packet. When no data waits to be sent, nothing is lost by handling
  // them a little later: an ACK then usually rides on the next data packet instead.
  if (!precise && exp != UINT64_MAX) exp = std::max(exp, now + kTimerSlack);
  if (exp >= timer_at_) return;  // an earlier wake re-arms itself
  timer_at_ = exp;
  timer_.expires_at(exp == UINT64_MAX ? asio::steady_timer::time_point::max()
                                      : asio::steady_timer::time_point(std::chrono::nanoseconds(exp)));
}

void ConnImpl::start_timer() {
  timer_running_ = true;
  rt::spawn_detached(ep_->strand, "connection timer_loop", timer_loop());
}

asio::awaitable<void> ConnImpl::timer_loop() {
  auto keep = shared_from_this();
  while (state_ != State::closed) {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state_ == State::closed) break;
    uint64_t now = now_ns();
    if (now < timer_at_) continue;  // moved earlier or later: wait for the new deadline
    if (state_ == State::closing || state_ == State::draining) {
      if (now >= close_deadline_) {
        state_ = State::closed;
        ep_->conn_ended(shared_from_this());
        break;
      }
      continue;
    }
    timer_at_ = UINT64_MAX;
    timer_.expires_at(asio::steady_timer::time_point::max());
    int rv = netlib().ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      if (rv == NGTCP2_ERR_IDLE_CLOSE)
        abandon({CloseInfo::Kind::idle_timeout, 0, {}});
      else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
        abandon({CloseInfo::Kind::local_transport, 0, "handshake timed out"});
      else
        abandon({CloseInfo::Kind::local_transport, 0, netlib().ngtcp2_strerror(rv)});
      break;
    }
    flush();
  }
  timer_running_ = false;
}

}  // namespace zn::quic::detail
