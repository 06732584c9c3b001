/*
 * Cuts the who-list into one group per machine and builds the menu from those groups.
 * make_snapshot also writes what it gathered into a key, which TrayInterface::pass compares to
 * decide whether the menu must be rebuilt. The ids given to menu items here come back as clicks in
 * that same pass, so the two places must agree on their spelling.
 */
#include "tray/model.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "util/time.hpp"

namespace zn::tray {

namespace {

using statusbar::MenuItem;

std::string machine_row(const ipc::MachineInfo& m, std::int64_t now_ms) {
  std::string mark = "●", state;
  if (m.is_me) {
    state = "this Mac";
  } else if (m.online) {
    // Both the link and its round-trip time are needed; with either one absent the row just says
    // "connected".
    state = m.link && m.rtt_ms ? fmt::format("{} {}ms", *m.link, *m.rtt_ms) : "connected";
  } else {
    mark = "○";
    state = m.reaching    ? "still being reached"
            : m.last_seen ? "offline " + util::elapsed_text(*m.last_seen, now_ms)
                          : "not seen yet";
  }
  return fmt::format("{} {} · {} · {}", mark, m.person, m.machine, state);
}

// Prefers repo@branch, then the repo alone; a branch without a repo is ignored and the working
// directory shows.
std::string place(const ipc::SessionInfo& s) {
  if (s.repo && s.branch) return fmt::format("{}@{}", *s.repo, *s.branch);
  if (s.repo) return *s.repo;
  return s.cwd;
}

}  // namespace

TraySnapshot make_snapshot(const ipc::Directory& who) {
  TraySnapshot snap;
  snap.team = who.team;
  snap.me = fmt::format("{} on {}", who.person, who.machine);
  ipc::Value groups = ipc::Value::array();
  for (const auto& m : who.machines) {
    MachineGroup g{m, {}, 0};
    ipc::Value sessions = ipc::Value::array();
    for (const auto& s : who.sessions) {
      // Sessions belong to a machine by person and machine name together, so two people may use
      // the same machine name. A session that matches no listed machine appears nowhere.
      if (s.person != m.person || s.machine != m.machine) continue;
      if (s.tier == tier::DeliveryTier::None) {
        ++g.hidden;
        continue;
      }
      g.sessions.push_back(s);
      sessions.push_back(s.to_value());
    }
    // The hidden count is part of the key, so a change in it alone still redraws the menu.
    // Anything new that the menu shows from the snapshot must go in here too, or its changes would
    // be missed.
    groups.push_back(ipc::Value::array({m.to_value(), std::move(sessions), g.hidden}));
    snap.groups.push_back(std::move(g));
  }
  ipc::Value key = ipc::Value::array({who.team ? ipc::Value(*who.team) : ipc::Value(nullptr), snap.me, std::move(groups)});
  // Invalid UTF-8 in a name or status is replaced here; the default handler would throw.
  snap.key = key.dump(-1, ' ', false, ipc::Value::error_handler_t::replace);
  return snap;
}

statusbar::Menu build_menu(const TraySnapshot& snapshot, const std::string& command, std::int64_t now_ms) {
  statusbar::Menu menu;
  if (snapshot.team) {
    menu.push_back(MenuItem::label(fmt::format("{} · 나: {}", *snapshot.team, snapshot.me)));
  } else {
    menu.push_back(MenuItem::label("아직 팀이 없어요"));
    menu.push_back(MenuItem::label(fmt::format("터미널에서 `{}`를 실행해 설정하세요", command)));
  }
  menu.push_back(MenuItem::line());
  for (std::size_t i = 0; i < snapshot.groups.size(); ++i) {
    const MachineGroup& g = snapshot.groups[i];
    std::string row = machine_row(g.machine, now_ms);
    if (g.sessions.empty() && g.hidden == 0) {
      // TrayInterface::pass handles no "none" id, so clicking this row does nothing.
      menu.push_back(MenuItem::action(std::move(row), "none"));
      continue;
    }
    statusbar::Menu sub;
    for (const auto& s : g.sessions) {
      // The pass strips the five characters of "copy:" and asks for the rest to be copied, so the
      // address must follow the prefix unchanged.
      sub.push_back(MenuItem::action(fmt::format("{} · {} · {} · {}", s.name, s.agent, s.status, place(s)),
                                     "copy:" + s.address));
      if (s.doing) sub.push_back(MenuItem::label("    " + std::string(text::take_scalars(*s.doing, 70))));
    }
    if (g.hidden > 0) sub.push_back(MenuItem::label(fmt::format("+ zephanor-network 없는 세션 {}개", g.hidden)));
    sub.push_back(MenuItem::line());
    sub.push_back(MenuItem::label("세션을 누르면 주소가 복사돼요"));
    // A group with only hidden sessions still gets a submenu, holding the count line.
    menu.push_back(MenuItem::sub(std::move(row), fmt::format("machine:{}", i), std::move(sub)));
  }
  menu.push_back(MenuItem::line());
  if (snapshot.team) menu.push_back(MenuItem::action("팀 링크 복사", "link"));
  menu.push_back(MenuItem::action("메뉴 막대 아이콘 숨기기", "hide"));
  return menu;
}

bool icon_filled(const TraySnapshot& snapshot) {
  for (const auto& g : snapshot.groups)
    if (g.machine.online && !g.machine.is_me) return true;
  return false;
}

}  // namespace zn::tray
