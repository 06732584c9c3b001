#pragma once
// Internal: the endpoint's sockets, CID routing (client and server connections share one socket),
// relay clients, address lookup and the accept queue. Everything runs on `strand`. Its pieces:
// endpoint_impl.cpp (sockets, TLS, packets, accepting, closing), endpoint_relays.cpp (relay links and
// stand-in addresses), endpoint_addresses.cpp (its own addresses), endpoint_dial.cpp (lookup and
// dialling), direct_paths.cpp (punching).

#include <deque>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "quic/conn_impl.hpp"
#include "quic/lookup.hpp"
#include "quic/path_choice.hpp"
#include "quic/port_mapping.hpp"
#include "quic/punch_proto.hpp"
#include "quic/strand.hpp"
#include "quic/types.hpp"
#include "rt/thread_safety.hpp"

namespace zn::quic::detail {

class RelayClient;

// For tests of forged identities only: the TLS handshake presents `presented` and signs with
// `sign`, in place of the endpoint key's own.
struct ForgedTls {
  EndpointId presented;
  std::function<std::array<uint8_t, 64>(std::span<const uint8_t>)> sign;
};

struct EndpointConfig {
  std::optional<SecretKey> key;
  std::vector<RelayUrl> relays;            // the relay map; the first is the home relay
  std::optional<asio::ip::udp::endpoint> bind_v4, bind_v6;
  std::optional<std::string> proxy;        // http(s)://[user:pass@]host:port for relay traffic
  std::vector<std::shared_ptr<AddressLookup>> lookups;  // given ready-made, asked first
  std::vector<RelayUrl> lookup;            // relays that publish and resolve addresses
  LookupFactory mdns;                      // makes the local-network lookup, asked last
  PortMappingFactory port_mapping;         // makes the mapping of the IPv4 port; none: no mapping
  std::string relay_ca_file;               // extra trust anchor for https relays
  std::optional<ForgedTls> forged_tls;
  // Limits (settings so tests can shorten them, or lengthen them where a starved machine would miss them).
  EndpointLimits limits;
  std::chrono::milliseconds stand_in_idle{std::chrono::minutes(2)};  // unused stand-in addresses go
  size_t retry_threshold = 256;  // half-open connections beyond which new ones must prove their address
  // A dial's first round-trip estimate, ngtcp2's own when unset: a test makes a lost first packet cost
  // more than the handshake's limit.
  std::optional<std::chrono::milliseconds> initial_rtt;
  // Direct paths: how often a direct path is checked and how long it may leave probes unanswered,
  // when a failed punch is tried again (punch::PathLimits); probes (and answers) to addresses not
  // proven yet at most `probe_rate` a second for the endpoint, in bursts of as many; a proven path's
  // checks and the answers to its peer's at most `proven_rate` a second per peer (4 and 4 a second
  // with checks every 250 ms, while its connection has traffic).
  punch::PathLimits paths;
  double probe_rate = 100;
  double proven_rate = 20;
  // Peers whose last proven direct address is kept after their connections end (see last_proven).
  size_t proven_kept = 1024;
  // For tests playing a hostile peer: the candidates its connections name in place of its own.
  std::optional<std::vector<asio::ip::udp::endpoint>> announced_candidates;
  bool direct_paths = true;  // false: speaks as endpoints before direct paths did (tests)
  // For tests: an error in place of setting a socket's hop limit to the value given, where it returns one.
  std::function<asio::error_code(int hops)> hop_fault;
};

constexpr size_t kCidLen = 16;

// A socket address as ngtcp2 takes it.
void to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len);
// The stand-in address numbered `index` of a relayed peer; kVaddrLocal is this endpoint's own side of
// relayed paths.
constexpr uint32_t kVaddrLocal = 0xffffffff;
void make_vaddr(sockaddr_storage& ss, socklen_t& len, uint32_t index);

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl>, public LookupHost {
 public:
  EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
  ~EndpointImpl();

  // Binds the sockets and starts the loops; throws the bind error.
  void start();

  Strand strand;
  const EndpointConfig& config() const { return cfg_; }
  const EndpointId& id() const { return id_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  void set_alpns(std::vector<std::string> alpns);  // also switches accepting on
  const std::array<uint8_t, 32>& reset_secret() const { return reset_secret_; }

  // `conn`: the connection that wrote it, whose path choice may send it elsewhere than `path` says.
  void send_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, const ConnImpl* conn = nullptr);
  void register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn);
  void unregister_cid(const std::string& cid);
  void conn_ended(const std::shared_ptr<ConnImpl>& conn);
  void queue_accepted(const std::shared_ptr<ConnImpl>& conn);
  // True while a datagram is being processed; a connection touched then is flushed (and its
  // woken waiters resumed) once the batch is over.
  bool in_packet() const { return in_packet_; }
  void touch(const std::shared_ptr<ConnImpl>& conn);

  // `unknown`, when set, is told that the lookup found the id unknown to a relay (Endpoint::connect).
  asio::awaitable<std::shared_ptr<ConnImpl>> connect(EndpointAddr addr, std::string alpn,
                                                     std::function<void()> unknown = {});
  asio::awaitable<std::shared_ptr<ConnImpl>> accept();
  asio::awaitable<void> close();
  asio::awaitable<void> wait_online();
  asio::awaitable<std::optional<std::vector<RelayStatus>>> next_relay_status(uint64_t& seen);
  // The lookup services' records merged; `unknown` when none had one and some service knew that.
  // `on_unknown` is called once as soon as a service answers "unknown", even past the lookup's end.
  asio::awaitable<Resolved> lookup(EndpointId id, std::function<void()> on_unknown = {});
  // Stand-in addresses of relayed peers, connections whose handshake is under way, and connections
  // kept, closing ones included (tests).
  size_t stand_in_count() const { return vaddrs_.size(); }
  size_t half_open_count() const { return half_open_; }
  size_t live_count() const { return live_.size(); }
  // A server-side connection finished its handshake or ended before.
  void half_open_done(ConnImpl& conn);

  // Thread-safe views.
  bool is_closed() const;
  bool is_online() const;
  std::vector<RelayStatus> relay_status() const;
  std::vector<asio::ip::udp::endpoint> bound() const;
  EndpointAddr current_addr() const;

  // From the relay clients (on the strand).
  void on_relay_datagram(const RelayUrl& url, const EndpointId& src, const uint8_t* data, size_t len);
  void on_relay_status(const RelayUrl& url);
  void on_relay_observed(const RelayUrl& url, const asio::ip::address& seen);
  // Direct addresses this endpoint can be reached at (interfaces x bound ports).
  std::vector<asio::ip::udp::endpoint> local_addrs() const;
  // Whether `to` is on the subnet of one of this machine's interfaces: what goes there passes no router.
  bool on_our_link(const asio::ip::udp::endpoint& to) const;

  // Direct paths (direct_paths.cpp). The peer of a connection the application let punch sent its
  // candidate addresses: probe them. A connection that began direct keeps its path, checked, with the
  // relay as its standby.
  // `held`: the list waited for the application's consent, so the peer starts its punch on ours, sent
  // now, and ours starts ahead of it.
  void on_peer_candidates(const ConnImpl& conn, std::vector<asio::ip::udp::endpoint> addrs, bool held = false);
  // Ours, as a relayed connection sends them: the published direct addresses.
  std::vector<asio::ip::udp::endpoint> own_candidates() const;
  // Probes sent, and punches that ended without a direct path (tests).
  uint64_t probes_sent() const { return probes_sent_; }
  uint64_t failed_punches() const;
  // Datagrams a connection took straight from an address other than its own path (tests).
  uint64_t off_path_datagrams() const { return off_path_datagrams_; }
  // Probes and answers the rate limits kept from being sent.
  uint64_t datagrams_dropped() const { return datagrams_dropped_; }
  // Whether the direct path to `peer` is held and left unprobed, for want of traffic (tests).
  bool direct_idle(const EndpointId& peer) const {
    auto it = direct_.find(peer);
    return it != direct_.end() && it->second->choice.idle();
  }
  // A socket's hop limit now, and whether it is open (tests).
  std::optional<int> socket_hops(bool v6) const;
  // Where `peer` last proved a direct path (it answered a probe of ours there, or a direct handshake
  // came or went there), kept after its connections end: a dial that no lookup finds the peer for tries
  // it, so a pair cut from its relay meets again where it last met without it.
  std::optional<asio::ip::udp::endpoint> last_proven(const EndpointId& peer) const;

  // LookupHost, for the lookup services.
  EndpointId lookup_id() const override { return id_; }
  Strand lookup_strand() const override { return strand; }
  void relay_publish(const RelayUrl& url, AddrRecord record) override;
  asio::awaitable<Resolved> relay_resolve(const RelayUrl& url, EndpointId id, Deadline deadline) override;

 private:
  // One dial's race among its candidate addresses (endpoint_dial.cpp).
  struct Dial;
  // Fills in `addr` for a dial (what the lookup services find when it has no direct address, else the
  // peer's last proven one), keeps the addresses this endpoint can send to, in order; throws when no way
  // to reach the peer is left. True when its direct addresses are not the caller's (it named none).
  asio::awaitable<bool> dial_addresses(EndpointAddr& addr, std::function<void()> on_unknown);
  // Our link to the relay at `url`, when it is up.
  RelayClient* relay_up(const RelayUrl& url);
  asio::awaitable<void> receive_loop(asio::ip::udp::socket& sock);
  void on_packet(const ngtcp2_path& path, const uint8_t* data, size_t len, const PathInfo& info);
  void flush_touched();
  void send_stateless_reset(const ngtcp2_path& path, const ngtcp2_version_cid& vc, size_t len);
  void send_retry(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd);
  ngtcp2_addr relay_vaddr(const RelayUrl& url, const EndpointId& peer);
  ngtcp2_addr vaddr_at(uint32_t index);
  std::optional<std::pair<RelayUrl, EndpointId>> from_vaddr(const sockaddr* sa);
  asio::awaitable<void> sweep_stand_ins();
  RelayClient& relay_client(const RelayUrl& url);
  // Stops the link to `url` unless it is a home or lookup relay, or a dial or a connection uses it.
  void release_relay(const std::string& url);
  // Looks at the endpoint's addresses again when woken (addr_wake_): publishes its record and, when
  // the direct addresses changed, tells direct paths (addresses_changed).
  asio::awaitable<void> address_loop();
  asio::awaitable<void> watch_addresses();
  void addresses_changed(const std::vector<asio::ip::udp::endpoint>& mine);
  // The machine's own addresses changed (`now`): relay links from an address that went away, or
  // waiting to try again, are made again at once, and the router is asked for the mapping again.
  void network_changed(const std::vector<asio::ip::address>& now);
  void update_status();

  // At most `rate` a second, in bursts of as many.
  struct TokenBucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
    bool take(double rate);
  };
  // What is known of the paths to one peer with connections that may punch (allow_direct).
  struct DirectPath {
    DirectPath(const Strand& s, punch::PathChoice c) : choice(std::move(c)), wake(s) {}
    punch::PathChoice choice;
    uint64_t applied = 0;  // the choice's version the connections have
    TokenBucket proven_tokens;
    Wake wake;
  };
  asio::awaitable<void> direct_loop(EndpointId peer);
  // A packet for the peer leaves now: its path is checked while such traffic lasts.
  void note_traffic(DirectPath& d) {
    if (d.choice.traffic(std::chrono::steady_clock::now())) d.wake.wake();
  }
  // Whether a connection to the peer waits for the peer to acknowledge data: traffic too.
  bool awaits_acks(const EndpointId& peer) const;
  // A probe-shaped datagram from `from`; true when it was a probe of a peer that may punch (its key
  // checks), false when it is not one (a short QUIC packet may look the same).
  bool on_probe(const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  void send_datagrams(std::vector<punch::PathChoice::Datagram>& out, DirectPath& d);
  // `hops`: the datagram's hop limit, for it alone; 0: the socket's own.
  void send_raw(const asio::ip::udp::endpoint& to, std::span<const uint8_t> data, uint8_t hops = 0);
  asio::error_code set_hops(asio::ip::udp::socket& sock, int hops);
  // A socket that cannot be put back as it was: closed and opened again on its address and port.
  void reopen_socket(bool v6);
  // A datagram the rate limits keep back: counted and logged.
  void dropped(const punch::PathChoice::Datagram& g);
  // Hands the peer's path choice to its connections when it changed.
  void apply_choice(const EndpointId& peer, DirectPath& d);
  DirectPath* direct_path(const EndpointId& peer);
  bool has_punching_conn(const EndpointId& peer) const;
  // The relay link a relayed connection's fallback needs is not up.
  bool relay_link_lost(const ConnImpl& conn) const;
  // The relay client that carries a connection that began direct while its direct path is silent:
  // the relay it was dialled with, else a home relay, whichever link is up.
  RelayClient* standby_client(const ConnImpl& conn);
  std::optional<RelayUrl> standby_relay_url(const ConnImpl& conn);
  // The peer's direct path, if `from` is an address it proved to send from.
  bool heard_from(const EndpointId& peer, const asio::ip::udp::endpoint& from);
  // `peer` proved a direct path at `at` (see last_proven); past `proven_kept` peers, the one that proved
  // one longest ago is forgotten.
  void note_proven(const EndpointId& peer, const asio::ip::udp::endpoint& at);

  EndpointConfig cfg_;
  EndpointId id_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::array<uint8_t, 32> reset_secret_{};
  std::optional<asio::ip::udp::socket> sock4_, sock6_;
  std::optional<int> own_hops4_, own_hops6_;  // each socket's hop limit, read before the first change
  sockaddr_storage local4_{}, local6_{}, relay_local_{};
  socklen_t local4_len_ = 0, local6_len_ = 0, relay_local_len_ = 0;

  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> cids_;
  std::set<std::shared_ptr<ConnImpl>> live_;
  std::vector<std::shared_ptr<ConnImpl>> touched_;  // got datagrams in the current batch
  bool in_packet_ = false;
  std::vector<std::string> alpns_;
  bool accepting_ = false;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue_;
  Wake wake_;
  Wake addr_wake_{strand};
  std::optional<asio::posix::stream_descriptor> addr_watch_;  // the system's address changes
  bool closed_ = false;
  int loops_ = 0;

  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients_;
  std::set<std::string> kept_relays_;       // home and lookup relays: never released
  std::map<std::string, int> dialling_;     // dials under way per relay
  struct StandIn {
    RelayUrl url;
    EndpointId peer;
    std::chrono::steady_clock::time_point used;
  };
  std::unordered_map<uint32_t, StandIn> vaddrs_;
  std::map<std::pair<std::string, EndpointId>, uint32_t> vaddr_index_;
  uint32_t next_vaddr_ = 0;
  bool sweeping_ = false;
  size_t half_open_ = 0;
  std::array<uint8_t, 32> retry_secret_{};
  std::vector<std::shared_ptr<AddressLookup>> lookups_;  // started with the endpoint
  std::unique_ptr<PortMapping> mapper_;
  bool mapper_ended_ = false;
  std::map<EndpointId, std::unique_ptr<DirectPath>> direct_;
  struct Proven {
    asio::ip::udp::endpoint at;
    uint64_t order;  // of the proofs: the lowest is forgotten first
  };
  std::map<EndpointId, Proven> proven_;
  uint64_t proofs_ = 0;
  TokenBucket probe_tokens_;  // probes and answers to addresses not proven yet
  uint64_t probes_sent_ = 0;     // probes the endpoint's rate let out
  uint64_t failed_punches_ = 0;  // of paths gone
  uint64_t off_path_datagrams_ = 0;
  uint64_t datagrams_dropped_ = 0, drops_unlogged_ = 0;
  std::chrono::steady_clock::time_point drops_logged_at_{};

  mutable rt::Mutex info_mu_;
  bool info_closed_ GUARDED_BY(info_mu_) = false;
  std::vector<RelayStatus> info_status_ GUARDED_BY(info_mu_);
  bool info_online_ GUARDED_BY(info_mu_) = false;
  uint64_t status_version_ GUARDED_BY(info_mu_) = 0;
  std::vector<asio::ip::udp::endpoint> info_bound_ GUARDED_BY(info_mu_);
  std::map<std::string, asio::ip::address> info_observed_ GUARDED_BY(info_mu_);  // per relay URL: where it sees us
  std::optional<asio::ip::udp::endpoint> info_mapped_ GUARDED_BY(info_mu_);     // the router's mapping of our port
};

}  // namespace zn::quic::detail
