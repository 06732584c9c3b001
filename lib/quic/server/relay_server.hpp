#pragma once
// The relay server: endpoints keep a TCP (or TLS) link to it, prove their key by signing a
// challenge, and exchange QUIC datagrams addressed by endpoint id. It also keeps the address
// records endpoints publish and answers lookups for them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quic/types.hpp"

namespace zn::quic {

// The address a relay's per-address limits count a client under: an IPv4 address as it is (also one
// written as IPv6), an IPv6 address by its /64, the block one host or home is commonly given whole,
// so that a client cannot pass the limits by changing its address within it.
asio::ip::address limit_address(const asio::ip::address& a);
// That address as log lines and refusals name it: "2001:db8:1:2::/64" for an IPv6 one.
std::string limit_address_text(const asio::ip::address& a);

// Relay URLs as people type them (RelayUrl::typed), joined by " or ".
std::string typed_relay_urls(const std::vector<RelayUrl>& urls);

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // The URLs clients dial this relay by (compared by scheme, host and port); a login that names
  // another relay is refused. Empty: the listen address with the bound port, and "localhost" too
  // on loopback; a wildcard listen address names no URL, so start() then fails.
  std::vector<RelayUrl> urls;
  // PEM certificate chain and key; with both set the relay speaks TLS (https URLs).
  std::string tls_cert;
  std::string tls_key;
  std::chrono::seconds record_ttl{600};
  // Connections at once (lowered at start to stay below the descriptor limit).
  size_t max_clients = 10000;
  // Logged-in clients at once from one address (see limit_address). One past it is told why
  // ("refused": the reason) in place of the challenge, or of "accepted" when the places filled while it
  // logged in, and the relay logs it.
  size_t max_per_address = 1024;
  // Connections from one address that have not logged in yet, a budget apart from the clients': one more
  // takes the place of the oldest of them that has sent nothing, which is closed; when all have begun
  // their login, of the oldest once it has had `login_grace` to finish it; while none has, the newer one
  // is closed instead. A flood of connections that say nothing never keeps out one that answers its
  // challenge, nor cuts short a login under way; a member that logs in never finds its place taken.
  size_t max_waiting_per_address = 16;
  std::chrono::milliseconds login_grace{std::chrono::seconds(3)};
  // Address lookups: a token bucket per client (its rate a second and its burst) and one per IP
  // address (see limit_address) shared by its clients; a lookup past either is answered "busy" (found
  // byte 2), unless the client has its own share of the address's rate left (that rate over the
  // address's clients, saving up two lookups at most), which the address's bucket then owes.
  double lookups_per_client = 20;
  double lookup_burst_client = 100;
  double lookups_per_address = 200;
  double lookup_burst_address = 1000;
  // Where the relay's log lines go (refusals, busy answers); nowhere when empty.
  std::function<void(std::string_view)> log;
  // Bytes waiting to be written to one client; frames beyond are dropped (QUIC resends).
  size_t queue_bytes = 1 << 20;
  // A client that takes none of the bytes written to it for this long is dropped.
  std::chrono::milliseconds write_stall{std::chrono::seconds(15)};
  // With every place taken, a newcomer takes the place of the client that has sent no datagram,
  // record or lookup for the longest, once that is longer than this.
  std::chrono::milliseconds idle_limit{std::chrono::minutes(5)};
  // Address records kept at once, and their bytes. A record lives while a link of its id does (and
  // is published again within record_ttl); none makes way for another. Each source (an IPv4 address's
  // /24, an IPv6 address's /64) has a share of both, a sixteenth, so that one fills only its own; a
  // record past its source's share or the store's is not kept.
  size_t max_records = 20000;
  size_t max_record_bytes = 16 << 20;
  // The clock the limits above are measured on (rates, idle and login times, records' lives, the log's
  // pace); tests move one by hand, so that a starved machine's slowness neither fills a bucket nor
  // makes a client idle.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

struct RelayServerStats {
  uint64_t accepted = 0;        // clients that proved their key
  uint64_t refused = 0;         // clients that failed the challenge or broke the protocol
  uint64_t forwarded = 0;       // datagrams handed to a connected destination
  uint64_t dropped = 0;         // datagrams with no connected destination or a full queue
  uint64_t accept_errors = 0;   // failed accepts (descriptors exhausted, ...)
  uint64_t turned_away = 0;     // connections over the per-address or total limit
  uint64_t lookups_busy = 0;    // lookups answered "busy" (over a lookup rate)
  uint64_t idle_dropped = 0;    // idle clients that made way for a newcomer
  uint64_t waiting_dropped = 0; // connections not logged in closed past their address's budget (see above)
  uint64_t stalled = 0;         // clients dropped for not reading
  uint64_t queue_peak = 0;      // the most bytes that ever waited for one client
  uint64_t records = 0;         // address records kept now
  uint64_t records_refused = 0; // records not kept: their source's share or the store was full
  uint64_t pings = 0;           // clients' pings answered
};

class RelayServer {
 public:
  RelayServer(asio::any_io_executor ex, RelayServerOptions options);
  ~RelayServer();
  // Binds and starts accepting; throws the bind error.
  void start();
  asio::ip::tcp::endpoint local_endpoint() const;
  // The URLs clients dial it by, once started: options.urls, or those of the listen address.
  std::vector<RelayUrl> urls() const;
  // The limit in force once started (options.max_clients, lowered to fit the descriptor limit).
  size_t max_clients() const;
  // Stops accepting and ends every client link.
  asio::awaitable<void> stop();
  RelayServerStats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zn::quic
