#include "quic/endpoint_impl.hpp"

#include <ifaddrs.h>
#include <net/if.h>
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

// Relayed peers get stand-in addresses in a private IPv6 range so ngtcp2 sees one stable path per
// (relay, peer); the low 32 bits index the endpoint's table.
constexpr uint8_t kVaddrPrefix[12] = {0xfd, 0x5a, 0x6e, 0x5a, 0x72, 0x65, 0x6c, 0x61, 0, 0, 0, 0};
constexpr uint32_t kVaddrLocal = 0xffffffff;

void make_vaddr(sockaddr_storage& ss, socklen_t& len, uint32_t index) {
  std::memset(&ss, 0, sizeof ss);
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(1);
  std::memcpy(sa->sin6_addr.s6_addr, kVaddrPrefix, 12);
  sa->sin6_addr.s6_addr[12] = static_cast<uint8_t>(index >> 24);
  sa->sin6_addr.s6_addr[13] = static_cast<uint8_t>(index >> 16);
  sa->sin6_addr.s6_addr[14] = static_cast<uint8_t>(index >> 8);
  sa->sin6_addr.s6_addr[15] = static_cast<uint8_t>(index);
  len = sizeof(sockaddr_in6);
}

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

void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// The addresses of the machine's interfaces that are up.
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.emplace_back(asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

udp::endpoint from_sockaddr(const sockaddr* sa, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), sa, len);
  ep.resize(len);
  return ep;
}

}  // namespace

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
    std::lock_guard lock(info_mu_);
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
              std::lock_guard lock(ep->info_mu_);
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

static int verify_function(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(netlib().gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->verify_peer(session);
}

RelayClient& EndpointImpl::relay_client(const RelayUrl& url) {
  auto it = relay_clients_.find(url.text());
  if (it != relay_clients_.end()) return *it->second;
  std::weak_ptr<EndpointImpl> weak = shared_from_this();
  RelayClient::Callbacks cb;
  cb.datagram = [weak, url](const EndpointId& src, const uint8_t* data, size_t len) {
    if (auto ep = weak.lock()) ep->on_relay_datagram(url, src, data, len);
  };
  cb.status = [weak, url] {
    if (auto ep = weak.lock()) ep->on_relay_status(url);
  };
  cb.observed = [weak, url](const udp::endpoint& seen) {
    if (auto ep = weak.lock()) ep->on_relay_observed(url, seen.address());
  };
  auto client = std::make_shared<RelayClient>(strand, url, *cfg_.key, cfg_.proxy, cfg_.relay_ca_file,
                                              cfg_.limits.relay_connect, std::move(cb));
  auto& slot = relay_clients_[url.text()];
  slot = client;
  if (!closed_) client->start();
  return *slot;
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
      // A probe's first byte is no QUIC v1 packet's (its fixed bit is clear).
      if (punch::looks_like_probe(std::span<const uint8_t>(storage.get(), n)))
        on_probe(from, storage.get(), n);
      else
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
      if (const auto& at = d->choice.direct()) {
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
    if (len > 0 && (data[0] & 0x80) == 0 && d && d->choice.direct()) {
      send_raw(*d->choice.direct(), std::span(data, len));
      return;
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

ngtcp2_addr EndpointImpl::relay_vaddr(const RelayUrl& url, const EndpointId& peer) {
  auto key = std::make_pair(url.text(), peer);
  auto it = vaddr_index_.find(key);
  uint32_t index;
  if (it == vaddr_index_.end()) {
    do {
      index = next_vaddr_++;
    } while (index == kVaddrLocal || vaddrs_.count(index));
    vaddrs_[index] = StandIn{url, peer, std::chrono::steady_clock::now()};
    vaddr_index_[key] = index;
    if (!sweeping_) {
      sweeping_ = true;
      rt::spawn_detached(strand, "endpoint sweep_stand_ins", sweep_stand_ins());
    }
  } else {
    index = it->second;
    vaddrs_[index].used = std::chrono::steady_clock::now();
  }
  return vaddr_at(index);
}

ngtcp2_addr EndpointImpl::vaddr_at(uint32_t index) {
  // ngtcp2 copies path addresses; a thread-local scratch is enough for the call that follows.
  thread_local sockaddr_storage ss;
  socklen_t len;
  make_vaddr(ss, len, index);
  ngtcp2_addr addr;
  addr.addr = reinterpret_cast<sockaddr*>(&ss);
  addr.addrlen = len;
  return addr;
}

static std::optional<uint32_t> vaddr_index(const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return std::nullopt;
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (std::memcmp(in6->sin6_addr.s6_addr, kVaddrPrefix, 12) != 0) return std::nullopt;
  const uint8_t* b = in6->sin6_addr.s6_addr + 12;
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

std::optional<std::pair<RelayUrl, EndpointId>> EndpointImpl::from_vaddr(const sockaddr* sa) {
  auto index = vaddr_index(sa);
  if (!index) return std::nullopt;
  auto it = vaddrs_.find(*index);
  if (it == vaddrs_.end()) return std::pair<RelayUrl, EndpointId>{};  // expired: goes nowhere
  it->second.used = std::chrono::steady_clock::now();
  return std::make_pair(it->second.url, it->second.peer);
}

// Stand-ins that no connection's path names and that carried nothing for a while go: a relay (or
// its clients) can name any number of source ids.
asio::awaitable<void> EndpointImpl::sweep_stand_ins() {
  auto self = shared_from_this();
  asio::steady_timer timer(strand);
  while (!closed_ && !vaddrs_.empty()) {
    timer.expires_after(cfg_.stand_in_idle / 2);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::set<uint32_t> in_use;
    for (const auto& c : live_)
      if (auto* p = c->current_path())
        if (auto index = vaddr_index(p->remote.addr)) in_use.insert(*index);
    auto cutoff = std::chrono::steady_clock::now() - cfg_.stand_in_idle;
    for (auto it = vaddrs_.begin(); it != vaddrs_.end();) {
      if (it->second.used < cutoff && !in_use.count(it->first)) {
        vaddr_index_.erase({it->second.url.text(), it->second.peer});
        it = vaddrs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  sweeping_ = false;
}

void EndpointImpl::on_relay_datagram(const RelayUrl& url, const EndpointId& src, const uint8_t* data, size_t len) {
  if (closed_) return;
  // A peer gets its stand-in address only with a packet some connection takes (a new one, or one
  // of ours); anything else is answered (a reset, a Retry) through a stand-in that goes again.
  bool known = vaddr_index_.count({url.text(), src}) > 0;
  ngtcp2_addr remote = relay_vaddr(url, src);
  ngtcp2_path path;
  path.local.addr = reinterpret_cast<sockaddr*>(&relay_local_);
  path.local.addrlen = relay_local_len_;
  path.remote = remote;
  path.user_data = nullptr;
  PathInfo info;
  info.relay = true;
  info.relay_url = url;
  size_t touched = touched_.size();
  on_packet(path, data, len, info);
  if (!known && touched_.size() == touched) {
    auto it = vaddr_index_.find({url.text(), src});
    if (it != vaddr_index_.end()) {
      vaddrs_.erase(it->second);
      vaddr_index_.erase(it);
    }
  }
  flush_touched();
}

void EndpointImpl::on_relay_status(const RelayUrl& url) {
  update_status();
  wake_.wake();
  addr_wake_.wake();
  auto it = relay_clients_.find(url.text());
  if (it == relay_clients_.end() || it->second->status().state != RelayState::failed) return;
  // A relayed connection without a direct path has no other path: with its link gone it is dead
  // now, not after the idle limit, and its peer must look offline (and be dialled again) at once.
  // One on a direct path carries on there (and ends if that stops answering before the link is
  // back). Closed on the next turn: closing may stop this very relay client, which is in the
  // middle of reporting.
  asio::post(strand, [weak = weak_from_this(), url] {
    auto ep = weak.lock();
    if (!ep || ep->closed_) return;
    std::vector<std::shared_ptr<ConnImpl>> dead;
    for (const auto& c : ep->live_)
      if (c->path_info().relay_url && c->path_info().relay_url->text() == url.text() && !c->has_direct())
        dead.push_back(c);
    for (const auto& c : dead) c->abandon({CloseInfo::Kind::local_transport, 0, "the relay link was lost"});
  });
}

bool EndpointImpl::relay_link_lost(const ConnImpl& conn) const {
  if (!conn.path_info().relay_url) return false;
  auto it = relay_clients_.find(conn.path_info().relay_url->text());
  // Reconnecting alternates "connecting" and "failed": either way no link is there now.
  return it == relay_clients_.end() || it->second->status().state != RelayState::connected;
}

void EndpointImpl::update_status() {
  // The home relays in map order, then the links that dials made, while they run.
  std::vector<RelayStatus> list;
  bool online = false;
  for (const auto& url : cfg_.relays) {
    auto it = relay_clients_.find(url.text());
    if (it == relay_clients_.end()) continue;
    list.push_back(it->second->status());
    online = online || list.back().state == RelayState::connected;
  }
  for (const auto& [url, client] : relay_clients_)
    if (dialling_.count(url) || !kept_relays_.count(url)) list.push_back(client->status());
  std::lock_guard lock(info_mu_);
  info_online_ = online && !info_closed_;
  bool changed = list.size() != info_status_.size();
  for (size_t i = 0; !changed && i < list.size(); ++i)
    changed = list[i].state != info_status_[i].state || list[i].error != info_status_[i].error;
  if (changed) {
    info_status_ = std::move(list);
    ++status_version_;
  }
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

void EndpointImpl::release_relay(const std::string& url) {
  if (kept_relays_.count(url) || dialling_.count(url)) return;
  for (const auto& c : live_)
    if (c->path_info().relay_url && c->path_info().relay_url->text() == url) return;
  auto it = relay_clients_.find(url);
  if (it == relay_clients_.end()) return;
  auto client = it->second;
  relay_clients_.erase(it);
  client->stop();
  {
    std::lock_guard lock(info_mu_);
    info_observed_.erase(url);  // its word on our address goes with it
  }
  update_status();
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

asio::awaitable<Resolved> EndpointImpl::lookup(EndpointId id, std::function<void()> on_unknown) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + cfg_.limits.lookup;
  // The services are asked at once: one that is slow to answer (a resolver without a network) must
  // not use up the time of the others. What they found is merged in the order they were given.
  struct Gather {
    std::vector<Resolved> answers;
    size_t left;
    Wake done;
    std::function<void()> on_unknown;  // told at the first "unknown", then emptied
    Gather(size_t n, const Strand& strand) : answers(n), left(n), done(strand) {}
  };
  auto gather = std::make_shared<Gather>(lookups_.size(), strand);
  gather->on_unknown = std::move(on_unknown);
  for (size_t i = 0; i < lookups_.size(); ++i) {
    auto ask = [](std::shared_ptr<EndpointImpl> self, std::shared_ptr<AddressLookup> service,
                  std::shared_ptr<Gather> gather, size_t i, EndpointId id, Deadline deadline) -> asio::awaitable<void> {
      try {
        gather->answers[i] = co_await service->resolve(id, deadline);
        if (gather->answers[i].unknown && gather->on_unknown) std::exchange(gather->on_unknown, nullptr)();
      } catch (...) {
        // A service that fails has learned nothing; the dial goes on with what the others found.
      }
      if (--gather->left == 0) gather->done.wake();
    };
    rt::spawn_detached(strand, "address_lookup", ask(self, lookups_[i], gather, i, id, deadline));
  }
  while (gather->left > 0 && !closed_ && std::chrono::steady_clock::now() < deadline)
    co_await gather->done.wait_until(deadline);
  AddrRecord merged;
  bool found = false;
  bool unknown = false;
  for (const auto& answer : gather->answers) {
    unknown = unknown || answer.unknown;
    if (const auto& rec = answer.record) {
      found = true;
      merged.relays.insert(merged.relays.end(), rec->relays.begin(), rec->relays.end());
      merged.direct.insert(merged.direct.end(), rec->direct.begin(), rec->direct.end());
    }
  }
  if (!found) co_return Resolved{std::nullopt, unknown};
  co_return Resolved{std::move(merged), false};
}

void EndpointImpl::relay_publish(const RelayUrl& url, AddrRecord record) {
  if (closed_) return;
  kept_relays_.insert(url.text());
  relay_client(url).publish(std::move(record));
}

asio::awaitable<Resolved> EndpointImpl::relay_resolve(const RelayUrl& url, EndpointId id, Deadline deadline) {
  if (closed_) co_return Resolved{};
  kept_relays_.insert(url.text());
  auto client = relay_client(url).shared_from_this();
  co_return co_await client->lookup(id, deadline);
}

asio::awaitable<void> EndpointImpl::address_loop() {
  auto self = shared_from_this();
  std::optional<std::vector<uint8_t>> last;
  std::vector<udp::endpoint> last_direct;
  auto last_sent = std::chrono::steady_clock::time_point{};
  // Addresses are looked at again on a change the system reports (an address or route added or
  // gone), a relay's word, a relay link up or down; where the system reports nothing, every second.
  int fd = os::open_address_watch();
  if (fd >= 0) {
    addr_watch_.emplace(strand, fd);
    rt::spawn_detached(strand, "endpoint watch_addresses", watch_addresses());
  }
  bool first = true;
  std::vector<asio::ip::address> last_interfaces;
  while (!closed_) {
    auto interfaces = interface_addresses();
    if (!first && interfaces != last_interfaces) network_changed(interfaces);
    last_interfaces = std::move(interfaces);
    auto addr = current_addr();
    AddrRecord rec{addr.relays, addr.direct};
    auto bytes = relay::encode_record(rec);
    auto now = std::chrono::steady_clock::now();
    if (!lookups_.empty() && (!last || *last != bytes || now - last_sent > std::chrono::minutes(4))) {
      for (const auto& service : lookups_) service->publish(rec);
      last = bytes;
      last_sent = now;
    }
    if (addr.direct != last_direct) {
      last_direct = addr.direct;
      if (!first) addresses_changed(addr.direct);
    }
    first = false;
    co_await addr_wake_.wait_until(now + (addr_watch_ ? std::chrono::seconds(60) : std::chrono::seconds(1)));
  }
}

void EndpointImpl::network_changed(const std::vector<asio::ip::address>& now) {
  // A link made from an address that went away is dead without knowing it: its pings would find out
  // only after 45 s, and the relayed connections it carries would end first.
  for (auto& [url, client] : relay_clients_) {
    auto from = client->local_address();
    bool gone = from && !std::binary_search(now.begin(), now.end(), *from);
    if (gone || client->status().state == RelayState::failed) client->restart();
  }
  if (mapper_) mapper_->retry();
}

asio::awaitable<void> EndpointImpl::watch_addresses() {
  auto self = shared_from_this();
  while (!closed_ && addr_watch_) {
    auto [ec] = co_await addr_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || closed_ || !addr_watch_) break;
    if (os::drain_changes(addr_watch_->native_handle(), 256)) addr_wake_.wake();
    // A burst of changes (an interface coming up) is looked at once: at most ten looks a second.
    co_await sleep_for(std::chrono::milliseconds(100));
  }
}

asio::awaitable<std::shared_ptr<ConnImpl>> EndpointImpl::connect(EndpointAddr addr, std::string alpn,
                                                                 std::function<void()> on_unknown) {
  auto self = shared_from_this();
  if (closed_) throw Error("endpoint closed", "closed");
  if (alpn.empty() || alpn.size() > 255) throw Error("ALPN must be 1 to 255 bytes");
  if (addr.id == id_) throw Error("can't connect to this endpoint itself");
  bool unknown = false;
  if (addr.direct.empty() && !lookups_.empty()) {
    Resolved found = co_await lookup(addr.id, std::move(on_unknown));
    unknown = found.unknown;
    if (const auto& rec = found.record) {
      for (auto& r : rec->relays)
        if (std::find(addr.relays.begin(), addr.relays.end(), r) == addr.relays.end()) addr.relays.push_back(r);
      addr.direct = rec->direct;
    }
  }
  std::erase_if(addr.direct, [&](const udp::endpoint& ep) {
    return ep.port() == 0 || (ep.address().is_v6() ? !sock6_ : false) || ep.address().is_unspecified();
  });
  sort_direct(addr.direct);
  if (addr.direct.empty() && addr.relays.empty()) {
    if (unknown) throw Error(fmt::format("no endpoint {} is known to the relay", addr.id.short_id()), "unknown_endpoint");
    throw Error(fmt::format("no address known for endpoint {}", addr.id.short_id()), "no_address");
  }

  // Candidates in order: direct addresses first, then relays. The next one starts when the
  // current ones have heard nothing for a while; the first to confirm its handshake wins.
  struct Candidate {
    bool relay;
    udp::endpoint direct;
    RelayUrl url;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < addr.direct.size() && i < 4; ++i) candidates.push_back({false, addr.direct[i], {}});
  for (size_t i = 0; i < addr.relays.size() && i < 3; ++i) candidates.push_back({true, {}, addr.relays[i]});

  Wake dial_wake(strand);
  // Relay links this dial uses: a link made for it ends with it, unless its connection runs on.
  struct Relays {
    EndpointImpl& ep;
    std::vector<std::string> urls;
    void add(const RelayUrl& url) {
      urls.push_back(url.text());
      ++ep.dialling_[url.text()];
      ep.relay_client(url);
      ep.update_status();
    }
    ~Relays() {
      for (const auto& url : urls)
        if (--ep.dialling_[url] == 0) ep.dialling_.erase(url);
      for (const auto& url : urls) ep.release_relay(url);
      if (!urls.empty()) ep.update_status();
    }
  } relays{*this, {}};
  std::vector<std::shared_ptr<ConnImpl>> attempts;
  // However this frame ends, no attempt may keep pointing at its Wake.
  struct Unobserve {
    std::vector<std::shared_ptr<ConnImpl>>& attempts;
    ~Unobserve() {
      for (auto& a : attempts) a->observer = nullptr;
    }
  } unobserve{attempts};
  std::optional<std::string> last_error;
  size_t next = 0;
  auto next_start = std::chrono::steady_clock::now();
  auto cleanup = [&](const std::shared_ptr<ConnImpl>& winner) {
    for (auto& a : attempts) {
      a->observer = nullptr;
      if (a == winner) continue;
      if (a->got_packet())
        a->close_app(0, "");
      else
        a->abandon({CloseInfo::Kind::local, 0, "dial abandoned"});
    }
  };
  try {
    while (true) {
      if (closed_) throw Error("endpoint closed", "closed");
      std::shared_ptr<ConnImpl> winner;
      bool any_alive = false, any_heard = false;
      for (auto& a : attempts) {
        if (a->state() == ConnImpl::State::open) {
          winner = a;
          break;
        }
        if (auto info = a->close_info_now()) {
          continue;
        }
        any_alive = true;
        any_heard = any_heard || a->got_packet();
      }
      if (winner) {
        cleanup(winner);
        if (!winner->path_info().relay && !addr.relays.empty()) winner->set_dialled_relay(addr.relays.front());
        co_return winner;
      }
      // Collect the failure of attempts that ended.
      for (auto& a : attempts) {
        if (a->close_info_now() && a->observer) {
          a->observer = nullptr;
          try {
            co_await a->handshake();
          } catch (const Error& e) {
            last_error = e.message();
          }
        }
      }
      auto now = std::chrono::steady_clock::now();
      bool start_next = next < candidates.size() && (!any_alive || (!any_heard && now >= next_start));
      if (start_next) {
        auto& c = candidates[next++];
        auto conn = std::make_shared<ConnImpl>(self, true);
        ngtcp2_path path;
        sockaddr_storage remote_ss;
        socklen_t remote_len;
        PathInfo info;
        if (c.relay) {
          relays.add(c.url);
          path.local.addr = reinterpret_cast<sockaddr*>(&relay_local_);
          path.local.addrlen = relay_local_len_;
          path.remote = relay_vaddr(c.url, addr.id);
          info.relay = true;
          info.relay_url = c.url;
        } else {
          bool v6 = c.direct.address().is_v6();
          path.local.addr = reinterpret_cast<sockaddr*>(v6 ? &local6_ : &local4_);
          path.local.addrlen = v6 ? local6_len_ : local4_len_;
          to_sockaddr(c.direct, remote_ss, remote_len);
          path.remote.addr = reinterpret_cast<sockaddr*>(&remote_ss);
          path.remote.addrlen = remote_len;
          info.remote = c.direct;
        }
        path.user_data = nullptr;
        try {
          conn->init_client(path, addr.id, alpn, info);
        } catch (...) {
          for (auto& cid : conn->cids) cids_.erase(cid);
          throw;
        }
        conn->observer = &dial_wake;
        live_.insert(conn);
        attempts.push_back(conn);
        // A relay attempt's relay may still be connecting; give it longer before the next.
        next_start = now + (c.relay ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(300));
        conn->flush();
        continue;
      }
      if (!any_alive && next >= candidates.size()) {
        throw Error(fmt::format("couldn't connect to {}: {}", addr.id.short_id(),
                                last_error.value_or("no answer")));
      }
      if (next < candidates.size() && !any_heard)
        co_await dial_wake.wait_until(next_start);
      else
        co_await dial_wake.wait();
    }
  } catch (...) {
    cleanup(nullptr);
    throw;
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
    std::lock_guard lock(info_mu_);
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
      std::lock_guard lock(info_mu_);
      if (status_version_ != seen) {
        seen = status_version_;
        co_return info_status_;
      }
    }
    co_await wake_.wait();
  }
}

bool EndpointImpl::is_closed() const {
  std::lock_guard lock(info_mu_);
  return info_closed_;
}

bool EndpointImpl::is_online() const {
  std::lock_guard lock(info_mu_);
  return info_online_ && !info_closed_;
}

std::vector<RelayStatus> EndpointImpl::relay_status() const {
  std::lock_guard lock(info_mu_);
  return info_status_;
}

std::vector<udp::endpoint> EndpointImpl::bound() const {
  std::lock_guard lock(info_mu_);
  return info_bound_;
}

std::vector<udp::endpoint> EndpointImpl::local_addrs() const {
  std::vector<udp::endpoint> out;
  auto bound_list = bound();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const auto& b : bound_list) {
    if (!b.address().is_unspecified()) {
      out.push_back(b);
      continue;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (b.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(in->sin_addr.s_addr));
        out.emplace_back(a, b.port());
      } else if (b.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        asio::ip::address_v6 a(bytes);
        if (a.is_link_local() || a.is_v4_mapped()) continue;  // needs a scope; not dialable from elsewhere
        out.emplace_back(a, b.port());
      }
    }
  }
  freeifaddrs(list);
  sort_direct(out);
  return out;
}

void EndpointImpl::on_relay_observed(const RelayUrl& url, const asio::ip::address& seen) {
  {
    std::lock_guard lock(info_mu_);
    auto& slot = info_observed_[url.text()];
    if (slot == seen) return;
    slot = seen;
  }
  // A new outside address (a first one, or the network changed under a relay link that came
  // back): published, and sent to relayed connections' peers to probe there.
  addr_wake_.wake();
}

EndpointAddr EndpointImpl::current_addr() const {
  EndpointAddr addr;
  addr.id = id_;
  for (const auto& s : relay_status())
    if (s.state == RelayState::connected) addr.relays.push_back(s.url);
  addr.direct = local_addrs();
  // Beside them, the address relays see us at (behind a NAT, its outside address) with our own
  // port: a NAT that keeps ports (most do while the port is free) maps it there. A hint to try,
  // never who we are: a peer still proves our key in the handshake.
  std::vector<udp::endpoint> seen;
  {
    std::lock_guard lock(info_mu_);
    for (const auto& [url, a] : info_observed_)
      for (const auto& b : info_bound_)
        if (a.is_v4() == b.address().is_v4() && punch::is_probe_target(udp::endpoint(a, b.port())))
          seen.emplace_back(a, b.port());
  }
  {
    // And where the router maps our port for us, when it does.
    std::lock_guard lock(info_mu_);
    if (info_mapped_ && punch::is_probe_target(*info_mapped_)) seen.push_back(*info_mapped_);
  }
  for (const auto& e : seen)
    if (std::find(addr.direct.begin(), addr.direct.end(), e) == addr.direct.end()) addr.direct.push_back(e);
  sort_direct(addr.direct);
  return addr;
}

}  // namespace zn::quic::detail
