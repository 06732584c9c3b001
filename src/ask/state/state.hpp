#pragma once
// The ask operation's own part of the daemon state: the pop-up map (one entry per session with a
// question up), the running pop-up children, and the two time limits, which tests shorten. The
// daemon state holds one as its member `ask`. The pop-up map's lock is never taken with the state
// mutex held, nor the other way round.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/thread_safety.hpp"

namespace zn::ask {

// What a pop-up gave. `text` is the note of an approve or deny, the failure text of a failure.
struct PopUpAnswer {
  enum class Kind { Approved, Denied, NoAnswer, Failed };
  Kind kind = Kind::NoAnswer;
  std::string text;
  bool operator==(const PopUpAnswer&) const = default;
};

struct PopUpEntry {
  // Absent while the pop-up is up; then the answer and the note on the signed answer's sending.
  std::optional<std::pair<PopUpAnswer, std::string>> answer;
  std::string text;  // the pop-up text: it identifies the pop-up
  std::uint64_t waiters = 0;
  bool taken = false;
};

// A command that shows the pop-up: program, arguments, variables added to the inherited environment.
struct PopUpCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const PopUpCommand&) const = default;
};

struct AskState {
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(600);
  std::chrono::steady_clock::duration pop_up_limit = std::chrono::seconds(3660);
  // The osascript program tried when the desktop application registered no "ask" command.
  std::string osascript = "/usr/bin/osascript";

  util::Mutex mu;
  std::unordered_map<std::string, PopUpEntry> popups GUARDED_BY(mu);  // session key -> its pop-up

  // Pop-up children still running, by process group; the daemon's exit kills them all.
  util::Mutex children_mu;
  std::set<pid_t> children GUARDED_BY(children_mu);
};

// Kills every pop-up child still running (the daemon's exit, which the state's own library runs).
inline void kill_pop_ups(AskState& state) {
  util::MutexLock lock(state.children_mu);
  for (pid_t pid : state.children) ::kill(-pid, SIGKILL);
}

}  // namespace zn::ask
