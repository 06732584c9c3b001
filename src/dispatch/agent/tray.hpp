#pragma once
// The icon for the person at a PC that runs a dispatched agent: what the agent is doing, read from
// its files once a second, and one menu item that switches orders off and on.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/agent/files.hpp"
#include "statusbar/status_item.hpp"

namespace zn::dispatch::agent {

using statusbar::MenuItem;  // the switch item's identifier is "toggle"
using statusbar::StatusItem;

// What the status item shows for one state.
struct TrayView {
  DisplayState state;
  std::array<uint8_t, 4096> image{};  // 32 x 32 RGBA, rows from the top
  std::string tooltip;
  std::optional<std::string> title;  // " 원격 점검 중" while busy
  std::vector<MenuItem> menu;
  std::optional<std::string> failure;  // the failure message while it is shown
};

std::array<uint8_t, 4096> tray_icon_image(const DisplayState& state);
std::vector<MenuItem> tray_menu(const DisplayState& state, bool off, const std::optional<std::string>& failure);
// At most 60 bytes on a character boundary, then "…".
std::string cut_error_text(std::string_view text);
// The failure message of a switch change that failed.
std::string switch_failure(const Error& e);

TrayView tray_view(const DisplayState& state, bool off, const std::optional<std::string>& failure);
// The name of the state's image: "ring.grey", "disc.grey" or "disc.orange".
std::string tray_image_name(const DisplayState& state);
// Shows the state on the status item: image, title, tooltip and menu.
void update_tray(StatusItem& item, const DisplayState& state, bool off, const std::optional<std::string>& failure);

// The icon's loop over a status item; returns only when `keep_going` says no (tests) or never.
void tray_loop(const AgentHome& home, StatusItem& item, const std::function<bool()>& keep_going);

// `agent tray`: the lock, then the loop on the main thread with this build's text status item.
void run_tray(const AgentHome& home);

}  // namespace zn::dispatch::agent
