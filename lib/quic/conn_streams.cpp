// A connection's streams: what ngtcp2 reports of them, and the calls of Connection's streams (open,
// accept, write, finish, read); credit goes back as the reader consumes.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quic/conn_impl.hpp"
#include "quic/net_functions.hpp"
#include "rt/error.hpp"

namespace zn::quic::detail {

namespace {

// Consumed bytes worth returning as credit at once; less waits for the next packet we send
// anyway (the windows are far larger, so the peer never stalls on it).
constexpr uint64_t kCreditFlush = 64 << 10;
// Bytes a writer may queue beyond what the transport has taken before write() waits.
constexpr uint64_t kSendBacklog = 256 << 10;

Error closed_error(const CloseInfo& info) { return Error(info.text(), "closed"); }

}  // namespace

void StreamState::queue(Bytes data) {
  if (!chunks.empty() && chunks.back().capacity() - chunks.back().size() >= data.size()) {
    // Within the room it has: the bytes already there, which ngtcp2 may point into, stay put.
    chunks.back().insert(chunks.back().end(), data.begin(), data.end());
  } else if (data.size() >= kSendBlock) {
    chunks.push_back(std::move(data));
  } else {
    Bytes block;
    block.reserve(kSendBlock);
    block.insert(block.end(), data.begin(), data.end());
    chunks.push_back(std::move(block));
  }
}

std::shared_ptr<StreamState> ConnImpl::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int ConnImpl::on_stream_open(int64_t id) {
  if (!netlib().ngtcp2_is_bidi_stream(id)) {
    if (control_in_ < 0) control_in_ = id;  // the peer may open one (initial_max_streams_uni)
    return 0;
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  incoming_.push_back(id);
  notify();
  return 0;
}

int ConnImpl::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  if (id == control_in_) {
    // Taken at once, so its credit goes straight back; a message is at most a few hundred bytes.
    on_control_data(data, len);
    netlib().ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    netlib().ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  auto s = stream(id);
  if (!s) return 0;
  if (s->rpos > 0 && s->rpos >= s->rbuf.size() / 2) {
    s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<ptrdiff_t>(s->rpos));
    s->rpos = 0;
  }
  s->rbuf.insert(s->rbuf.end(), data, data + len);
  s->received += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  delivered = true;
  notify();
  return 0;
}

int ConnImpl::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto s = stream(id);
  if (!s) return 0;
  const uint64_t acked = std::min(std::max(s->acked, offset + len), s->written);
  unacknowledged_.fetch_sub(acked - std::min(s->acked, acked), std::memory_order_relaxed);
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
         s->chunks_base + s->chunks.front().size() <= s->handed) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  return 0;
}

int ConnImpl::on_stream_close(int64_t id, uint64_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->closed = true;
  // What the peer will never acknowledge now no longer counts as on its way.
  const auto& s = *it->second;
  if (s.written > s.acked) unacknowledged_.fetch_sub(s.written - s.acked, std::memory_order_relaxed);
  bool remote = (id & 1) != (client_ ? 0 : 1);
  if (remote && netlib().ngtcp2_is_bidi_stream(id)) netlib().ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  streams_.erase(it);
  notify();
  return 0;
}

int ConnImpl::on_stream_reset(int64_t id, uint64_t code) {
  if (auto s = stream(id)) s->reset = code;
  notify();
  return 0;
}

int ConnImpl::on_stop_sending(int64_t id, uint64_t code) {
  if (auto s = stream(id)) s->stopped = code;
  notify();
  return 0;
}

int ConnImpl::on_extend_stream_data(int64_t id) {
  if (auto s = stream(id)) s->blocked = false;
  return 0;
}

asio::awaitable<std::shared_ptr<StreamState>> ConnImpl::open_bi() {
  auto keep = shared_from_this();
  while (true) {
    if (close_) throw closed_error(*close_);
    if (state_ == State::open && netlib().ngtcp2_conn_get_streams_bidi_left(conn_) > 0) break;
    co_await wake_.wait();
  }
  int64_t id = -1;
  int rv = netlib().ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) throw Error(fmt::format("couldn't open a stream: {}", netlib().ngtcp2_strerror(rv)));
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  co_return s;
}

asio::awaitable<std::shared_ptr<StreamState>> ConnImpl::accept_bi() {
  auto keep = shared_from_this();
  while (incoming_.empty()) {
    if (close_) throw closed_error(*close_);
    co_await wake_.wait();
  }
  int64_t id = incoming_.front();
  incoming_.pop_front();
  auto it = streams_.find(id);
  if (it != streams_.end()) co_return it->second;
  // Opened and already closed by the peer before we looked: hand over what it sent.
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->fin_received = true;
  co_return s;
}

asio::awaitable<void> ConnImpl::write(std::shared_ptr<StreamState> s, Bytes data) {
  auto keep = shared_from_this();
  if (close_) throw closed_error(*close_);
  if (s->fin_wanted) throw Error("stream already finished");
  if (s->stopped) throw Error(fmt::format("peer stopped the stream (code {})", *s->stopped));
  if (data.empty()) co_return;
  s->written += data.size();
  unacknowledged_.fetch_add(data.size(), std::memory_order_relaxed);
  uint64_t target = s->written;
  s->queue(std::move(data));
  flush();
  // The chunk stays queued until acknowledged, so the caller may go on at once; only a backlog
  // the transport has not taken yet (flow control, congestion) makes it wait.
  while (s->written - s->handed > kSendBacklog && s->handed < target) {
    if (close_) throw closed_error(*close_);
    if (s->stopped) throw Error(fmt::format("peer stopped the stream (code {})", *s->stopped));
    co_await wake_.wait();
  }
}

asio::awaitable<void> ConnImpl::finish(std::shared_ptr<StreamState> s) {
  auto keep = shared_from_this();
  if (s->fin_wanted) co_return;
  s->fin_wanted = true;
  flush();
  while (!s->fin_sent) {
    if (close_) throw closed_error(*close_);
    if (s->stopped) co_return;
    co_await wake_.wait();
  }
}

asio::awaitable<size_t> ConnImpl::read_some(std::shared_ptr<StreamState> s, uint8_t* out, size_t len) {
  auto keep = shared_from_this();
  while (true) {
    size_t avail = s->rbuf.size() - s->rpos;
    if (avail > 0 && len > 0) {
      size_t n = std::min(avail, len);
      std::memcpy(out, s->rbuf.data() + s->rpos, n);
      s->rpos += n;
      if (s->rpos == s->rbuf.size()) {
        s->rbuf.clear();
        s->rpos = 0;
      }
      // Credit goes back only as the application consumes data.
      if (state_ == State::open) {
        if (!s->closed) netlib().ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
        netlib().ngtcp2_conn_extend_max_offset(conn_, n);
        credit_unflushed_ += n;
        if (credit_unflushed_ >= kCreditFlush) schedule_flush();
      }
      co_return n;
    }
    if (s->reset) throw Error(fmt::format("peer reset the stream (code {})", *s->reset));
    if (s->fin_received) co_return 0;
    if (close_) throw closed_error(*close_);
    co_await wake_.wait();
  }
}

}  // namespace zn::quic::detail
