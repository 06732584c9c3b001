/*
 * Turns connection events into lists of actions for the caller to carry out in order. A
 * connection's entry lives from opened() until closed() erases it; one given up meanwhile is only
 * marked closing. hello_received() numbers first hellos from one counter, and closed() falls back
 * by those numbers.
 */
#include "peer/pair_choice.hpp"

#include <algorithm>

namespace zn::peer {

PairChoice::Actions PairChoice::opened(std::uint64_t conn, bool dialed, Clock::time_point now) {
  Conn& c = conns_[conn] = Conn{};
  c.opened_at = now;
  c.dialed = dialed;
  if (lower_ && !dialed) return {};
  c.hello_sent = true;
  return {{Do::send_hello, conn}};
}

// `conn` must still be in the map, or at() throws. Falling back on a connection taken before
// yields only `take`, since its opening already went.
void PairChoice::take(std::uint64_t conn, Actions& out) {
  if (current_ != conn) {
    current_ = conn;
    out.push_back({Do::take, conn});
  }
  Conn& c = conns_.at(conn);
  if (!c.opening_sent) {
    c.opening_sent = true;
    out.push_back({Do::send_opening, conn});
  }
}

PairChoice::Actions PairChoice::hello_received(std::uint64_t conn) {
  Actions out;
  auto it = conns_.find(conn);
  // A hello that crosses our decision to close must not get the connection taken.
  if (it == conns_.end() || it->second.closing || it->second.heard) return out;
  it->second.heard = ++hellos_;
  if (!lower_) {
    take(conn, out);
    return out;
  }
  if (!it->second.hello_sent) {
    it->second.hello_sent = true;
    out.push_back({Do::send_hello, conn});
  }
  take(conn, out);
  // The connections taken before give way; those whose hello is yet to come may still be taken.
  for (auto& [id, c] : conns_) {
    if (id == conn || c.closing || !c.heard) continue;
    c.closing = true;
    out.push_back({Do::close_replaced, id});
  }
  return out;
}

PairChoice::Actions PairChoice::closed(std::uint64_t conn) {
  Actions out;
  conns_.erase(conn);
  if (current_ != conn) return out;
  current_.reset();
  // Nothing to fall back on here: every other connection heard was marked closing when this one
  // was taken.
  if (lower_) return out;
  // The connection the lower end said it took before, if still open: it is the one it holds when its
  // hellos came out of order.
  auto best = conns_.end();
  // With hellos numbered 1, 2 and 3, losing 3 takes 2.
  for (auto it = conns_.begin(); it != conns_.end(); ++it)
    if (it->second.heard && !it->second.closing && (best == conns_.end() || *it->second.heard > *best->second.heard))
      best = it;
  if (best != conns_.end()) take(best->first, out);
  return out;
}

PairChoice::Actions PairChoice::poll(Clock::time_point now) {
  Actions out;
  for (auto& [id, c] : conns_) {
    // Marking it closing keeps the next poll from reporting it again.
    if (c.heard || c.closing || now - c.opened_at < limits_.hello_wait) continue;
    c.closing = true;
    out.push_back({Do::close_unheld, id});
  }
  return out;
}

bool PairChoice::waiting(Clock::time_point now) const {
  return std::any_of(conns_.begin(), conns_.end(), [&](const auto& e) {
    return e.second.dialed && !e.second.heard && !e.second.closing && now - e.second.opened_at < limits_.hello_wait;
  });
}

std::optional<PairChoice::Clock::time_point> PairChoice::next_poll() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, c] : conns_) {
    if (c.heard || c.closing) continue;
    // At exactly this time poll() already closes it, so waking then is enough.
    const auto due = c.opened_at + limits_.hello_wait;
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace zn::peer
