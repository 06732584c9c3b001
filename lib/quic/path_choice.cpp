#include "quic/path_choice.hpp"

#include <algorithm>

#include <sodium.h>

namespace zn::quic::punch {

using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Keeps the latest `kMaxHeard`; false when `x` was there already.
bool remember(std::vector<udp::endpoint>& v, const udp::endpoint& x) {
  if (contains(v, x)) return false;
  v.push_back(x);
  if (v.size() > kMaxHeard) v.erase(v.begin());
  return true;
}

}  // namespace

PathChoice::PathChoice(const Key& key, const EndpointId& self, const EndpointId& peer, PathLimits limits,
                       Clock::time_point now)
    : key_(key), self_(self), lower_(self < peer), limits_(limits), backoff_(limits.repunch_first), budget_(limits.probe_burst),
      budget_at_(now) {}

bool PathChoice::heard_from(const udp::endpoint& from) const { return contains(heard_, from); }

std::optional<Clock::time_point> PathChoice::next_punch() const {
  if (mode_ != Mode::waiting) return std::nullopt;
  if (punch_now_) return Clock::time_point::min();
  return std::min(next_punch_, punch_at_);
}

void PathChoice::choose(std::optional<udp::endpoint> addr) {
  direct_ = addr;
  ++version_;
}

void PathChoice::candidates(std::vector<udp::endpoint> addrs, Clock::time_point now, bool ahead) {
  if (addrs.size() > kMaxCandidates) addrs.resize(kMaxCandidates);
  if (born_ && !contains(addrs, *born_)) addrs.push_back(*born_);
  bool fresh = std::any_of(addrs.begin(), addrs.end(), [&](const udp::endpoint& a) { return !contains(candidates_, a); });
  candidates_ = std::move(addrs);
  if (mode_ == Mode::direct) return;
  ahead_ = ahead_ || ahead;
  // A peer that keeps sending candidates buys a punch a second at most. A list with addresses not
  // yet probed that comes sooner (a router's mapping, learned just after the first list) is punched
  // as soon as that second is over, its rounds started anew.
  if (now - last_request_ >= 1s) {
    last_request_ = now;
    punch_at_ = now;
  } else if (fresh) {
    last_request_ += 1s;
    punch_at_ = last_request_;
  }
}

void PathChoice::born_direct(const udp::endpoint& at, Clock::time_point now) {
  born_ = at;
  if (!contains(candidates_, at)) candidates_.push_back(at);
  remember(heard_, at);
  if (direct_) return;
  take_direct(at, now);
  next_check_ = now;
}

void PathChoice::take_direct(const udp::endpoint& addr, Clock::time_point now) {
  choose(addr);
  fell_back_ = false;
  lost_.reset();
  mode_ = Mode::direct;
  last_answer_ = now;
  resumed_ = now;
  idle_ = false;
  check_pending_ = false;
  next_check_ = now + limits_.check;
}

void PathChoice::network_changed() {
  punch_now_ = true;
  backoff_ = limits_.repunch_first;
  if (mode_ == Mode::punching) punch_at_ = Clock::time_point::min();
}

bool PathChoice::take_budget(Clock::time_point now) {
  budget_ = std::min(limits_.probe_burst,
                     budget_ + std::chrono::duration<double>(now - budget_at_) / std::chrono::duration<double>(limits_.probe_refill));
  budget_at_ = now;
  if (budget_ < 1) return false;
  budget_ -= 1;
  return true;
}

void PathChoice::probe(const udp::endpoint& to, Clock::time_point now, std::vector<Datagram>& out, bool proven,
                       uint8_t hops) {
  if (!is_probe_target(to) || (!proven && !take_budget(now))) return;
  Sent sent{{}, to, now};
  randombytes_buf(sent.nonce.data(), sent.nonce.size());
  out.push_back({to, encode_probe(key_, ProbeKind::probe, self_, sent.nonce), hops, proven});
  ++probes_sent_;
  sent_.push_back(sent);
  if (sent_.size() > kMaxSent) sent_.pop_front();
}

std::vector<udp::endpoint> PathChoice::targets() const {
  auto all = candidates_;
  for (const auto* list : {&heard_, &sources_})
    for (const auto& h : *list)
      if (!contains(all, h)) all.push_back(h);
  return all;
}

bool PathChoice::on_probe(const udp::endpoint& from, std::span<const uint8_t> bytes, Clock::time_point now,
                          std::vector<Datagram>& out) {
  auto p = parse_probe(bytes);
  if (!p || !verify_probe(key_, bytes)) return false;
  if (p->kind == ProbeKind::probe) {
    out.push_back({from, encode_probe(key_, ProbeKind::reply, self_, p->nonce), 0, heard_from(from)});
    // The peer as its NAT maps it toward us, or a candidate that now lets its probes through (the
    // peer went first): probe it at once rather than at the next round or punch. Its answer, not
    // this probe, proves the address: a probe may be a copy sent from anywhere.
    if (!heard_from(from) && remember(sources_, from)) probe(from, now, out, false);
    return true;
  }
  // A reply counts only from where its probe went: anyone can echo a nonce it saw pass.
  auto sent = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.nonce == p->nonce && s.to == from; });
  if (sent == sent_.end()) return true;  // stale, or not from where it went
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent->at);
  sent_.erase(sent);
  remember(heard_, from);
  if (direct_ && *direct_ != from) return true;  // a late answer from another candidate
  rtt_ = rtt_.count() == 0 ? rtt : (rtt_ * 7 + rtt) / 8;
  last_answer_ = now;
  check_pending_ = false;
  if (!direct_) {
    take_direct(from, now);
    backoff_ = limits_.repunch_first;
    punch_at_ = Clock::time_point::max();
  } else {
    ++version_;  // the RTT only
  }
  return true;
}

void PathChoice::punch_failed(Clock::time_point now) {
  ++failed_punches_;
  mode_ = Mode::waiting;
  // The turn is counted from where this punch would have started without its own, so the two ends'
  // offsets do not add up from one try to the next.
  Clock::duration turn = (failed_punches_ % 2 == 1) == lower_ ? limits_.repunch_turn : Clock::duration(0);
  next_punch_ = now - turn_waited_ + backoff_ + turn;
  turn_waited_ = turn;
  backoff_ = std::min(backoff_ * 2, limits_.repunch_most);
}

bool PathChoice::check_direct(Clock::time_point now, std::vector<Datagram>& out, Clock::time_point& next) {
  if (!busy(now) && !check_pending_) {
    // Nothing under way and the last check answered: nothing to look after until traffic starts.
    idle_ = true;
    wake_on_traffic_ = true;
    next = Clock::time_point::max();
    return true;
  }
  // Silence counts from the last answer while traffic lasts; after an idle spell the path has only
  // `first_answer` (and two round trips) to answer its first checks.
  const auto deadline = last_answer_ >= resumed_ ? last_answer_ + limits_.fallback
                                                 : resumed_ + limits_.first_answer + 2 * rtt_;
  if (now > deadline) return false;
  if (now >= next_check_) {
    probe(*direct_, now, out, true);
    check_pending_ = true;
    next_check_ = now + limits_.check;
  }
  next = std::min(next_check_, deadline + 1ms);
  return true;
}

Clock::time_point PathChoice::poll(Clock::time_point now, std::vector<Datagram>& out) {
  wake_on_traffic_ = false;
  if (mode_ == Mode::direct) {
    Clock::time_point next;
    if (check_direct(now, out, next)) return next;
    // Gone quiet (a NAT mapping expired, an address changed, a cut): back to the relay, punch soon,
    // and the path that was proven probed again until it answers.
    lost_ = direct_;
    fell_at_ = now;
    next_recheck_ = now + limits_.recheck;
    choose(std::nullopt);
    fell_back_ = true;
    mode_ = Mode::waiting;
    next_punch_ = now + limits_.repunch_after_loss;
  }
  const auto recheck = recheck_lost(now, out);
  if (mode_ == Mode::waiting) {
    if (!punch_now_ && now < next_punch_ && now < punch_at_) return std::min({next_punch_, punch_at_, recheck});
    if (punch_now_ || now >= punch_at_) turn_waited_ = Clock::duration(0);  // not the timer's punch
    mode_ = Mode::punching;
    punch_now_ = false;
    punch_at_ = now;
  }
  if (now >= punch_at_) {
    // Started, or new candidates (a new network): the rounds start from the first.
    punch_at_ = Clock::time_point::max();
    round_ = 0;
    round_at_ = now;
    // Our NAT opens toward the peer out of its router's reach, then the rounds follow once the
    // peer's has opened too: a relay round trip on (`first_lead`) where both ends start together on
    // each other's candidates, `opening_lead` for a punch tried again (the ends take turns).
    for (const auto& t : targets()) probe(t, now, out, false, kOpeningHops);
    round_at_ = now + (failed_punches_ > 0 ? limits_.opening_lead
                                           : relay_rtt_ + (ahead_ ? limits_.ahead_lead : limits_.first_lead));
    ahead_ = false;
  }
  if (now >= round_at_) {
    if (round_ == std::size(kRoundWaits)) {
      punch_failed(now);
      return std::min({next_punch_, punch_at_, recheck});
    }
    for (const auto& t : targets()) probe(t, now, out, false);
    round_at_ = now + kRoundWaits[round_++];
  }
  return std::min({round_at_, punch_at_, recheck});
}

Clock::time_point PathChoice::recheck_lost(Clock::time_point now, std::vector<Datagram>& out) {
  if (!lost_) return Clock::time_point::max();
  if (!busy(now) && now - fell_at_ >= limits_.recheck_idle) {
    // Idle on the relay long after the loss: the path is probed again when traffic starts.
    wake_on_traffic_ = true;
    return Clock::time_point::max();
  }
  if (now >= next_recheck_) {
    // Proven once, so not drawn from the budget for addresses never proven; a reply to it takes the
    // path back (on_probe), whatever the punches are doing.
    probe(*lost_, now, out, true);
    next_recheck_ = now + limits_.recheck;
  }
  return next_recheck_;
}

}  // namespace zn::quic::punch
