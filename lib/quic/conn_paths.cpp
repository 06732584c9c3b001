// A connection's side of direct paths (the endpoint's is direct_paths.cpp): its control stream, which
// carries candidate addresses once the application allows it, and the paths it reports.

#include "quic/conn_impl.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/net_functions.hpp"
#include "quic/punch_proto.hpp"

namespace zn::quic::detail {

// Acts on the first call only, and not at all once closed. The flag is set before the held list is
// replayed, so lists that arrive later go straight to the endpoint from on_control_data.
void ConnImpl::allow_direct() {
  if (direct_allowed_ || close_) return;
  direct_allowed_ = true;
  start_control();
  if (held_candidates_) {
    auto addrs = std::move(*held_candidates_);
    held_candidates_.reset();
    ep_->on_peer_candidates(*this, std::move(addrs), true);
  }
}

// Does nothing until the handshake has completed. A later call has to come from elsewhere, because
// allow_direct returns early once its flag is set.
void ConnImpl::start_control() {
  if (control_out_ || close_ || !ep_->config().direct_paths || !handshake_completed_) return;
  if (state_ != State::open && state_ != State::handshaking) return;
  if (netlib().ngtcp2_conn_get_streams_uni_left(conn_) == 0) return;  // the peer does not speak it
  int64_t id = -1;
  if (netlib().ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return;
  control_out_ = std::make_shared<StreamState>();
  control_out_->id = id;
  // flush() sends only from streams in this map, and on_acked finds the stream here to release its
  // chunks.
  streams_[id] = control_out_;
  send_candidates(ep_->own_candidates());
}

void ConnImpl::send_candidates(const std::vector<asio::ip::udp::endpoint>& addrs) {
  if (!control_out_ || close_) return;
  auto msg = punch::encode_candidates(addrs);
  // Raised together with the queued bytes: flush() sends while handed is below written, and
  // on_acked takes the same bytes off unacknowledged_ again.
  control_out_->written += msg.size();
  unacknowledged_.fetch_add(msg.size(), std::memory_order_relaxed);
  control_out_->queue(std::move(msg));
  flush();
}

void ConnImpl::on_control_data(const uint8_t* data, size_t len) {
  if (control_broken_) return;
  // Stream data can split a message anywhere, so bytes collect here and an unfinished tail waits
  // for the next call.
  control_buf_.insert(control_buf_.end(), data, data + len);
  auto used = punch::read_control(control_buf_, [&](uint8_t type, std::span<const uint8_t> payload) {
    if (type == punch::kCandidates) {
      if (auto addrs = punch::decode_candidates(payload)) {
        // A peer the application has not taken yet steers no probe: its list waits.
        if (direct_allowed_)
          ep_->on_peer_candidates(*this, std::move(*addrs));
        else
          held_candidates_ = std::move(*addrs);
      }
    }
    // Other types are messages of later versions: skipped.
  });
  if (!used) {
    control_broken_ = true;
    control_buf_.clear();
    return;
  }
  control_buf_.erase(control_buf_.begin(), control_buf_.begin() + static_cast<ptrdiff_t>(*used));
}

void ConnImpl::set_direct(std::optional<asio::ip::udp::endpoint> addr, std::chrono::nanoseconds rtt) {
  bool changed = addr != direct_;
  direct_ = addr;
  // A new RTT alone refreshes the snapshot but leaves the version as it was, so next_paths does
  // not report it.
  direct_rtt_ = rtt;
  update_paths(changed);
  if (changed) notify();
}

void ConnImpl::set_standby(std::optional<RelayUrl> relay) {
  bool changed = relay != standby_;
  standby_ = std::move(relay);
  update_paths(changed);
  if (changed) notify();
}

// Rebuilds the whole list, which stays empty before the handshake completes and after close. The
// last entry added is the selected one: with a base path of id 0 and a direct address, the list
// holds 0 and 1, and 1 is selected.
void ConnImpl::update_paths(bool changed) {
  rt::MutexLock lock(info_mu_);
  info_paths_.paths.clear();
  info_paths_.selected.reset();
  if (handshake_completed_ && !close_) {
    PathInfo p = path_info_;
    if (conn_) {
      ngtcp2_conn_stat st;
      netlib().ngtcp2_conn_get_conn_stat(conn_, &st);
      p.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    }
    info_paths_.paths.push_back(p);
    info_paths_.selected = p.id;
    if (standby_ && !path_info_.relay) {
      PathInfo r;
      r.id = p.id + 1;
      r.relay = true;
      r.relay_url = standby_;
      info_paths_.paths.push_back(r);
      info_paths_.selected = r.id;
    }
    if (direct_) {
      PathInfo d;
      d.id = p.id + 1;
      d.remote = *direct_;
      d.rtt = direct_rtt_;
      info_paths_.paths.push_back(d);
      info_paths_.selected = d.id;
    }
  }
  if (changed) ++path_version_;
}

// Changes coalesce: if the version went from 2 to 5 since the last call, the caller gets one
// snapshot and seen becomes 5.
asio::awaitable<std::optional<PathSnapshot>> ConnImpl::next_paths(uint64_t& seen) {
  auto keep = shared_from_this();
  while (true) {
    if (close_) co_return std::nullopt;
    {
      // The scope releases the mutex before the coroutine suspends below.
      rt::MutexLock lock(info_mu_);
      if (path_version_ != seen && !info_paths_.paths.empty()) {
        seen = path_version_;
        co_return info_paths_;
      }
    }
    co_await wake_.wait();
  }
}

PathSnapshot ConnImpl::paths_now() const {
  rt::MutexLock lock(info_mu_);
  return info_paths_;
}

}  // namespace zn::quic::detail
