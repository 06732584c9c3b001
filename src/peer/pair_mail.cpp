#include "peer/pair_mail.hpp"

#include <algorithm>
#include <iterator>

namespace zn::peer {

// ---- The sender ----

MailOut::Out MailOut::taken(std::uint64_t conn, std::vector<net::Msg> outbox, Clock::time_point now) {
  // The store's outbox is the queue; what was queued after it was read stays, and what the queue kept
  // of a message (turned away since, stepped aside) goes on with it.
  std::map<MailKey, Entry> queue;
  std::optional<MailKey> newest;
  for (auto& m : outbox) {
    MailKey key = key_of(m);
    if (!newest || *newest < key) newest = key;
    Entry e{std::move(m), now, {}, {}, {}};
    if (auto it = queue_.find(key); it != queue_.end()) {
      e.queued_at = it->second.queued_at;
      e.turned_since = it->second.turned_since;
      e.aside_until = it->second.aside_until;
    }
    queue.insert_or_assign(std::move(key), std::move(e));
  }
  for (auto& [key, e] : queue_)
    if (!newest || *newest < key) queue.insert_or_assign(key, std::move(e));
  queue_ = std::move(queue);
  ids_.clear();
  for (const auto& [key, _] : queue_) ids_.emplace(key.id, key);
  last_pass_ = now;
  // A new connection starts afresh: the peer's pace may have room again.
  return moved(conn, now);
}

MailOut::Out MailOut::moved(std::uint64_t conn, Clock::time_point now) {
  conn_ = conn;
  answering_ = true;
  draining_ = false;
  restart(now);
  Out out = out_for();
  pump(now, out);
  return out;
}

void MailOut::closed(std::uint64_t conn) {
  if (conn_ != conn) return;
  conn_.reset();
  answering_ = false;
}

void MailOut::restart(Clock::time_point now) {
  for (auto& [_, e] : queue_) e.sent.reset();
  flight_.clear();
  window_ = 1;
  pause_ = kFirstPause;
  next_ = now;
}

void MailOut::note_answering(bool answering, Clock::time_point now) {
  if (!conn_) return;
  // Answering again after a silence: what the drain offered went unanswered for the silence, not for
  // the peer's pace, and goes again at once.
  if (answering && !answering_ && draining_ && rules_.resume_on_answer) restart(now);
  answering_ = answering;
}

void MailOut::send(Entry& e, Clock::time_point now, Out& out) {
  e.sent = now;
  out.send.push_back(e.msg);
}

void MailOut::pump(Clock::time_point now, Out& out) {
  if (!conn_ || !answering_) return;
  // Those that stepped aside, each at its turn.
  for (auto& [_, e] : queue_) {
    if (!e.aside_until || *e.aside_until > now) continue;
    e.aside_until = now + kLongestPause;
    send(e, now, out);
  }
  if (!draining_) {
    // The queue goes in order: what has not gone on this round, from the oldest.
    for (auto& [_, e] : queue_)
      if (!e.sent && !e.aside_until) send(e, now, out);
    return;
  }
  if (now < next_) return;
  bool left = false;
  for (auto& [key, e] : queue_) {
    if (e.aside_until) continue;
    left = true;
    if (flight_.size() >= window_) break;
    if (e.sent) continue;
    flight_.insert(key);
    send(e, now, out);
  }
  // All the peer turned away was taken (what stepped aside goes at its turn): the queue flows again.
  if (!left) draining_ = false;
}

MailOut::Queued MailOut::queued(net::Msg m, Clock::time_point now, bool answering) {
  Queued q{false, false, out_for()};
  MailKey key = key_of(m);
  auto [it, fresh] = queue_.try_emplace(key, Entry{std::move(m), now, {}, {}, {}});
  if (!fresh) return q;
  ids_.emplace(key.id, key);
  Entry& e = it->second;
  note_answering(answering, now);
  q.behind = draining_;
  if (rules_.send_waits_behind) {
    pump(now, q.out);
  } else if (conn_ && answering_ && !draining_) {
    send(e, now, q.out);
  }
  q.goes_now = e.sent.has_value();
  if (q.goes_now) q.behind = false;
  return q;
}

MailOut::Out MailOut::answered(const std::string& id, bool retry, Clock::time_point now) {
  Out out = out_for();
  auto idit = ids_.find(id);
  if (idit == ids_.end()) return out;
  const MailKey key = idit->second;
  auto it = queue_.find(key);
  if (it == queue_.end()) {
    ids_.erase(idit);
    return out;
  }
  if (!retry) {
    queue_.erase(it);
    ids_.erase(idit);
    if (flight_.erase(key)) window_ = std::min(window_ * 2, kWidestWindow);
    if (draining_) pump(now, out);
    return out;
  }
  Entry& e = it->second;
  if (!draining_) {
    // The peer turned mail away: what it has not taken goes from the oldest, one message at a time at
    // first, after a pause (what was sent after this one comes back turned away too).
    draining_ = true;
    restart(now);
    next_ = now + pause_;
    e.turned_since.emplace(now);
    return out;
  }
  // Only the oldest under way counts: those after it were turned away for it, and an answer to a copy
  // sent before counts for nothing.
  if (flight_.empty() || *flight_.begin() != key) return out;
  const auto since = e.turned_since.emplace(e.turned_since.value_or(now));
  const auto pause = pause_;
  restart(now);
  if (e.aside_until || now - since >= limits_.step_aside) {
    // Turned away again and again for long: it steps aside, offered at the longest pause, and the mail
    // after it goes on.
    if (!e.aside_until) out.aside.emplace_back(id, now - since);
    e.aside_until = now + kLongestPause;
  } else {
    pause_ = std::min<Clock::duration>(pause * 2, kLongestPause);
    next_ = now + pause_;
  }
  pump(now, out);
  return out;
}

MailOut::Out MailOut::tick(Clock::time_point now, bool answering) {
  Out out = out_for();
  if (!conn_) return out;
  note_answering(answering, now);
  const bool unanswered = std::any_of(flight_.begin(), flight_.end(), [&](const MailKey& k) {
    const auto& e = queue_.at(k);
    return e.sent && now - *e.sent >= limits_.ack_wait;
  });
  if (draining_ && answering_ && unanswered) {
    // No answer came: offered again after a pause, like one turned away.
    const auto pause = pause_;
    restart(now);
    pause_ = std::min<Clock::duration>(pause * 2, kLongestPause);
    next_ = now + pause_;
  }
  if (!rules_.resume_on_answer && now - last_pass_ >= kPassEvery) {
    last_pass_ = now;
    if (!draining_)
      for (auto& [_, e] : queue_)
        if (now - e.queued_at >= kPassAge) send(e, now, out);
  }
  if (draining_ || rules_.resume_on_answer) pump(now, out);
  return out;
}

void MailOut::dropped(const std::string& id) {
  auto idit = ids_.find(id);
  if (idit == ids_.end()) return;
  flight_.erase(idit->second);
  queue_.erase(idit->second);
  ids_.erase(idit);
}

// ---- The receiver ----

bool MailIn::steps_aside(const MailKey& key, Held& h, Clock::time_point now, StepsAside& aside) {
  if (!h.first || now - *h.first < limits_.step_aside) return false;
  if (!h.aside) {
    h.aside = true;
    aside.emplace_back(key.id, now - *h.first);
  }
  return true;
}

void MailIn::hold(const MailKey& key, bool itself, Clock::time_point now, StepsAside& aside) {
  Held& h = held_[key];
  h.last = now;
  if (itself && !h.first) h.first = now;
  if (itself) steps_aside(key, h, now, aside);
  if (held_.size() > limits_.kept) held_.erase(std::prev(held_.end()));
}

void MailIn::lapse(Clock::time_point now) {
  std::erase_if(held_, [&](const auto& kv) { return now - kv.second.last > limits_.lapse; });
  while (!arrivals_.empty() && now - arrivals_.front() > limits_.window) arrivals_.pop_front();
}

MailIn::Verdict MailIn::arrived(const MailKey& key, bool ordered, bool waits, bool stored, Clock::time_point now,
                                StepsAside& aside) {
  if (stored && rules_.stored_first) {
    held_.erase(key);
    return Verdict::already;
  }
  lapse(now);
  if (waits || ordered) {
    for (auto it = held_.begin(); it != held_.end() && it->first < key; ++it) {
      if (steps_aside(it->first, it->second, now, aside)) continue;
      if (ordered) hold(key, false, now, aside);
      return Verdict::wait_behind;
    }
  }
  if (arrivals_.size() >= limits_.rate) {
    if (ordered) hold(key, false, now, aside);
    return Verdict::over_pace;
  }
  arrivals_.push_back(now);
  if (stored) {
    held_.erase(key);
    return Verdict::already;
  }
  return Verdict::take;
}

void MailIn::settled(const MailKey& key, bool ordered, bool turned_away, Clock::time_point now, StepsAside& aside) {
  if (turned_away) {
    if (ordered) hold(key, true, now, aside);
    return;
  }
  held_.erase(key);
}

bool MailIn::empty(Clock::time_point now) {
  lapse(now);
  return held_.empty() && arrivals_.empty();
}

}  // namespace zn::peer
