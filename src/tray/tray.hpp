#pragma once
// The team's menu-bar icon (`tray` mode): the interface on the main thread drives a status item; a
// data task on the runtime asks the daemon for the who-list every 2 s and carries out copy requests.
// The two share nothing but a queue of updates and a channel of requests.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/records.hpp"
#include "rt/channel.hpp"
#include "statusbar/status_item.hpp"
#include "tray/model.hpp"

namespace zn::tray {

// Data task → interface.
struct TrayUpdate {
  enum class Kind { Snapshot, Notice, Quit };
  Kind kind = Kind::Quit;
  std::shared_ptr<const TraySnapshot> snapshot;  // Snapshot
  std::string notice;                            // Notice
};

// Interface → data task: copy a session's address, or (none) the team link.
struct TrayRequest {
  std::optional<std::string> address;
};

// The symbol for `filled`, and the title (a notice) beside it.
void set_icon(statusbar::StatusItem& item, bool filled, const std::optional<std::string>& title);

// The interface loop's state and one pass of it after the pump.
class TrayInterface {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Next { Go, Quit, Hide };

  TrayInterface(statusbar::StatusItem& item, rt::Receiver<TrayUpdate>& updates, rt::Sender<TrayRequest> requests,
                std::string command);
  // Clicks, then every pending update, then the notice's age: at `now` (monotonic) and `wall_ms`
  // (for the ages of offline machines). Hide and Quit say how the process ends.
  Next pass(Clock::time_point now, std::int64_t wall_ms);

 private:
  statusbar::StatusItem& item_;
  rt::Receiver<TrayUpdate>& updates_;
  rt::Sender<TrayRequest> requests_;
  std::string command_;
  std::optional<TraySnapshot> current_;
  std::optional<std::pair<Clock::time_point, std::string>> notice_;
};

// How long a notice shows; at exactly this age it still does.
inline constexpr std::chrono::seconds kNoticeLife{2};
// Failed polls in a row before the data task gives up (the next one sends Quit).
inline constexpr int kFailuresBeforeQuit = 15;

// What the data task does outside itself; tests give their own.
struct PollDeps {
  std::function<asio::awaitable<ipc::Directory>()> who;
  std::function<asio::awaitable<ipc::LinkInfo>()> link;
  std::function<bool(const std::string&)> copy;  // blocking: runs on the blocking pool
  std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
};

// The daemon through a client that never starts one; the clipboard programs.
PollDeps real_poll_deps();

// The data task: until the requests end or it has sent Quit.
asio::awaitable<void> poll_daemon(rt::Receiver<TrayRequest> requests, rt::Sender<TrayUpdate> updates, PollDeps deps);

// Turns the `tray` setting off (when config.toml can be read) and ends the process with status 0.
[[noreturn]] void hide_icon();

// `tray`: the whole life of the icon on the main thread; never returns but with
// "the menu bar icon needs the main thread".
void run_tray();

}  // namespace zn::tray
