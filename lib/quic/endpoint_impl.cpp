#include "quic/endpoint_impl.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "os/os.hpp"

#include "quic/net_functions.hpp"
#include "quic/relay_client.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;

namespace {

udp::socket open_udp(asio::any_io_executor ex, const udp::endpoint& at) {
  int fd = os::open_socket(at.protocol().family(), SOCK_DGRAM, 0, true);
  if (fd < 0) throw Error::from_errno(errno, fmt::format("couldn't make a UDP socket for {}", fmt::streamed(at)));
  udp::socket sock(ex);
  asio::error_code ec;
  sock.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(ec.message());
  }
  if (at.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  sock.bind(at, ec);
  if (ec) throw Error(fmt::format("couldn't bind UDP {}: {}", fmt::streamed(at), ec.message()));
  sock.non_blocking(true);
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return sock;
}

udp::endpoint from_sockaddr(const sockaddr* sa, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), sa, len);
  ep.resize(len);
  return ep;
}

}  // namespace

void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

EndpointImpl::EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg)
    : strand(asio::make_strand(ex)), cfg_(std::move(cfg)), wake_(strand) {
  if (!cfg_.key) throw Error("an endpoint needs a secret key");
  id_ = cfg_.key->public_key();
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  randombytes_buf(retry_secret_.data(), retry_secret_.size());
  make_vaddr(relay_local_, relay_local_len_, kVaddrLocal);
}

EndpointImpl::~EndpointImpl() {
  if (cred_) netlib().gnutls_certificate_free_credentials(cred_);
}

static int verify_function(gnutls_session_t session);

// A key that presents one id and signs however the test says (see ForgedTls).
static int import_forged_key(gnutls_privkey_t priv, const ForgedTls* forged) {
  auto sign = [](gnutls_privkey_t, gnutls_sign_algorithm_t, void* userdata, unsigned, const gnutls_datum_t* data,
                 gnutls_datum_t* signature) -> int {
    auto sig = static_cast<const ForgedTls*>(userdata)->sign(std::span(data->data, data->size));
    signature->data = static_cast<unsigned char*>(tls_malloc(sig.size()));
    if (!signature->data) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, sig.data(), sig.size());
    signature->size = static_cast<unsigned>(sig.size());
    return 0;
  };
  auto info = [](gnutls_privkey_t, unsigned flags, void*) -> int {
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519;
    return 0;
  };
  return netlib().gnutls_privkey_import_ext4(priv, const_cast<ForgedTls*>(forged), sign, nullptr, nullptr, nullptr, info, 0);
}

void EndpointImpl::start() {
  load_net_libraries();
  // TLS credentials: our raw Ed25519 public key, proven with the seed.
  if (netlib().gnutls_certificate_allocate_credentials(&cred_) != 0) throw Error("couldn't make TLS credentials");
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t x{const_cast<unsigned char*>(id_.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(cfg_.key->seed().data()), 32};
  if (cfg_.forged_tls) x.data = const_cast<unsigned char*>(cfg_.forged_tls->presented.bytes.data());
  if (netlib().gnutls_privkey_init(&priv) != 0 ||
      (cfg_.forged_tls ? import_forged_key(priv, &*cfg_.forged_tls)
                       : netlib().gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) != 0) {
    if (priv) netlib().gnutls_privkey_deinit(priv);
    throw Error("couldn't load the endpoint key into TLS");
  }
  if (netlib().gnutls_pubkey_init(&pub) != 0 || netlib().gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) != 0) {
    netlib().gnutls_privkey_deinit(priv);
    if (pub) netlib().gnutls_pubkey_deinit(pub);
    throw Error("couldn't load the endpoint public key into TLS");
  }
  gnutls_pcert_st pcert;
  if (netlib().gnutls_pcert_import_rawpk(&pcert, pub, 0) != 0) {
    netlib().gnutls_privkey_deinit(priv);
    netlib().gnutls_pubkey_deinit(pub);
    throw Error("couldn't make the raw public key certificate");
  }
  if (netlib().gnutls_certificate_set_key(cred_, nullptr, 0, &pcert, 1, priv) < 0) {
    netlib().gnutls_pcert_deinit(&pcert);
    netlib().gnutls_privkey_deinit(priv);
    throw Error("couldn't set the TLS key");
  }
  netlib().gnutls_certificate_set_verify_function(cred_, verify_function);

  // Sockets: a fixed address must bind or fail; without one, any free port.
  sock4_.emplace(open_udp(strand, cfg_.bind_v4.value_or(udp::endpoint(asio::ip::address_v4::any(), 0))));
  if (cfg_.bind_v6) {
    sock6_.emplace(open_udp(strand, *cfg_.bind_v6));
  } else {
    try {
      sock6_.emplace(open_udp(strand, udp::endpoint(asio::ip::address_v6::any(), 0)));
    } catch (const Error&) {
      // No IPv6 on this machine: IPv4 only.
    }
  }
  to_sockaddr(sock4_->local_endpoint(), local4_, local4_len_);
  if (sock6_) to_sockaddr(sock6_->local_endpoint(), local6_, local6_len_);
  {
    rt::MutexLock lock(info_mu_);
    info_bound_.push_back(sock4_->local_endpoint());
    if (sock6_) info_bound_.push_back(sock6_->local_endpoint());
  }
  // Lookup services, before any loop runs: one that cannot start fails the bind.
  lookups_ = cfg_.lookups;
  for (const auto& url : cfg_.lookup) lookups_.push_back(relay_lookup(url));
  if (cfg_.mdns) lookups_.push_back(cfg_.mdns());
  for (size_t i = 0; i < lookups_.size(); ++i) {
    try {
      lookups_[i]->start(*this);
    } catch (...) {
      for (size_t j = 0; j < i; ++j) lookups_[j]->stop();
      lookups_.clear();
      throw;
    }
  }

  auto self = shared_from_this();
  loops_ += sock6_ ? 2 : 1;
  rt::spawn_detached(strand, "endpoint receive_loop", receive_loop(*sock4_));
  if (sock6_) rt::spawn_detached(strand, "endpoint receive_loop", receive_loop(*sock6_));

  for (const auto& url : cfg_.relays) {
    kept_relays_.insert(url.text());
    relay_client(url);
  }
  update_status();
  if (cfg_.port_mapping) {
    std::weak_ptr<EndpointImpl> weak = self;
    mapper_ = cfg_.port_mapping(
        sock4_->local_endpoint().port(),
        [weak, ex = strand](std::optional<udp::endpoint> mapped) {
          asio::post(ex, [weak, mapped] {
            auto ep = weak.lock();
            if (!ep) return;
            {
              rt::MutexLock lock(ep->info_mu_);
              ep->info_mapped_ = mapped;
            }
            ep->addr_wake_.wake();
          });
        },
        [weak, ex = strand] {
          asio::post(ex, [weak] {
            if (auto ep = weak.lock()) {
              ep->mapper_ended_ = true;
              ep->wake_.wake();
            }
          });
        });
    mapper_->start();
  }
  rt::spawn_detached(strand, "endpoint address_loop", address_loop());
}

void EndpointImpl::reopen_socket(bool v6) {
  auto& sock = v6 ? sock6_ : sock4_;
  if (closed_ || !sock || !sock->is_open()) return;
  asio::error_code ec;
  auto at = sock->local_endpoint(ec);
  // Its receive loop ends on the close (aborted); a new one reads the new socket.
  sock->close(ec);
  (v6 ? own_hops6_ : own_hops4_).reset();
  if (ec) at = v6 ? from_sockaddr(reinterpret_cast<const sockaddr*>(&local6_), local6_len_)
                  : from_sockaddr(reinterpret_cast<const sockaddr*>(&local4_), local4_len_);
  try {
    *sock = open_udp(strand, at);
  } catch (const Error& e) {
    rt::log_line(fmt::format("net: couldn't open UDP {} again: {}; its datagrams go unsent", fmt::streamed(at), e.message()));
    return;
  }
  ++loops_;
  rt::spawn_detached(strand, "endpoint receive_loop", receive_loop(*sock));
}

static int verify_function(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(netlib().gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->verify_peer(session);
}

void EndpointImpl::set_alpns(std::vector<std::string> alpns) {
  alpns_ = std::move(alpns);
  accepting_ = !alpns_.empty();
}

asio::awaitable<void> EndpointImpl::receive_loop(udp::socket& sock) {
  auto self = shared_from_this();
  // Not zero-filled: a fresh buffer's pages are touched only as datagrams fill them, instead of
  // sixteen page faults per socket before the first one arrives.
  constexpr size_t kBufSize = 65536;
  const auto storage = std::make_unique_for_overwrite<uint8_t[]>(kBufSize);
  const asio::mutable_buffer buf(storage.get(), kBufSize);
  udp::endpoint from;
  bool v6 = sock.local_endpoint().address().is_v6();
  int skip_drain = 0;
  while (!closed_) {
    auto [ec, n] = co_await sock.async_receive_from(buf, from, asio::experimental::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Drain what else is waiting; each connection flushes once after the batch. When a drain finds
    // nothing (one datagram at a time, as in a request/response exchange), the next few batches
    // skip it: the next receive's own first attempt reads whatever is waiting anyway, and the
    // extra empty read is a syscall per datagram.
    for (int i = 0; i < 64; ++i) {
      ngtcp2_path path;
      path.local.addr = reinterpret_cast<sockaddr*>(v6 ? &local6_ : &local4_);
      path.local.addrlen = v6 ? local6_len_ : local4_len_;
      path.remote.addr = reinterpret_cast<sockaddr*>(from.data());
      path.remote.addrlen = static_cast<socklen_t>(from.size());
      path.user_data = nullptr;
      PathInfo info;
      info.relay = false;
      info.remote = from;
      // A probe begins with a zero byte, as a short QUIC packet may too when its peer greases the
      // fixed bit (ngtcp2 does): only a probe whose key checks is one, the rest is QUIC's.
      if (!punch::looks_like_probe(std::span<const uint8_t>(storage.get(), n)) || !on_probe(from, storage.get(), n))
        on_packet(path, storage.get(), n, info);
      if (closed_) break;
      if (i == 0 && skip_drain > 0) {
        --skip_drain;
        break;
      }
      asio::error_code rec;
      n = sock.receive_from(buf, from, 0, rec);
      if (rec) {
        if (i == 0) skip_drain = 8;
        break;
      }
    }
    flush_touched();
  }
  if (--loops_ == 0) wake_.wake();
}

void EndpointImpl::on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, const PathInfo& info) {
  if (len == 0) return;
  in_packet_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{in_packet_};
  ngtcp2_version_cid vc;
  int rv = netlib().ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!accepting_ || closed_) return;
    std::array<uint8_t, 256> out;
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    auto n = netlib().ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_packet(path, out.data(), static_cast<size_t>(n));
    return;
  }
  if (rv != 0) return;  // not a QUIC packet
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = cids_.find(key); it != cids_.end()) {
    auto conn = it->second;
    // A relayed connection takes direct datagrams only from where its peer proved to send from
    // (direct_paths.cpp), and on its own path: to it the direct path is the relay path, faster. One
    // that began direct takes its peer's datagrams through the relay (its standby) on its own path
    // too, and direct ones from another address its peer proved to send from.
    bool other_path = false;
    if (!info.relay && conn->path_info().relay) {
      if (!heard_from(conn->remote_id(), info.remote)) return;
      other_path = true;
    } else if (info.relay && !conn->path_info().relay) {
      auto src = from_vaddr(path.remote.addr);
      if (!conn->direct_allowed() || !src || src->second != conn->remote_id()) return;
      other_path = true;
    } else if (!info.relay && conn->direct_allowed() && info.remote != conn->path_info().remote &&
               heard_from(conn->remote_id(), info.remote)) {
      other_path = true;
    }
    if (other_path) {
      const ngtcp2_path* own = conn->current_path();
      if (!own) return;
      if (!info.relay) ++off_path_datagrams_;
      ngtcp2_path_storage ps;
      netlib().ngtcp2_path_storage_init(&ps, own->local.addr, own->local.addrlen, own->remote.addr,
                                        own->remote.addrlen, nullptr);
      conn->on_datagram(ps.path, data, len);
      touch(conn);
      return;
    }
    conn->on_datagram(path, data, len);
    touch(conn);
    return;
  }
  if (closed_) return;
  if ((data[0] & 0x80) == 0) {
    send_stateless_reset(path, vc, len);
    return;
  }
  // A new connection: only for an endpoint that serves protocols, and within a sane number.
  if (!accepting_ || live_.size() >= 4096) return;
  ngtcp2_pkt_hd hd;
  if (netlib().ngtcp2_accept(&hd, data, len) != 0) return;
  // With many handshakes under way (a flood of Initials, perhaps from forged addresses), a new
  // one must first show it receives at its address: a Retry costs us no state. A relayed sender
  // needs no such proof (the relay checked its key), and its stand-in address would not outlive
  // the Retry.
  ngtcp2_cid odcid;
  bool retried = false;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (netlib().ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version, path.remote.addr, path.remote.addrlen,
                                         &hd.dcid, 10 * NGTCP2_SECONDS, now_ns()) != 0)
      return;  // forged or stale
    retried = true;
  } else if (half_open_ >= cfg_.retry_threshold && !info.relay) {
    send_retry(path, hd);
    return;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), false);
  try {
    conn->init_server(path, hd, info, retried ? &odcid : nullptr);
  } catch (const std::exception&) {
    for (auto& c : conn->cids) cids_.erase(c);
    return;
  }
  conn->half_open = true;
  ++half_open_;
  live_.insert(conn);
  conn->on_datagram(path, data, len);
  touch(conn);
}

void EndpointImpl::touch(const std::shared_ptr<ConnImpl>& conn) {
  if (conn->touched) return;
  conn->touched = true;
  touched_.push_back(conn);
}

void EndpointImpl::flush_touched() {
  // One flush per connection and batch: what the batch asked for (ACKs, credit, data the peer's
  // ACKs let through) goes out together.
  auto list = std::move(touched_);
  touched_.clear();
  for (auto& c : list) {
    c->touched = false;
    // Readers the batch woke run now; a reply they write at once is flushed with the ACK, and
    // then nothing more is owed for this batch.
    uint64_t flushes = c->flush_count();
    c->wake_after_batch();
    if (c->delivered) {
      c->delivered = false;
      if (c->flush_count() == flushes) c->flush_after_replies();
    } else {
      c->flush();
    }
  }
}

void EndpointImpl::send_stateless_reset(const ngtcp2_path& path, const ngtcp2_version_cid& vc, size_t len) {
  // Only packets of 43 bytes or more get a reset, and a reset is 41 bytes: a reset can never
  // provoke another one, so two endpoints (or two bound with one key behind a relay that hands
  // both every datagram) cannot bounce resets between them.
  if (len < 43 || vc.dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  netlib().ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (netlib().ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
  constexpr size_t randlen = 41 - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  uint8_t rand[randlen];
  randombytes_buf(rand, randlen);
  std::array<uint8_t, 128> out;
  auto n = netlib().ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, rand, randlen);
  if (n > 0) send_packet(path, out.data(), static_cast<size_t>(n));
}

void EndpointImpl::send_retry(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tokenlen = netlib().ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                                     hd.version, path.remote.addr, path.remote.addrlen, &scid,
                                                     &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::array<uint8_t, 256> out;
  auto n = netlib().ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<size_t>(tokenlen));
  if (n > 0) send_packet(path, out.data(), static_cast<size_t>(n));
}

void EndpointImpl::half_open_done(ConnImpl& conn) {
  if (!conn.half_open) return;
  conn.half_open = false;
  --half_open_;
}

void EndpointImpl::send_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, const ConnImpl* conn) {
  if (closed_ && !sock4_) return;
  const sockaddr* remote = path.remote.addr;
  if (conn && !conn->path_info().relay && conn->direct_allowed() && len > 0 && (data[0] & 0x80) == 0) {
    // Began direct: where its peer answers now, or through the relay while nothing does.
    if (auto* d = direct_path(conn->remote_id())) {
      note_traffic(*d);
      if (const auto& at = d->choice.direct()) {
        // Not proven since its idle spell: a copy through the relay until it answers.
        if (d->choice.unproven())
          if (auto* client = standby_client(*conn)) client->send(conn->remote_id(), data, len);
        if (*at != conn->path_info().remote) {
          send_raw(*at, std::span(data, len));
          return;
        }
      } else if (d->choice.fell_back()) {
        if (auto* client = standby_client(*conn)) {
          client->send(conn->remote_id(), data, len);
          return;
        }
      }
    }
  }
  if (auto relayed = from_vaddr(remote)) {
    // Only short-header (1-RTT) packets take a direct path: a handshake stays where it began, so
    // the other end meets it on the relay as the connection it belongs to.
    auto* d = direct_path(relayed->second);
    if (len > 0 && (data[0] & 0x80) == 0 && d) {
      note_traffic(*d);
      if (d->choice.direct()) {
        send_raw(*d->choice.direct(), std::span(data, len));
        // Not proven since its idle spell: a copy through the relay until it answers.
        if (!d->choice.unproven()) return;
      }
    }
    auto it = relay_clients_.find(relayed->first.text());  // an expired stand-in finds none
    if (it != relay_clients_.end()) it->second->send(relayed->second, data, len);
    return;
  }
  auto ep = from_sockaddr(remote, path.remote.addrlen);
  auto& sock = ep.address().is_v6() ? sock6_ : sock4_;
  if (!sock || !sock->is_open()) return;
  asio::error_code ec;
  sock->send_to(asio::buffer(data, len), ep, 0, ec);
  // EAGAIN or an unreachable network: the datagram is lost and QUIC's recovery resends.
}

void EndpointImpl::register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn) {
  cids_[cid] = conn;
  conn->cids.push_back(cid);
}

void EndpointImpl::unregister_cid(const std::string& cid) { cids_.erase(cid); }

void EndpointImpl::conn_ended(const std::shared_ptr<ConnImpl>& conn) {
  for (const auto& c : conn->cids) {
    auto it = cids_.find(c);
    if (it != cids_.end() && it->second == conn) cids_.erase(it);
  }
  conn->cids.clear();
  half_open_done(*conn);
  live_.erase(conn);
  if (conn->path_info().relay_url) release_relay(conn->path_info().relay_url->text());
  wake_.wake();
}

void EndpointImpl::queue_accepted(const std::shared_ptr<ConnImpl>& conn) {
  accept_queue_.push_back(conn);
  wake_.wake();
}

asio::awaitable<std::shared_ptr<ConnImpl>> EndpointImpl::accept() {
  auto self = shared_from_this();
  while (true) {
    while (!accept_queue_.empty()) {
      auto conn = accept_queue_.front();
      accept_queue_.pop_front();
      if (!conn->close_info_now()) co_return conn;
    }
    if (closed_) throw Error("endpoint closed", "closed");
    co_await wake_.wait();
  }
}

asio::awaitable<void> EndpointImpl::close() {
  auto self = shared_from_this();
  if (closed_) {
    while (loops_ > 0 || (mapper_ && !mapper_ended_)) co_await wake_.wait();
    co_return;
  }
  closed_ = true;
  {
    rt::MutexLock lock(info_mu_);
    info_closed_ = true;
  }
  auto conns = live_;
  for (auto& c : conns) c->close_app(0, "endpoint closed");
  for (auto& c : conns) c->abandon({CloseInfo::Kind::endpoint_closed, 0, {}});
  for (auto& [url, client] : relay_clients_) client->stop();
  for (auto& [peer, d] : direct_) d->wake.wake();
  addr_wake_.wake();
  for (auto& service : lookups_) service->stop();
  if (mapper_) mapper_->stop();  // removes the mapping on its thread
  asio::error_code ec;
  if (addr_watch_) addr_watch_->close(ec);
  if (sock4_) sock4_->close(ec);
  if (sock6_) sock6_->close(ec);
  wake_.wake();
  while (loops_ > 0 || (mapper_ && !mapper_ended_)) co_await wake_.wait();
  mapper_.reset();
  cids_.clear();
  live_.clear();
  update_status();
}

asio::awaitable<void> EndpointImpl::wait_online() {
  auto self = shared_from_this();
  while (!is_online()) {
    if (closed_) throw Error("endpoint closed", "closed");
    co_await wake_.wait();
  }
}

asio::awaitable<std::optional<std::vector<RelayStatus>>> EndpointImpl::next_relay_status(uint64_t& seen) {
  auto self = shared_from_this();
  while (true) {
    if (closed_) co_return std::nullopt;
    {
      rt::MutexLock lock(info_mu_);
      if (status_version_ != seen) {
        seen = status_version_;
        co_return info_status_;
      }
    }
    co_await wake_.wait();
  }
}

bool EndpointImpl::is_closed() const {
  rt::MutexLock lock(info_mu_);
  return info_closed_;
}

bool EndpointImpl::is_online() const {
  rt::MutexLock lock(info_mu_);
  return info_online_ && !info_closed_;
}

std::vector<RelayStatus> EndpointImpl::relay_status() const {
  rt::MutexLock lock(info_mu_);
  return info_status_;
}

std::vector<udp::endpoint> EndpointImpl::bound() const {
  rt::MutexLock lock(info_mu_);
  return info_bound_;
}

}  // namespace zn::quic::detail
