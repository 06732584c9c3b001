#include "quic/conn_impl.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "quic/endpoint_impl.hpp"
#include "quic/punch_proto.hpp"
#include "quic/net_functions.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

namespace {

constexpr uint64_t kMs = 1'000'000;
// A duration as ngtcp2 counts it.
uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(std::chrono::nanoseconds(d).count()); }
constexpr uint64_t kTimerSlack = kMs;
// Consumed bytes worth returning as credit at once; less waits for the next packet we send
// anyway (the windows are far larger, so the peer never stalls on it).
constexpr uint64_t kCreditFlush = 64 << 10;
// Bytes a writer may queue beyond what the transport has taken before write() waits.
constexpr uint64_t kSendBacklog = 256 << 10;
// Strand turns a batch that brought stream data waits before its flush, so that a reply the
// reader writes at once carries the ACK. (ngtcp2 0.12 takes a packet number skipped by an ACK-only
// packet for a gap and acknowledges the next packet at once: once ACK-only packets alternate with
// data, every data packet is answered by one, doubling the packets of a request/response
// exchange.)
constexpr int kReplyTurns = 3;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// ngtcp2 asks for randomness often and for non-secret uses (padding, packet numbers); a
// per-thread generator keeps that off the getrandom syscall.
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(gen());
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->raw(); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  return self(ud)->on_recv_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return self(ud)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_close(id, code);
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_reset(id, code);
}
int cb_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  return self(ud)->on_stop_sending(id, code);
}
int cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return self(ud)->on_extend_stream_data(id);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return self(ud)->on_new_cid(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->on_remove_cid(cid); }

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = netlib().ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = netlib().ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = netlib().ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = netlib().ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = netlib().ngtcp2_crypto_encrypt_cb;
  cb.decrypt = netlib().ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = netlib().ngtcp2_crypto_hp_mask_cb;
  cb.update_key = netlib().ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = netlib().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = netlib().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = netlib().ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = netlib().ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_stream_data = cb_extend_stream_data;
  return cb;
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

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

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool client)
    : ep_(std::move(ep)), client_(client), wake_(ep_->strand), timer_(ep_->strand) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

ConnImpl::~ConnImpl() {
  if (conn_) netlib().ngtcp2_conn_del(conn_);
  if (tls_) netlib().gnutls_deinit(tls_);
}

Strand ConnImpl::strand() const { return ep_->strand; }

void ConnImpl::common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                               const EndpointConfig& cfg) {
  netlib().ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout = ns(cfg.limits.handshake);
  settings.max_window = 24 << 20;
  settings.max_stream_window = 16 << 20;
  netlib().ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 4 << 20;
  params.initial_max_streams_bidi = 100;
  // One unidirectional stream: the control stream of a relayed connection (punch_proto.hpp). A peer
  // that allows none does not speak it, and its connections stay on the path they have.
  params.initial_max_streams_uni = 1;
  params.max_idle_timeout = ns(cfg.limits.idle);
  params.active_connection_id_limit = 4;
  // We acknowledge at our own pace: once per batch of datagrams, a batch with stream data a few
  // strand turns later so that a reply carries the ACK. ngtcp2 0.12 puts an ACK into a packet only
  // once it is due, after min(max_ack_delay, RTT/8); with a reply written sooner than that (a relayed
  // path, RTT ~100 us) the reply went without it and an ACK-only packet followed. A zero delay
  // makes every packet we write carry what is owed.
  params.max_ack_delay = 0;
}

void ConnImpl::init_client(const ngtcp2_path& path, const EndpointId& expected, const std::string& alpn,
                           PathInfo info) {
  expected_ = expected;
  path_info_ = std::move(info);
  netlib().ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  common_settings(settings, params, ep_->config());
  if (auto rtt = ep_->config().initial_rtt) settings.initial_rtt = std::chrono::nanoseconds(*rtt).count();
  if (!ep_->config().direct_paths) params.initial_max_streams_uni = 0;  // as endpoints before them
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  auto cb = make_callbacks(true);
  int rv = netlib().ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw Error(fmt::format("couldn't start a connection: {}", netlib().ngtcp2_strerror(rv)));
  netlib().ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->config().limits.idle / 2));
  ep_->register_cid(cid_key(scid.data, scid.datalen), shared_from_this());
  setup_tls(&alpn);
}

void ConnImpl::init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, PathInfo info,
                           const ngtcp2_cid* odcid) {
  path_info_ = std::move(info);
  netlib().ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  common_settings(settings, params, ep_->config());
  if (!ep_->config().direct_paths) params.initial_max_streams_uni = 0;  // as endpoints before them
  if (odcid) {
    // After a Retry: the client's first CID, and the one our Retry gave it.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid = random_cid();
  if (netlib().ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   ep_->reset_secret().data(), ep_->reset_secret().size(),
                                                   &scid) != 0)
    throw Error("couldn't make a reset token");
  params.stateless_reset_token_present = 1;
  auto cb = make_callbacks(false);
  int rv = netlib().ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) throw Error(fmt::format("couldn't accept a connection: {}", netlib().ngtcp2_strerror(rv)));
  netlib().ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->config().limits.idle / 2));
  // The client keeps using its own choice of our CID until it hears from us.
  ep_->register_cid(cid_key(scid.data, scid.datalen), shared_from_this());
  ep_->register_cid(cid_key(hd.dcid.data, hd.dcid.datalen), shared_from_this());
  setup_tls(nullptr);
}

namespace {

// A QUIC TLS session of either side, reaching its connection through `ref`; `tls` is set as soon as
// the session exists, so the caller frees it whatever fails after.
void start_tls(gnutls_session_t& tls, bool client, ngtcp2_crypto_conn_ref* ref,
               gnutls_certificate_credentials_t credentials) {
  unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (netlib().gnutls_init(&tls, flags) != 0) throw Error("couldn't start TLS");
  if (netlib().gnutls_priority_set_direct(tls, kPriority, nullptr) != 0) throw Error("couldn't set TLS priorities");
  int rv = client ? netlib().ngtcp2_crypto_gnutls_configure_client_session(tls)
                  : netlib().ngtcp2_crypto_gnutls_configure_server_session(tls);
  if (rv != 0) throw Error("couldn't set up QUIC TLS");
  netlib().gnutls_session_set_ptr(tls, ref);
  if (netlib().gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0)
    throw Error("couldn't set TLS credentials");
}

}  // namespace

void ConnImpl::setup_tls(const std::string* client_alpn) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  start_tls(tls_, client_, &conn_ref_, ep_->credentials());
  std::vector<gnutls_datum_t> protos;
  if (client_alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(client_alpn->data())),
                      static_cast<unsigned>(client_alpn->size())});
  } else {
    for (auto& a : ep_->alpns())
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    netlib().gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  }
  if (!protos.empty() &&
      netlib().gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                GNUTLS_ALPN_MANDATORY) != 0)
    throw Error("couldn't set ALPN");
  netlib().ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

// The peer's key is its identity: take it from the raw public key it proved in the handshake
// (GnuTLS has already checked its CertificateVerify signature) and, when dialling, insist on the
// id that was dialled.
int ConnImpl::verify_peer(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* peers = netlib().gnutls_certificate_get_peers(session, &n);
  if (!peers || n == 0) {
    verify_error_ = "peer presented no key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (netlib().gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    verify_error_ = "peer presented a certificate instead of a raw public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_pubkey_t pk = nullptr;
  if (netlib().gnutls_pubkey_init(&pk) != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  int result = GNUTLS_E_CERTIFICATE_ERROR;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  if (netlib().gnutls_pubkey_import(pk, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
      netlib().gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      netlib().gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) == 0 && x.size == 32) {
    EndpointId id;
    std::memcpy(id.bytes.data(), x.data, 32);
    // A small-order key "verifies" a trivial signature of anything: presenting one needs no secret.
    if (!id.is_valid_point()) {
      verify_error_ = fmt::format("peer key {} is not a valid Ed25519 key", id.hex());
    } else if (expected_ && *expected_ != id) {
      verify_error_ = fmt::format("peer key mismatch: expected {} got {}", expected_->hex(), id.hex());
    } else {
      remote_id_ = id;
      id_verified_ = true;
      result = 0;
    }
  } else {
    verify_error_ = "peer key is not an Ed25519 key";
  }
  if (x.data) tls_free(x.data);
  netlib().gnutls_pubkey_deinit(pk);
  return result;
}

int ConnImpl::on_handshake_completed() {
  if (!id_verified_) return NGTCP2_ERR_CALLBACK_FAILURE;
  gnutls_datum_t proto{};
  if (netlib().gnutls_alpn_get_selected_protocol(tls_, &proto) == 0)
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  handshake_completed_ = true;
  if (half_open) ep_->half_open_done(*this);
  if (!client_) {
    state_ = State::open;
    ep_->queue_accepted(shared_from_this());
  }
  update_paths(true);
  notify();
  return 0;
}

void ConnImpl::allow_direct() {
  if (direct_allowed_ || close_) return;
  direct_allowed_ = true;
  start_control();
  if (held_candidates_) {
    auto addrs = std::move(*held_candidates_);
    held_candidates_.reset();
    ep_->on_peer_candidates(*this, std::move(addrs));
  }
}

void ConnImpl::start_control() {
  if (control_out_ || close_ || !ep_->config().direct_paths || !handshake_completed_) return;
  if (state_ != State::open && state_ != State::handshaking) return;
  if (netlib().ngtcp2_conn_get_streams_uni_left(conn_) == 0) return;  // the peer does not speak it
  int64_t id = -1;
  if (netlib().ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return;
  control_out_ = std::make_shared<StreamState>();
  control_out_->id = id;
  streams_[id] = control_out_;
  send_candidates(ep_->own_candidates());
}

void ConnImpl::send_candidates(const std::vector<asio::ip::udp::endpoint>& addrs) {
  if (!control_out_ || close_) return;
  auto msg = punch::encode_candidates(addrs);
  control_out_->written += msg.size();
  unacknowledged_.fetch_add(msg.size(), std::memory_order_relaxed);
  control_out_->queue(std::move(msg));
  flush();
}

void ConnImpl::on_control_data(const uint8_t* data, size_t len) {
  if (control_broken_) return;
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

int ConnImpl::on_handshake_confirmed() {
  handshake_confirmed_ = true;
  if (client_ && state_ == State::handshaking) state_ = State::open;
  notify();
  return 0;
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

int ConnImpl::on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (netlib().ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ep_->register_cid(cid_key(cid->data, cid->datalen), shared_from_this());
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  ep_->unregister_cid(cid_key(cid->data, cid->datalen));
  return 0;
}

void ConnImpl::on_datagram(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  if (state_ == State::closed || state_ == State::draining) return;
  if (state_ == State::closing) {
    // The peer has not seen our close yet, or it closed too and answers ours with its own. Answering
    // every datagram would bounce two closes back and forth until a deadline (thousands of datagrams
    // on a fast path), so only the 1st, 2nd, 4th, 8th... datagram received while closing is answered.
    ++received_while_closing_;
    const bool answer = (received_while_closing_ & (received_while_closing_ - 1)) == 0;
    if (answer && !close_pkt_.empty()) ep_->send_packet(ps_.path, close_pkt_.data(), close_pkt_.size(), this);
    return;
  }
  got_packet_ = true;
  ngtcp2_pkt_info pi{};
  const uint64_t now = now_ns();
  int rv = netlib().ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // The peer answers: what it still owes counts from now.
  ngtcp2_conn_stat st;
  netlib().ngtcp2_conn_get_conn_stat(conn_, &st);
  unanswered_since_.store(st.bytes_in_flight > 0 ? now : 0, std::memory_order_relaxed);
}

void ConnImpl::handle_read_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_connection_close_error* cc = nullptr;
    ngtcp2_connection_close_error err{};
    netlib().ngtcp2_conn_get_connection_close_error(conn_, &err);
    cc = &err;
    CloseInfo info;
    info.kind = cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::peer_application
                                                                                 : CloseInfo::Kind::peer_transport;
    info.code = cc->error_code;
    if (cc->reason && cc->reasonlen) info.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    enter_closed(std::move(info), true);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    abandon({CloseInfo::Kind::local_transport, 0, "connection dropped"});
    return;
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    abandon({CloseInfo::Kind::local_transport, 0, "peer speaks no common QUIC version"});
    return;
  }
  CloseInfo info{CloseInfo::Kind::local_transport, 0, {}};
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = netlib().ngtcp2_conn_get_tls_alert(conn_);
    info.code = 0x100 + alert;
    info.reason = verify_error_.empty() ? fmt::format("TLS handshake failed (alert {})", alert) : verify_error_;
  } else {
    info.reason = netlib().ngtcp2_strerror(rv);
  }
  ngtcp2_connection_close_error cc{};
  if (rv == NGTCP2_ERR_CRYPTO)
    netlib().ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, netlib().ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    netlib().ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  netlib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = netlib().ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns());
  if (n > 0) {
    close_pkt_.assign(buf.data(), buf.data() + n);
    ep_->send_packet(ps.path, close_pkt_.data(), close_pkt_.size(), this);
  }
  enter_closed(std::move(info), n > 0);
}

void ConnImpl::close_app(uint64_t code, const std::string& reason) {
  if (state_ == State::closed || state_ == State::closing || state_ == State::draining) return;
  ngtcp2_connection_close_error cc{};
  netlib().ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  netlib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = netlib().ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns());
  if (n > 0) {
    close_pkt_.assign(buf.data(), buf.data() + n);
    ep_->send_packet(ps.path, close_pkt_.data(), close_pkt_.size(), this);
  }
  enter_closed({CloseInfo::Kind::local, code, reason}, n > 0);
}

void ConnImpl::abandon(CloseInfo info) { enter_closed(std::move(info), false); }

void ConnImpl::enter_closed(CloseInfo info, bool keep_cids) {
  if (state_ == State::closed) return;
  bool first = !close_.has_value();
  if (first) close_ = info;
  {
    std::lock_guard lock(info_mu_);
    if (!info_close_) info_close_ = close_;
  }
  notify();
  update_paths(true);
  if (keep_cids && (state_ == State::open || state_ == State::handshaking)) {
    // Keep routing our CIDs for three PTOs so late packets meet our close, not a reset.
    state_ = info.kind == CloseInfo::Kind::local || info.kind == CloseInfo::Kind::local_transport
                 ? State::closing
                 : State::draining;
    uint64_t deadline = now_ns() + 3 * netlib().ngtcp2_conn_get_pto(conn_);
    timer_at_ = deadline;
    close_deadline_ = deadline;
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(deadline)));
    if (!timer_running_) start_timer();
    return;
  }
  state_ = State::closed;
  timer_.cancel();
  ep_->conn_ended(shared_from_this());
}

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
    std::lock_guard lock(info_mu_);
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

void ConnImpl::update_paths(bool changed) {
  std::lock_guard lock(info_mu_);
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

asio::awaitable<void> ConnImpl::handshake() {
  auto keep = shared_from_this();
  while (true) {
    if (state_ == State::open && (handshake_confirmed_ || !client_)) co_return;
    if (close_) {
      if (!verify_error_.empty()) throw Error(verify_error_);
      if (close_->kind == CloseInfo::Kind::peer_transport && close_->code == 0x178)
        throw Error("peer does not serve this protocol (ALPN)");
      throw Error(close_->text());
    }
    co_await wake_.wait();
  }
}

static Error closed_error(const CloseInfo& info) { return Error(info.text(), "closed"); }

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

asio::awaitable<CloseInfo> ConnImpl::wait_closed() {
  auto keep = shared_from_this();
  while (!close_) co_await wake_.wait();
  co_return *close_;
}

asio::awaitable<std::optional<PathSnapshot>> ConnImpl::next_paths(uint64_t& seen) {
  auto keep = shared_from_this();
  while (true) {
    if (close_) co_return std::nullopt;
    {
      std::lock_guard lock(info_mu_);
      if (path_version_ != seen && !info_paths_.paths.empty()) {
        seen = path_version_;
        co_return info_paths_;
      }
    }
    co_await wake_.wait();
  }
}

std::optional<CloseInfo> ConnImpl::close_info_now() const {
  std::lock_guard lock(info_mu_);
  return info_close_;
}

bool ConnImpl::close_requested() const {
  std::lock_guard lock(info_mu_);
  return info_close_requested_ || info_close_.has_value();
}

void ConnImpl::request_close(uint64_t code, std::string reason) {
  {
    std::lock_guard lock(info_mu_);
    info_close_requested_ = true;
  }
  asio::post(ep_->strand, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_app(code, reason);
  });
}

PathSnapshot ConnImpl::paths_now() const {
  std::lock_guard lock(info_mu_);
  return info_paths_;
}

}  // namespace zn::quic::detail

namespace zn::quic {

void warm_up_dialing() {
  using namespace detail;
  load_net_libraries();
  // What a dial's first flight runs, written into a buffer that goes nowhere. The ids and addresses
  // are placeholders: nothing is sent, and no packet can ever reach this connection.
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ConnImpl::common_settings(settings, params, EndpointConfig{});
  ngtcp2_callbacks cb = make_callbacks(true);
  // Only the first write's callbacks run: none of those that reach a ConnImpl.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    randombytes_buf(cid->data, len);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.remove_connection_id = nullptr;
  cb.handshake_completed = nullptr;
  cb.handshake_confirmed = nullptr;
  cb.recv_stream_data = nullptr;
  cb.acked_stream_data_offset = nullptr;
  cb.stream_open = nullptr;
  cb.stream_close = nullptr;
  cb.stream_reset = nullptr;
  cb.stream_stop_sending = nullptr;
  cb.extend_max_stream_data = nullptr;
  sockaddr_in6 local{}, remote{};
  local.sin6_family = remote.sin6_family = AF_INET6;
  local.sin6_addr = remote.sin6_addr = in6addr_loopback;
  local.sin6_port = remote.sin6_port = htons(9);
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                         {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                         nullptr};
  const ngtcp2_cid dcid = random_cid(), scid = random_cid();
  struct Held {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ~Held() {
      if (conn) netlib().ngtcp2_conn_del(conn);
      if (tls) netlib().gnutls_deinit(tls);
      if (cred) netlib().gnutls_certificate_free_credentials(cred);
    }
  } held;
  if (netlib().gnutls_certificate_allocate_credentials(&held.cred) != 0) throw Error("couldn't make TLS credentials");
  if (int rv = netlib().ngtcp2_conn_client_new(&held.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, nullptr);
      rv != 0)
    throw Error(fmt::format("couldn't start a connection: {}", netlib().ngtcp2_strerror(rv)));
  ngtcp2_crypto_conn_ref ref{[](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); },
                             held.conn};
  start_tls(held.tls, true, &ref, held.cred);
  netlib().ngtcp2_conn_set_tls_native_handle(held.conn, held.tls);
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  netlib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = netlib().ngtcp2_conn_writev_stream(held.conn, &ps.path, &pi, buf.data(), buf.size(), nullptr,
                                           NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now_ns());
  if (n <= 0) throw Error(fmt::format("couldn't write a first packet: {}", netlib().ngtcp2_strerror(static_cast<int>(n))));
}

}  // namespace zn::quic
