#pragma once
// Internal: one QUIC connection over ngtcp2 + GnuTLS. Lives on its endpoint's strand; the public
// `Connection` and stream handles reach it through `on_strand`. Its pieces: conn_impl.cpp (set-up,
// TLS and the peer's identity, packets in, closing), conn_streams.cpp, conn_send.cpp (flushing and
// the timer), conn_paths.cpp (the control stream and the paths it reports).

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/net_functions.hpp"
#include "quic/strand.hpp"
#include "quic/types.hpp"
#include "rt/thread_safety.hpp"

namespace zn::quic::detail {

class EndpointImpl;
struct EndpointConfig;

uint64_t now_ns();

struct StreamState {
  int64_t id = -1;
  // Send side. ngtcp2 keeps pointers into the chunks until it has seen them acknowledged.
  //
  // Writes are queued in blocks of at least kSendBlock bytes of room (one written whole when larger),
  // filled in place and never moved: a run of stream data the size of a packet then lies in at most
  // three pieces of memory, and so does every STREAM frame ngtcp2 makes of it, first sent or joined
  // with others to be sent again. ngtcp2 0.12 takes a frame of four or more pieces from the heap, and
  // when it later trims such a frame to fewer (what the peer acknowledged meanwhile) it returns it to
  // its own pool as if it came from there, which loses it when the connection ends.
  static constexpr size_t kSendBlock = 16 << 10;
  void queue(Bytes data);
  std::deque<Bytes> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t written = 0;      // bytes given to write_all
  uint64_t handed = 0;       // bytes handed to ngtcp2
  uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;
  std::optional<uint64_t> stopped;  // the peer asked us to stop sending (code)
  // Receive side.
  Bytes rbuf;
  size_t rpos = 0;
  uint64_t received = 0;
  bool fin_received = false;
  std::optional<uint64_t> reset;  // the peer reset its sending side (code)
  bool closed = false;
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool client);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // Set up as the dialling side over `path`, expecting `expected` to answer, with one ALPN.
  void init_client(const ngtcp2_path& path, const EndpointId& expected, const std::string& alpn,
                   PathInfo info);
  // Set up as the accepting side for a first packet whose header is `hd`; `odcid` is the
  // client's first destination CID when `hd` carries a valid Retry token.
  void init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, PathInfo info,
                   const ngtcp2_cid* odcid = nullptr);

  // A datagram for this connection arrived on `path`.
  void on_datagram(const ngtcp2_path& path, const uint8_t* data, size_t len);
  // Writes what ngtcp2 has to send and re-arms the timer. The endpoint calls it once after each
  // batch of datagrams for the connection.
  void flush();
  void schedule_flush();
  // Flushes a few strand turns later unless something flushes first (see kReplyTurns).
  void flush_after_replies();

  // Closes with an application code and reason (no-op once closing).
  void close_app(uint64_t code, const std::string& reason);
  // Ends at once without sending anything (endpoint gone, abandoned dial).
  void abandon(CloseInfo info);

  asio::awaitable<void> handshake();  // dialler: waits for confirmation
  asio::awaitable<std::shared_ptr<StreamState>> open_bi();
  asio::awaitable<std::shared_ptr<StreamState>> accept_bi();
  asio::awaitable<void> write(std::shared_ptr<StreamState> s, Bytes data);
  asio::awaitable<void> finish(std::shared_ptr<StreamState> s);
  asio::awaitable<size_t> read_some(std::shared_ptr<StreamState> s, uint8_t* out, size_t len);
  asio::awaitable<CloseInfo> wait_closed();
  asio::awaitable<std::optional<PathSnapshot>> next_paths(uint64_t& seen);

  // Thread-safe views.
  std::optional<CloseInfo> close_info_now() const;
  bool close_requested() const;
  void request_close(uint64_t code, std::string reason);
  PathSnapshot paths_now() const;
  // When the peer stopped answering: the send of the first packet it owes an acknowledgement that
  // went out after the last packet heard from it; 0 while it owes none.
  uint64_t unanswered_since() const { return unanswered_since_.load(std::memory_order_relaxed); }
  // Stream bytes written and not acknowledged by the peer yet, over the open streams.
  uint64_t unacknowledged() const { return unacknowledged_.load(std::memory_order_relaxed); }

  State state() const { return state_; }
  bool is_client() const { return client_; }
  bool got_packet() const { return got_packet_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  bool handshake_done() const { return handshake_completed_; }
  Strand strand() const;

  // Callbacks from ngtcp2 / GnuTLS.
  int verify_peer(gnutls_session_t session);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(int64_t id, uint64_t code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_stop_sending(int64_t id, uint64_t code);
  int on_extend_stream_data(int64_t id);
  int on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);

  ngtcp2_conn* raw() const { return conn_; }
  // CIDs the endpoint routes to this connection (kept by the endpoint).
  std::vector<std::string> cids;
  // In the endpoint's list of connections to flush after the current batch of datagrams.
  bool touched = false;
  bool delivered = false;  // the current batch brought stream data
  bool half_open = false;  // server side, handshake not yet complete (counted by the endpoint)
  const PathInfo& path_info() const { return path_info_; }
  // The path ngtcp2 sends on now (null before set-up).
  const ngtcp2_path* current_path() const { return conn_ ? netlib().ngtcp2_conn_get_path(conn_) : nullptr; }
  // Resumes, inline, the waiters a batch of datagrams woke (called after the batch, outside ngtcp2).
  void wake_after_batch();
  uint64_t flush_count() const { return flushes_; }
  // Woken along with the connection's own waiters (a dial racing several paths).
  Wake* observer = nullptr;
  ngtcp2_crypto_conn_ref* conn_ref() { return &conn_ref_; }
  // A direct path to the peer took over from the relay (or gave way, with nothing): the endpoint
  // sends this relayed connection's packets there. Changes the path list when the address does.
  void set_direct(std::optional<asio::ip::udp::endpoint> addr, std::chrono::nanoseconds rtt);
  bool has_direct() const { return direct_.has_value(); }
  // Sends our candidate addresses on the control stream, if the peer speaks it.
  void send_candidates(const std::vector<asio::ip::udp::endpoint>& addrs);
  // The application knows the peer (a teammate, a joiner whose request checked): the connection may
  // punch, and one that began direct keeps the relay as its standby. Until then nothing the peer
  // names is probed.
  void allow_direct();
  bool direct_allowed() const { return direct_allowed_; }
  // A connection that began direct: the relay it goes through while its direct path is silent
  // (nothing while it is on that path or no relay link is up). Changes the path list.
  void set_standby(std::optional<RelayUrl> relay);
  // The relay its dial named, for a connection that began direct (the peer's own relay).
  const std::optional<RelayUrl>& dialled_relay() const { return dialled_relay_; }
  void set_dialled_relay(RelayUrl url) { dialled_relay_ = std::move(url); }
  // The transport settings every connection of either side starts with, under `cfg`'s limits.
  static void common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const EndpointConfig& cfg);

 private:
  void setup_tls(const std::string* client_alpn);
  void notify();
  void enter_closed(CloseInfo info, bool keep_cids);
  void handle_read_error(int rv);
  void arm_timer(bool precise, uint64_t now);
  void start_timer();
  asio::awaitable<void> timer_loop();
  void update_paths(bool changed);
  std::shared_ptr<StreamState> stream(int64_t id);

  std::shared_ptr<EndpointImpl> ep_;
  bool client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage ps_{};
  PathInfo path_info_;

  State state_ = State::handshaking;
  std::optional<EndpointId> expected_;
  EndpointId remote_id_{};
  bool id_verified_ = false;
  std::string alpn_;
  std::string verify_error_;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool got_packet_ = false;
  bool flush_posted_ = false;
  uint64_t credit_unflushed_ = 0;  // flow-control credit returned since the last flush
  uint64_t flushes_ = 0;
  bool deferred_ = false;
  bool wake_pending_ = false;  // woken during a batch; resumed after it
  void deferred_step(uint64_t gen, int turns);
  std::optional<CloseInfo> close_;
  Bytes close_pkt_;
  uint64_t received_while_closing_ = 0;

  // The control stream of a relayed connection (punch_proto.hpp): ours, and the peer's.
  void start_control();
  void on_control_data(const uint8_t* data, size_t len);
  std::shared_ptr<StreamState> control_out_;
  int64_t control_in_ = -1;
  bool control_broken_ = false;  // the peer sent a message over the size limit: the rest is ignored
  Bytes control_buf_;
  bool direct_allowed_ = false;
  // The peer's latest candidates, held until the application lets the connection punch.
  std::optional<std::vector<asio::ip::udp::endpoint>> held_candidates_;
  std::optional<RelayUrl> standby_, dialled_relay_;
  std::optional<asio::ip::udp::endpoint> direct_;
  std::chrono::nanoseconds direct_rtt_{0};

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> incoming_;
  Wake wake_;
  asio::steady_timer timer_;
  uint64_t timer_at_ = UINT64_MAX;
  uint64_t close_deadline_ = UINT64_MAX;
  bool timer_running_ = false;

  std::atomic<uint64_t> unanswered_since_{0};
  std::atomic<uint64_t> unacknowledged_{0};

  mutable rt::Mutex info_mu_;
  std::optional<CloseInfo> info_close_ GUARDED_BY(info_mu_);
  bool info_close_requested_ GUARDED_BY(info_mu_) = false;
  PathSnapshot info_paths_ GUARDED_BY(info_mu_);
  uint64_t path_version_ GUARDED_BY(info_mu_) = 0;
};

}  // namespace zn::quic::detail
