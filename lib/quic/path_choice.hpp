#pragma once
// The choice of a connection's path to one peer, apart from sockets and timers: punching toward the
// peer's candidate addresses, checking the direct path that answered, giving it up for the relay
// when it goes silent and punching again later. It is told what arrives and what time it is, and
// says what to send; the endpoint (direct_paths.cpp) does the sending and calls poll() when due.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/punch_proto.hpp"
#include "quic/types.hpp"

namespace zn::quic::punch {

using Clock = std::chrono::steady_clock;

struct PathLimits {
  // While the connection has traffic, the direct path is probed this often, and given up for the
  // relay after this long unanswered.
  Clock::duration check = std::chrono::milliseconds(250);
  Clock::duration fallback = std::chrono::milliseconds(1200);
  // Traffic: a packet sent to the peer within `quiet`, or data it has yet to acknowledge. An idle
  // path is not probed at all (an idle team's checks were most of its cost): the keep-alive is
  // traffic, so a path that died idle shows at the next one. When traffic starts on an idle path,
  // it is probed at once and given up unless that probe (or a check after it) is answered within
  // `first_answer` and twice the path's round trip: a message sent on a path that died while idle
  // goes on through the relay at QUIC's next resend, well within 2 s.
  Clock::duration quiet = std::chrono::milliseconds(250);
  Clock::duration first_answer = std::chrono::milliseconds(500);
  // After a punch that found nothing: the next one this much later, doubling up to `repunch_most`.
  // Longer than a NAT's hold on an unanswered UDP entry (Linux: 30 s), which a peer's early probe can
  // leave in a router that lets unasked packets in, and which spoils every punch while it lasts.
  Clock::duration repunch_first = std::chrono::seconds(32);
  Clock::duration repunch_most = std::chrono::minutes(4);
  // The two ends take turns at going first, the other waiting this much longer (the end with the
  // lower id waits after an odd count of failed punches): a punch between a router that lets unasked
  // packets in and one that drops them succeeds only when the first goes first (its host's probes
  // must leave before the other's reach it), and neither end can tell which router is which.
  Clock::duration repunch_turn = std::chrono::seconds(2);
  // After a direct path went silent: the first punch this soon (the NATs were open a moment ago).
  Clock::duration repunch_after_loss = std::chrono::seconds(2);
  // A direct path given up for the relay is probed again this often, for as long as the relay carries
  // the pair, and taken back as soon as it answers: a cut that outlasts the punch after the loss must
  // not leave a pair that was direct to the backoff meant for pairs that never were.
  Clock::duration recheck = std::chrono::seconds(1);
  // ... while the connection has traffic, and for this long after the fallback even without it;
  // after that an idle pair on the relay probes the lost path only when traffic starts again.
  Clock::duration recheck_idle = std::chrono::minutes(1);
  // A punch first opens our own NAT toward the peer with probes that die before its router
  // (`kOpeningHops`), and starts its rounds of full probes only once the other end has opened its
  // own. Where both routers let unasked packets in, whichever end's full probe reached the other's
  // router before that end's own packet went out spoiled the punch (the router takes the port for
  // that stray entry, and holds it for up to a minute), whichever end went first. A punch tried
  // again waits `opening_lead`, which covers a turn (`repunch_turn`) and a relay round trip; the
  // first (and one that new candidates or a change of addresses start, at both ends within a relay
  // trip) waits the relay's round trip and `first_lead` more, for the time either end takes to act;
  // `ahead_lead` in place of `first_lead` where ours starts ahead of the peer's (it starts on our
  // list, which leaves now), for the peer's own time to act. The peer's full probes, which then come
  // first, are probed back at once.
  Clock::duration opening_lead = std::chrono::seconds(3);
  Clock::duration first_lead = std::chrono::milliseconds(30);
  Clock::duration ahead_lead = std::chrono::milliseconds(100);
  // Probes to addresses not proven yet (punching), per peer: a burst of this many, one more per
  // `probe_refill`. A peer's candidate lists cannot make this machine spray probes.
  double probe_burst = 200;
  Clock::duration probe_refill = std::chrono::seconds(1);
};

// Waits between rounds of probes to every candidate: a NAT opens toward the peer with our first
// probe, and the peer's probes pass once it has; a few rounds cover the two starting a relay round
// trip apart.
inline constexpr std::chrono::milliseconds kRoundWaits[] = {
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};
// The hop limit (IPv4 TTL, IPv6 hop limit) of the probes that open our own NAT: enough to leave this
// host's router, too few to reach a router a hop or more beyond it, as the peer's is.
inline constexpr uint8_t kOpeningHops = 2;
inline constexpr size_t kMaxHeard = 8;
inline constexpr size_t kMaxSent = 64;

class PathChoice {
 public:
  struct Datagram {
    asio::ip::udp::endpoint to;
    Bytes bytes;
    uint8_t hops = 0;  // its hop limit; 0: the socket's own
    // To an address the peer proved (a check of its path, an answer there): apart from the budget of
    // probes to addresses not proven yet.
    bool proven = false;
  };

  PathChoice(const Key& key, const EndpointId& self, const EndpointId& peer, PathLimits limits, Clock::time_point now);

  // The peer's candidate addresses (its latest list). Fresh ones are punched within a second.
  // `ahead`: the peer starts its punch only once ours reach it (its list waited for our consent).
  void candidates(std::vector<asio::ip::udp::endpoint> addrs, Clock::time_point now, bool ahead = false);
  // A connection that began directly at `at`: its handshake proved the path, which is taken as
  // answering from now on, and stays a candidate.
  void born_direct(const asio::ip::udp::endpoint& at, Clock::time_point now);
  // Our own addresses changed: punch again at once (a direct path our move broke gives way by itself).
  void network_changed();
  // The relay path's round trip: the two ends start a punch about half of it apart.
  void relay_rtt(std::chrono::nanoseconds rtt) { relay_rtt_ = rtt; }
  // A probe-shaped datagram from `from` that names this peer as its sender. False when its MAC does
  // not check under the pair's key (it was nobody's of ours). Answers go to `out`.
  bool on_probe(const asio::ip::udp::endpoint& from, std::span<const uint8_t> bytes, Clock::time_point now,
                std::vector<Datagram>& out);
  // What is due at `now` goes to `out`; returns when to be called next (or sooner, on an event).
  Clock::time_point poll(Clock::time_point now, std::vector<Datagram>& out);
  // The connection sent the peer a packet at `now`, or has data the peer has not acknowledged yet.
  // True when the last poll() found nothing due without traffic: poll() again now. It stays true
  // until that poll, so a wake the caller's loop missed is made again by the next packet.
  bool traffic(Clock::time_point now) {
    last_traffic_ = now;
    if (idle_ && mode_ == Mode::direct) {
      // Traffic on a path left alone for a while: it is to be proven now, and soon.
      idle_ = false;
      resumed_ = now;
      next_check_ = now;
    }
    return wake_on_traffic_;
  }
  // The direct path has not answered since traffic started on it again after an idle spell: what
  // goes to the peer goes through the relay too until it does (or is given up), so that a path
  // that died while idle delays nothing.
  bool unproven() const { return mode_ == Mode::direct && last_answer_ < resumed_; }

  // Where this peer's packets go directly; nothing while the relay carries them.
  const std::optional<asio::ip::udp::endpoint>& direct() const { return direct_; }
  // The direct path was given up for the relay and not found again (the relay is the standby).
  bool fell_back() const { return fell_back_; }
  std::chrono::nanoseconds rtt() const { return rtt_; }
  // An address this peer proved to send from: it answered a probe of ours there, with our fresh
  // nonce. A probe that came from it proves nothing (anyone who saw one pass can send it again).
  bool heard_from(const asio::ip::udp::endpoint& from) const;
  // Changes of direct(): a counter the caller compares to apply a new choice once.
  uint64_t version() const { return version_; }
  uint64_t probes_sent() const { return probes_sent_; }
  uint64_t failed_punches() const { return failed_punches_; }
  // When the next punch starts, if none is under way and no direct path is held (tests).
  std::optional<Clock::time_point> next_punch() const;
  // The direct path is held and left unprobed until traffic starts again.
  bool idle() const { return mode_ == Mode::direct && idle_; }

 private:
  enum class Mode { waiting, punching, direct };
  struct Sent {
    Nonce nonce;
    asio::ip::udp::endpoint to;
    Clock::time_point at;
  };
  void probe(const asio::ip::udp::endpoint& to, Clock::time_point now, std::vector<Datagram>& out, bool proven,
             uint8_t hops = 0);
  // Every candidate, every address heard and every address a valid probe came from.
  std::vector<asio::ip::udp::endpoint> targets() const;
  bool take_budget(Clock::time_point now);
  void choose(std::optional<asio::ip::udp::endpoint> addr);
  // A direct path taken at `now` (proven by an answer or a handshake): checked while traffic lasts.
  void take_direct(const asio::ip::udp::endpoint& addr, Clock::time_point now);
  bool busy(Clock::time_point now) const { return now - last_traffic_ < limits_.quiet; }
  // The direct path's checks, while there is traffic or a check is under way; false once it is to
  // be given up. `next` is when to be called again.
  bool check_direct(Clock::time_point now, std::vector<Datagram>& out, Clock::time_point& next);
  void punch_failed(Clock::time_point now);
  // Probes the direct path we lost, when due; when it is next due (max: none lost).
  Clock::time_point recheck_lost(Clock::time_point now, std::vector<Datagram>& out);

  Key key_;
  EndpointId self_;
  bool lower_;  // our id is the lower of the two
  PathLimits limits_;
  Mode mode_ = Mode::waiting;
  std::vector<asio::ip::udp::endpoint> candidates_;  // the peer's, capped, and a direct birth's address
  std::optional<asio::ip::udp::endpoint> born_;
  std::vector<asio::ip::udp::endpoint> heard_;       // where answers to our probes came from
  std::vector<asio::ip::udp::endpoint> sources_;     // where the peer's probes came from: only probed
  std::optional<asio::ip::udp::endpoint> direct_;
  bool fell_back_ = false;
  std::optional<asio::ip::udp::endpoint> lost_;      // the direct path given up, probed again
  Clock::time_point next_recheck_{};
  std::deque<Sent> sent_;                            // awaiting an answer, the latest few
  Clock::time_point last_answer_{}, next_check_{}, last_request_{};
  Clock::time_point last_traffic_{}, resumed_{}, fell_at_{};
  bool idle_ = false;            // the direct path is left unprobed: no traffic
  bool check_pending_ = false;   // a check of the direct path is unanswered
  bool wake_on_traffic_ = false;  // the last poll left work to traffic
  Clock::time_point next_punch_ = Clock::time_point::max();
  Clock::time_point punch_at_ = Clock::time_point::max();  // a punch the peer's fresh candidates asked for
  Clock::time_point round_at_{};
  size_t round_ = 0;
  bool punch_now_ = false;
  bool ahead_ = false;  // the next first punch starts ahead of the peer's
  Clock::duration backoff_;
  Clock::duration turn_waited_{0};  // the turn the punch under way (or the last) waited
  double budget_;
  Clock::time_point budget_at_;
  std::chrono::nanoseconds rtt_{0};
  std::chrono::nanoseconds relay_rtt_{0};
  uint64_t version_ = 0;
  uint64_t probes_sent_ = 0;
  uint64_t failed_punches_ = 0;
};

}  // namespace zn::quic::punch
