#pragma once
// What the team's menu-bar icon shows: the who-list cut into one group per machine, and the menu built
// from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/records.hpp"
#include "statusbar/status_item.hpp"

namespace zn::tray {

// One machine's row.
struct MachineGroup {
  ipc::MachineInfo machine;
  std::vector<ipc::SessionInfo> sessions;  // wired to this program, in who-list order
  std::uint64_t hidden = 0;                // sessions not wired to this program (tier none)
  bool operator==(const MachineGroup&) const = default;
};

struct TraySnapshot {
  std::string key;  // every field below as one JSON text: equal keys, equal menus
  std::string me;   // "{person} on {machine}"
  std::vector<MachineGroup> groups;
  std::optional<std::string> team;
};

TraySnapshot make_snapshot(const ipc::Directory& who);

// `command` is how hints name the program; `now_ms` dates "offline" rows.
statusbar::Menu build_menu(const TraySnapshot& snapshot, const std::string& command, std::int64_t now_ms);

// The icon is filled while another machine of the team is online.
bool icon_filled(const TraySnapshot& snapshot);

inline constexpr std::string_view kOutlineSymbol = "bubble.left.and.bubble.right";
inline constexpr std::string_view kFilledSymbol = "bubble.left.and.bubble.right.fill";

}  // namespace zn::tray
