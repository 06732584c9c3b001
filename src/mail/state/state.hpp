#pragma once
// Messaging's own parts of the daemon state: the loop-guard map and the idle-watch set (both guarded
// by the state mutex), the recent pop-ups (own mutex), and the monotonic clock they read, which tests
// replace. The daemon state holds one as its member `mail`, so it lives exactly as long as that state.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "peer/pair_mail.hpp"
#include "util/thread_safety.hpp"

namespace zn::mail {

using Instant = std::chrono::steady_clock::time_point;

struct MailState {
  // The monotonic clock of every window here (loop guard, pop-up spacing, back-off).
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  // How long a message turned away for itself, again and again, holds back its machine's mail sent
  // after it: the sender's drain lets it step aside after as long (peer::TeamNetwork::step_aside).
  // Set before the daemon serves; a test's setting shortens it.
  std::chrono::steady_clock::duration step_aside = std::chrono::minutes(2);

  // ---- guarded by the state mutex ----
  // (sender address, recipient address) -> instants of the messages let through, oldest first.
  std::map<std::pair<std::string, std::string>, std::deque<Instant>> loop_guard GUARDED_BY(util::state_mutex);
  // Session keys with an idle watcher running.
  std::set<std::string> idle_watch GUARDED_BY(util::state_mutex);
  // Sending person -> (instant, bytes) of the files taken from them in the last hour.
  std::map<std::string, std::deque<std::pair<Instant, std::uint64_t>>> file_hours GUARDED_BY(util::state_mutex);
  // The time and the id (a ULID's bytes) of the last message this machine sent: a send's come after
  // them, so that (sent_at, id), the order both ends keep one machine's mail in, is the order of its sends.
  std::int64_t last_sent_at GUARDED_BY(util::state_mutex) = 0;
  std::array<std::uint8_t, 16> last_id GUARDED_BY(util::state_mutex){};

  // ---- own lock, never held with another ----
  // Sending machine (hex id) -> what this machine keeps of its mail (peer::MailIn): its pace (at most 60
  // messages a minute) and its mail without files that was turned away ("retry": the pace, a store
  // that failed, or one of these before it) and not taken since. A message sent after one of these is
  // turned away too, so one machine's mail is stored in the order it was sent, whatever the order of
  // its resends; a copy already stored is answered first and holds nothing back. Only members' machines
  // have an entry, and one with nothing left goes.
  util::Mutex rates_mu;
  std::map<std::string, peer::MailIn> mail_in GUARDED_BY(rates_mu);

  // ---- own lock; may be taken while the state mutex is held, never the other way round ----
  util::Mutex popups_mu;
  std::map<std::string, Instant> recent_popups GUARDED_BY(popups_mu);  // sending person -> last notification started
};

// Trims every queue of a window map from the front (an entry exactly `window` old stays) and drops the
// entries left empty: their keys are texts other machines choose, so none may outlive its window.
template <typename Map, typename AgeOf>
void trim_window_map(Map& map, Instant now, std::chrono::steady_clock::duration window, AgeOf instant_of) {
  for (auto it = map.begin(); it != map.end();) {
    auto& q = it->second;
    while (!q.empty() && now - instant_of(q.front()) > window) q.pop_front();
    it = q.empty() ? map.erase(it) : std::next(it);
  }
}

}  // namespace zn::mail
