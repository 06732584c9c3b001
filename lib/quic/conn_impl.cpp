/*
 * Runs one QUIC connection on top of ngtcp2, with GnuTLS supplying the TLS 1.3 handshake and raw
 * Ed25519 keys serving as peer identities. A connection is constructed under a shared_ptr, then
 * set up by init_client or init_server, which create the ngtcp2 object, register its connection
 * IDs with the endpoint and attach TLS. Datagrams enter through on_datagram; ngtcp2 then calls
 * back into the object synchronously, and a read failure ends in enter_closed, as do local closes.
 * Connection state belongs to the endpoint's strand, while a small copy under info_mu_ lets close
 * status be read without it. warm_up_dialing runs the same client setup on a throwaway connection.
 */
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
#include "quic/net_functions.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

namespace {

// A duration as ngtcp2 counts it.
uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(std::chrono::nanoseconds(d).count()); }
// Only TLS 1.3 is left enabled, as QUIC requires, and its middlebox compatibility mode is off
// because QUIC forbids it. Both sides may use raw public keys only, signed with Ed25519, which is
// the single key type verify_peer accepts. Widening the signature or certificate types here does
// nothing useful unless verify_peer changes too.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// The pointer is the `this` given as the last argument to ngtcp2_conn_client_new or
// ngtcp2_conn_server_new. It stays valid for every callback because the destructor deletes the
// ngtcp2 connection along with the object.
ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// ngtcp2 asks for randomness often and for non-secret uses (padding, packet numbers); a
// per-thread generator keeps that off the getrandom syscall.
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(gen());
}

// The ngtcp2 crypto helpers know only the TLS session; they read the reference stored in it and
// call this to find the connection that the handshake belongs to.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->raw(); }

// These trampolines turn ngtcp2's C callbacks into method calls and pass the method's result back.
// A nonzero result makes the ngtcp2 call in progress fail, so an error in a handler reached from
// on_datagram comes out of ngtcp2_conn_read_pkt.
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
// The dropped uint64_t is the stream offset: ngtcp2 delivers a stream's bytes in order and without
// overlap, so the handler can simply append.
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

// The two roles differ only in how the first packets are handled: a client makes its Initial keys
// and may be sent a Retry, a server derives its keys from the client's first Initial. netlib()
// must already be usable here, since the helper callbacks are looked up through it.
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

// The key holds the raw bytes with an explicit length, so a zero byte inside an ID does not cut it
// short. Registering and unregistering must both go through this function, or the lookups won't
// match.
std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Connection IDs come from libsodium's generator rather than rand_cb, since they are visible on
// the wire and should not be predictable.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

}  // namespace

// This is the single clock for ngtcp2: initial_ts, every read and write, and the close deadline
// use it. Because it counts from the steady_clock epoch, a value can be turned straight back into
// a steady_timer time point, as enter_closed does. Mixing in another clock would break ngtcp2's
// timers.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// wake_ and timer_ are built from ep_->strand, so ep_ has to be declared ahead of them in the
// class. The timer starts at the far end of time, which means a wait on it sleeps until a real
// deadline is set.
ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool client)
    : ep_(std::move(ep)), client_(client), wake_(ep_->strand), timer_(ep_->strand) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

// Either handle may still be null when setup threw part way, hence the separate checks.
ConnImpl::~ConnImpl() {
  if (conn_) netlib().ngtcp2_conn_del(conn_);
  if (tls_) netlib().gnutls_deinit(tls_);
}

Strand ConnImpl::strand() const { return ep_->strand; }

// Fills both structures from scratch, so role-specific values such as initial_rtt or the Retry
// fields must be set after this call or they are lost.
void ConnImpl::common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                               const EndpointConfig& cfg) {
  netlib().ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  // Config limits are in milliseconds and ngtcp2 counts nanoseconds: 10 s becomes 10,000,000,000.
  settings.handshake_timeout = ns(cfg.limits.handshake);
  // These cap how far ngtcp2 may grow the receive windows by itself: 24 MiB for the connection and
  // 16 MiB for one stream. The initial values below start much lower, at 4 MiB and 1 MiB, so one
  // stream can fill a quarter of the connection's first window.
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

// Needs an owning shared_ptr, because it calls shared_from_this, so this work can't move into the
// constructor. Throws Error when ngtcp2 or TLS refuses the setup.
void ConnImpl::init_client(const ngtcp2_path& path, const EndpointId& expected, const std::string& alpn,
                           PathInfo info) {
  // Only the dialling side sets this; verify_peer treats an empty expectation as "accept any valid
  // key".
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
  // Sending a keep-alive after half the idle limit leaves time for it to be answered: with a 30 s
  // limit, a quiet connection sends one after 15 s.
  netlib().ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->config().limits.idle / 2));
  // The scid is the ID the peer will address us by, so the endpoint must know it before the first
  // reply arrives. The dcid is only a provisional name for the server and is not registered.
  ep_->register_cid(cid_key(scid.data, scid.datalen), shared_from_this());
  setup_tls(&alpn);
}

// Builds the server side from the header of a client's Initial packet. odcid is non-null only when
// that packet answers a Retry. Like init_client, it needs an owning shared_ptr and throws Error on
// failure.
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
    // The client compares these transport parameters with the IDs it saw on the wire and fails the
    // handshake on a mismatch. After a Retry, hd.dcid is the ID our Retry chose, so the client's
    // first one has to come from odcid.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid = random_cid();
  // The token is computed from the endpoint's secret and the connection ID, so it can be
  // recomputed later from the ID alone, without any connection state. on_new_cid has to use the
  // same secret for that to hold.
  if (netlib().ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   ep_->reset_secret().data(), ep_->reset_secret().size(),
                                                   &scid) != 0)
    throw Error("couldn't make a reset token");
  params.stateless_reset_token_present = 1;
  auto cb = make_callbacks(false);
  // hd.scid is the client's own ID and becomes the destination of our packets; scid is ours.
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
  // GnuTLS ignores the raw-key types in the priority string unless RAWPK is enabled here too. QUIC
  // has no EndOfEarlyData message, so GnuTLS must not produce one, and no session tickets are
  // used.
  unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (netlib().gnutls_init(&tls, flags) != 0) throw Error("couldn't start TLS");
  if (netlib().gnutls_priority_set_direct(tls, kPriority, nullptr) != 0) throw Error("couldn't set TLS priorities");
  int rv = client ? netlib().ngtcp2_crypto_gnutls_configure_client_session(tls)
                  : netlib().ngtcp2_crypto_gnutls_configure_server_session(tls);
  if (rv != 0) throw Error("couldn't set up QUIC TLS");
  // The session stores the pointer, not the struct, so the reference has to stay in place for as
  // long as the handshake can run.
  netlib().gnutls_session_set_ptr(tls, ref);
  if (netlib().gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0)
    throw Error("couldn't set TLS credentials");
}

}  // namespace

// The connection must exist first, since the last step hands it the TLS session. conn_ref_ is a
// member so that the pointer kept by the session lives as long as the object.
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
    // A TLS server gets no client key unless it asks for one, and verify_peer rejects a peer
    // without a key.
    netlib().gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  }
  // With the mandatory flag, a handshake without a common protocol fails with an alert instead of
  // going on without ALPN. An empty list sets no ALPN at all.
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
  // This has to come before the import below, which reads peers[0] as a bare DER public key and
  // not as a certificate.
  if (netlib().gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    verify_error_ = "peer presented a certificate instead of a raw public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_pubkey_t pk = nullptr;
  if (netlib().gnutls_pubkey_init(&pk) != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  // Starts as failure, so a branch has to accept the key explicitly.
  int result = GNUTLS_E_CERTIFICATE_ERROR;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  // The size check guards the 32-byte copy below.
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
  // Freed outside the branches, because the export may have allocated x even though the key was
  // then rejected.
  if (x.data) tls_free(x.data);
  netlib().gnutls_pubkey_deinit(pk);
  return result;
}

// Runs inside ngtcp2's packet processing, once the TLS handshake is done. Failing when no identity
// was verified ensures that no connection is opened or queued for accept without a known
// remote_id_.
int ConnImpl::on_handshake_completed() {
  if (!id_verified_) return NGTCP2_ERR_CALLBACK_FAILURE;
  gnutls_datum_t proto{};
  if (netlib().gnutls_alpn_get_selected_protocol(tls_, &proto) == 0)
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  handshake_completed_ = true;
  if (half_open) ep_->half_open_done(*this);
  // A completed handshake is already a confirmed one for a server, so it opens here. A client
  // waits for on_handshake_confirmed.
  if (!client_) {
    state_ = State::open;
    ep_->queue_accepted(shared_from_this());
  }
  update_paths(true);
  notify();
  return 0;
}

int ConnImpl::on_handshake_confirmed() {
  handshake_confirmed_ = true;
  // The state check keeps a late confirmation from reopening a connection that is already closing.
  if (client_ && state_ == State::handshaking) state_ = State::open;
  notify();
  return 0;
}

// ngtcp2 asks for a spare ID that it will offer to the peer. It is registered before returning, so
// packets using it can be routed as soon as the peer learns of it; if the token can't be made,
// nothing is registered.
int ConnImpl::on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (netlib().ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ep_->register_cid(cid_key(cid->data, cid->datalen), shared_from_this());
  return 0;
}

// The ID is retired, so the endpoint stops routing it here.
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
    // A power of two has a single bit set, so n & (n-1) is zero: 4 & 3 is 0, but 6 & 5 is 4. Of
    // 1000 datagrams received while closing, 10 are answered (1, 2, 4 up to 512).
    const bool answer = (received_while_closing_ & (received_while_closing_ - 1)) == 0;
    if (answer && !close_pkt_.empty()) ep_->send_packet(ps_.path, close_pkt_.data(), close_pkt_.size(), this);
    return;
  }
  got_packet_ = true;
  ngtcp2_pkt_info pi{};
  const uint64_t now = now_ns();
  // The on_... handlers run inside this call, so stream data, new IDs and handshake progress have
  // been dealt with by the time it returns.
  int rv = netlib().ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // The peer answers: what it still owes counts from now.
  ngtcp2_conn_stat st;
  netlib().ngtcp2_conn_get_conn_stat(conn_, &st);
  // Zero means nothing is in flight and therefore nothing is owed.
  unanswered_since_.store(st.bytes_in_flight > 0 ? now : 0, std::memory_order_relaxed);
}

// Sorts a failed read into three endings. A peer's close goes to draining, a dropped connection or
// failed version negotiation ends at once without sending, and any other error is reported to the
// peer in a close packet.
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
    // Both peer kinds lead enter_closed to draining, where on_datagram ignores what arrives and no
    // close is sent back.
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
    // QUIC carries a TLS alert as 0x100 plus its number, so alert 42 becomes 0x12a. The same rule
    // gives the code tested in handshake().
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
    // Kept so that on_datagram can resend the same bytes while closing.
    close_pkt_.assign(buf.data(), buf.data() + n);
    ep_->send_packet(ps.path, close_pkt_.data(), close_pkt_.size(), this);
  }
  // Without a close packet there is nothing to repeat, so the connection skips the closing period
  // and ends at once.
  enter_closed(std::move(info), n > 0);
}

// Does nothing once a close has begun, so the first code and reason stand. It touches ngtcp2
// directly and must run on the strand; request_close is the way in from elsewhere.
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

// Ends the connection without telling the peer and without a closing period.
void ConnImpl::abandon(CloseInfo info) { enter_closed(std::move(info), false); }

// May run twice for one connection: first to enter closing or draining, later to reach closed. The
// first cause is kept in close_, and later calls don't replace it. With keep_cids false, or from
// closing or draining, it goes straight to closed.
void ConnImpl::enter_closed(CloseInfo info, bool keep_cids) {
  if (state_ == State::closed) return;
  bool first = !close_.has_value();
  if (first) close_ = info;
  {
    // This copy is what close_info_now and close_requested read under the lock; close_ itself is
    // read without it, on the strand.
    rt::MutexLock lock(info_mu_);
    if (!info_close_) info_close_ = close_;
  }
  notify();
  update_paths(true);
  if (keep_cids && (state_ == State::open || state_ == State::handshaking)) {
    // Keep routing our CIDs for three PTOs so late packets meet our close, not a reset.
    state_ = info.kind == CloseInfo::Kind::local || info.kind == CloseInfo::Kind::local_transport
                 ? State::closing
                 : State::draining;
    // A PTO is ngtcp2's probe timeout in nanoseconds: at 100 ms the period lasts 300 ms.
    uint64_t deadline = now_ns() + 3 * netlib().ngtcp2_conn_get_pto(conn_);
    timer_at_ = deadline;
    close_deadline_ = deadline;
    // Setting a new expiry cancels any wait in progress, so a timer loop that is already running
    // wakes and a second one must not be started.
    timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(deadline)));
    if (!timer_running_) start_timer();
    return;
  }
  state_ = State::closed;
  timer_.cancel();
  // Passes a shared_ptr so the object stays alive while the endpoint handles its end.
  ep_->conn_ended(shared_from_this());
}

// Returns once the connection is usable, or throws Error if it closed first. The condition is
// checked before each wait, so a change that happened before the call is not missed.
asio::awaitable<void> ConnImpl::handshake() {
  // Holds the object while the coroutine is suspended, even if the endpoint drops its own
  // reference.
  auto keep = shared_from_this();
  while (true) {
    if (state_ == State::open && (handshake_confirmed_ || !client_)) co_return;
    if (close_) {
      if (!verify_error_.empty()) throw Error(verify_error_);
      // 0x178 is 0x100 + 120, and 120 is the TLS alert no_application_protocol, which a server
      // sends when ALPN finds no match.
      if (close_->kind == CloseInfo::Kind::peer_transport && close_->code == 0x178)
        throw Error("peer does not serve this protocol (ALPN)");
      throw Error(close_->text());
    }
    co_await wake_.wait();
  }
}

// Finishes when the cause of closing is known, which can be before the closing or draining period
// is over.
asio::awaitable<CloseInfo> ConnImpl::wait_closed() {
  auto keep = shared_from_this();
  while (!close_) co_await wake_.wait();
  co_return *close_;
}

std::optional<CloseInfo> ConnImpl::close_info_now() const {
  rt::MutexLock lock(info_mu_);
  return info_close_;
}

// Turns true as soon as request_close is called, even though the close itself is still queued on
// the strand; close_info_now has a value only once it has taken effect.
bool ConnImpl::close_requested() const {
  rt::MutexLock lock(info_mu_);
  return info_close_requested_ || info_close_.has_value();
}

// The flag is set before posting, so a caller sees the request right after this returns. The
// lambda owns a reference that keeps the object alive until it runs. If the connection closed by
// then, close_app ignores this code and reason.
void ConnImpl::request_close(uint64_t code, std::string reason) {
  {
    rt::MutexLock lock(info_mu_);
    info_close_requested_ = true;
  }
  asio::post(ep_->strand, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_app(code, reason);
  });
}

}  // namespace zn::quic::detail

namespace zn::quic {

void warm_up_dialing() {
  using namespace detail;
  // Has to come first: the calls below reach the libraries through netlib().
  load_net_libraries();
  // What a dial's first flight runs, written into a buffer that goes nowhere. The ids and addresses
  // are placeholders: nothing is sent, and no packet can ever reach this connection.
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  // Uses a default configuration, since no endpoint exists here.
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
  // Frees whatever was created when a later step throws. The credentials go last because a GnuTLS
  // session refers to them without copying.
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
  // Here user_data is the ngtcp2 connection itself, so get_conn, which expects a ConnImpl, can't
  // be used.
  ngtcp2_crypto_conn_ref ref{[](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); },
                             held.conn};
  start_tls(held.tls, true, &ref, held.cred);
  netlib().ngtcp2_conn_set_tls_native_handle(held.conn, held.tls);
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  netlib().ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Stream -1 with no data asks ngtcp2 for whatever it has to send by itself, here the Initial
  // with the ClientHello, so key setup, the TLS start and packet encryption all run once.
  const auto n = netlib().ngtcp2_conn_writev_stream(held.conn, &ps.path, &pi, buf.data(), buf.size(), nullptr,
                                           NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now_ns());
  // Zero means that nothing was written, which for a first flight is as much a failure as a
  // negative error code.
  if (n <= 0) throw Error(fmt::format("couldn't write a first packet: {}", netlib().ngtcp2_strerror(static_cast<int>(n))));
}

}  // namespace zn::quic
