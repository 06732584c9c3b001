#pragma once
// The code of the pair's mail pieces (peer/pair_mail.hpp), for any set of rules: pair_mail.cpp builds
// the daemon's, the model test its own with switches.

#include <algorithm>
#include <iterator>

#include "peer/pair_mail.hpp"

namespace zn::peer {

// ---- The sender ----

template <typename Rules>
auto BasicMailOut<Rules>::taken(std::uint64_t conn, std::vector<MailItem> outbox, Clock::time_point now) -> Out {
  // The store's outbox is the queue (sends are queued under the send order, which the opening holds from
  // its read to this call: nothing can be queued between); what the queue kept of a message (turned away
  // since, stepped aside) goes on with it.
  std::map<MailKey, Entry> queue, loose;
  for (auto& item : outbox) {
    Entry e{item.bytes, now, {}, {}, {}, now};
    auto& from = item.files ? loose_ : queue_;
    if (auto it = from.find(item.key); it != from.end()) {
      e.queued_at = it->second.queued_at;
      e.turned_since = it->second.turned_since;
      e.aside_until = it->second.aside_until;
    }
    (item.files ? loose : queue).insert_or_assign(std::move(item.key), std::move(e));
  }
  queue_ = std::move(queue);
  loose_ = std::move(loose);
  ids_.clear();
  for (const auto& [key, _] : queue_) ids_.emplace(key.id, key);
  for (const auto& [key, _] : loose_) ids_.emplace(key.id, key);
  last_pass_ = now;
  // A new connection starts afresh: the peer's pace may have room again.
  return moved(conn, now);
}

template <typename Rules>
auto BasicMailOut<Rules>::moved(std::uint64_t conn, Clock::time_point now) -> Out {
  conn_ = conn;
  answering_ = true;
  draining_ = false;
  clear_wire();
  restart(now);
  // Mail with files goes with the queue: what the peer turned away may have room now.
  for (auto& [_, e] : loose_) {
    e.sent.reset();
    e.due = now;
  }
  files_turned_ = false;
  Out out = out_for();
  pump(now, out);
  return out;
}

template <typename Rules>
void BasicMailOut<Rules>::closed(std::uint64_t conn) {
  if (conn_ != conn) return;
  conn_.reset();
  answering_ = false;
  clear_wire();
}

template <typename Rules>
void BasicMailOut<Rules>::clear_wire() {
  wire_.clear();
  wire_bytes_ = 0;
}

template <typename Rules>
void BasicMailOut<Rules>::off_wire(const MailKey& key) {
  auto it = wire_.find(key);
  if (it == wire_.end()) return;
  const std::size_t each = it->second.bytes / std::max(it->second.copies, 1);
  wire_bytes_ -= each;
  it->second.bytes -= each;
  if (--it->second.copies <= 0) {
    wire_bytes_ -= it->second.bytes;
    wire_.erase(it);
  }
}

template <typename Rules>
void BasicMailOut<Rules>::restart(Clock::time_point now) {
  for (auto& [_, e] : queue_) e.sent.reset();
  flight_.clear();
  window_ = 1;
  pause_ = kFirstPause;
  next_ = now;
}

template <typename Rules>
void BasicMailOut<Rules>::note_answering(bool answering) {
  if (!conn_) return;
  answering_ = answering;
}

template <typename Rules>
bool BasicMailOut<Rules>::fits(std::size_t bytes) const {
  // One message goes on its own whatever its size: the limits on a message keep it under what a
  // connection lets wait.
  return !rules_.budget || wire_bytes_ == 0 || wire_bytes_ + bytes <= limits_.budget;
}

template <typename Rules>
void BasicMailOut<Rules>::send(const MailKey& key, Entry& e, Clock::time_point now, Out& out) {
  e.sent = now;
  auto& w = wire_[key];
  ++w.copies;
  w.bytes += e.bytes;
  w.last = now;
  wire_bytes_ += e.bytes;
  out.send.push_back(key);
}

template <typename Rules>
void BasicMailOut<Rules>::pump(Clock::time_point now, Out& out) {
  pump_queue(now, out);
  pump_files(now, out);
}

template <typename Rules>
void BasicMailOut<Rules>::pump_queue(Clock::time_point now, Out& out) {
  if (!conn_ || !answering_) return;
  // Those that stepped aside, each at its turn.
  for (auto& [key, e] : queue_) {
    if (!e.aside_until || *e.aside_until > now || !fits(e.bytes)) continue;
    e.aside_until = now + kLongestPause;
    send(key, e, now, out);
  }
  if (!draining_) {
    // The queue goes in order: what has not gone on this round, from the oldest, as the budget allows.
    for (auto& [key, e] : queue_) {
      if (e.sent || e.aside_until) continue;
      if (!fits(e.bytes)) break;
      send(key, e, now, out);
    }
    return;
  }
  if (now < next_) return;
  bool left = false;
  for (auto& [key, e] : queue_) {
    if (e.aside_until) continue;
    left = true;
    if (flight_.size() >= window_) break;
    if (e.sent) continue;
    if (!fits(e.bytes)) break;
    flight_.insert(key);
    send(key, e, now, out);
  }
  // All the peer turned away was taken (what stepped aside goes at its turn): the queue flows again.
  if (!left) draining_ = false;
}

template <typename Rules>
void BasicMailOut<Rules>::pump_files(Clock::time_point now, Out& out) {
  if (!conn_ || !answering_) return;
  // After the queue, with what room it leaves: files never hold the queue back. While the peer turns
  // files away (a quota until its person reads some, a full disk) one goes at a time, each at its turn,
  // so that what it turns away does not take its pace from the queue.
  const bool probing = files_turned_ && std::any_of(loose_.begin(), loose_.end(), [](const auto& kv) {
    return kv.second.sent.has_value();
  });
  if (probing) return;
  for (auto& [key, e] : loose_) {
    if (e.sent || e.due > now) continue;
    if (rules_.files_in_budget && !fits(e.bytes)) break;
    send(key, e, now, out);
    if (files_turned_) break;
  }
}

template <typename Rules>
auto BasicMailOut<Rules>::queued(MailItem m, Clock::time_point now, bool answering) -> Queued {
  Queued q{false, false, out_for()};
  const bool files = m.files;
  auto& map = files ? loose_ : queue_;
  auto [it, fresh] = map.try_emplace(m.key, Entry{m.bytes, now, {}, {}, {}, now});
  if (!fresh) return q;
  ids_.emplace(m.key.id, m.key);
  Entry& e = it->second;
  note_answering(answering);
  q.behind = !files && draining_;
  if (files || rules_.send_waits_behind) {
    pump(now, q.out);
  } else if (conn_ && answering_ && !draining_) {
    send(it->first, e, now, q.out);
  }
  q.goes_now = e.sent.has_value();
  if (q.goes_now) q.behind = false;
  return q;
}

template <typename Rules>
auto BasicMailOut<Rules>::answered(const std::string& id, bool retry, Clock::time_point now) -> Out {
  Out out = out_for();
  auto idit = ids_.find(id);
  if (idit == ids_.end()) return out;
  const MailKey key = idit->second;
  off_wire(key);
  if (auto it = loose_.find(key); it != loose_.end()) {
    if (retry) {
      // Turned away (a quota, a full disk): offered again after a while, holding nothing back meanwhile.
      it->second.sent.reset();
      it->second.due = now + kPassEvery;
      files_turned_ = true;
    } else {
      loose_.erase(it);
      ids_.erase(idit);
      // Taken: the peer has room for files again, and the rest goes.
      if (std::exchange(files_turned_, false))
        for (auto& [_, e] : loose_) e.due = std::min(e.due, now);
    }
    pump(now, out);
    return out;
  }
  auto it = queue_.find(key);
  if (it == queue_.end()) {
    ids_.erase(idit);
    return out;
  }
  if (!retry) {
    queue_.erase(it);
    ids_.erase(idit);
    if (flight_.erase(key)) window_ = std::min(window_ * 2, kWidestWindow);
    if (draining_ && rules_.go_on_when_stored) next_ = std::min(next_, now);
    pump(now, out);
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
    pump_files(now, out);
    return out;
  }
  // Only the oldest under way counts: those after it were turned away for it, and an answer to a copy
  // sent before counts for nothing.
  if (flight_.empty() || *flight_.begin() != key) {
    pump_files(now, out);
    return out;
  }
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

template <typename Rules>
auto BasicMailOut<Rules>::tick(Clock::time_point now, bool answering) -> Out {
  Out out = out_for();
  if (!conn_) return out;
  note_answering(answering);
  if (answering_) {
    // Answers that never came, on a connection that answers: the peer lost them.
    for (auto it = wire_.begin(); it != wire_.end();) {
      if (now - it->second.last < kLostAfter) {
        ++it;
        continue;
      }
      wire_bytes_ -= it->second.bytes;
      if (auto l = loose_.find(it->first); l != loose_.end()) l->second.sent.reset();
      it = wire_.erase(it);
    }
  }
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
  if (!rules_.pump_on_tick && now - last_pass_ >= kPassEvery) {
    last_pass_ = now;
    if (!draining_)
      for (auto& [key, e] : queue_)
        if (now - e.queued_at >= kPassAge) send(key, e, now, out);
  }
  if (draining_ || rules_.pump_on_tick) pump_queue(now, out);
  pump_files(now, out);
  return out;
}

template <typename Rules>
void BasicMailOut<Rules>::dropped(const std::string& id) {
  auto idit = ids_.find(id);
  if (idit == ids_.end()) return;
  off_wire(idit->second);
  flight_.erase(idit->second);
  queue_.erase(idit->second);
  loose_.erase(idit->second);
  ids_.erase(idit);
}

// ---- The receiver ----

template <typename Rules>
bool BasicMailIn<Rules>::steps_aside(const MailKey& key, Held& h, Clock::time_point now, StepsAside& aside) {
  if (!h.first || now - *h.first < limits_.step_aside) return false;
  if (!h.aside) {
    h.aside = true;
    aside.emplace_back(key.id, now - *h.first);
  }
  return true;
}

template <typename Rules>
void BasicMailIn<Rules>::hold(const MailKey& key, bool itself, Clock::time_point now, StepsAside& aside) {
  Held& h = held_[key];
  h.last = now;
  if (itself && !h.first) h.first = now;
  if (itself) steps_aside(key, h, now, aside);
  if (held_.size() > limits_.kept) held_.erase(std::prev(held_.end()));
}

template <typename Rules>
void BasicMailIn<Rules>::lapse(Clock::time_point now) {
  std::erase_if(held_, [&](const auto& kv) { return now - kv.second.last > limits_.lapse; });
  while (!arrivals_.empty() && now - arrivals_.front() > limits_.window) arrivals_.pop_front();
}

template <typename Rules>
auto BasicMailIn<Rules>::arrived(const MailKey& key, bool ordered, bool waits, bool stored, Clock::time_point now,
                                 StepsAside& aside) -> Verdict {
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

template <typename Rules>
void BasicMailIn<Rules>::settled(const MailKey& key, bool ordered, bool turned_away, Clock::time_point now,
                                 StepsAside& aside) {
  if (turned_away) {
    if (ordered) hold(key, true, now, aside);
    return;
  }
  held_.erase(key);
}

template <typename Rules>
bool BasicMailIn<Rules>::empty(Clock::time_point now) {
  lapse(now);
  return held_.empty() && arrivals_.empty();
}

}  // namespace zn::peer
