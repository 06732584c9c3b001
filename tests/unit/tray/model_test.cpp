// The icon's menu and snapshot: what a who-list turns into.

#include <gtest/gtest.h>

#include <functional>

#include "tray/model.hpp"

namespace zn::tray {
namespace {

using statusbar::menu_text;
// The current time in milliseconds, fixed so that ages in the menu come out exact: a machine last
// seen 5 * 60'000 earlier reads as offline 5m.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Leaves link, round-trip time and last-seen unset, so a test adds only those its row depends on.
ipc::MachineInfo machine(std::string person, std::string name, bool me, bool online) {
  ipc::MachineInfo m;
  m.person = std::move(person);
  m.machine = std::move(name);
  // Reads the member because the name parameter has already been moved from.
  m.endpoint = "ep-" + m.machine;
  m.is_me = me;
  m.online = online;
  return m;
}

ipc::SessionInfo session(std::string person, std::string machine, std::string name, tier::DeliveryTier tier) {
  ipc::SessionInfo s;
  s.person = std::move(person);
  s.machine = std::move(machine);
  s.name = std::move(name);
  // Built from the members for the same reason: person and name no longer hold their text here.
  s.address = s.person + "/" + s.name;
  s.agent = "claude-code";
  s.cwd = "/w/" + s.name;
  s.status = "idle";
  s.tier = tier;
  return s;
}

// Covers four kinds of machine row: this machine, a linked peer, one seen earlier and one never
// seen. The sessions alternate between ann and bob, so the snapshot has to gather them by machine
// while keeping their order.
ipc::Directory team_directory() {
  ipc::Directory d;
  d.team = "alpha";
  d.person = "ann";
  d.machine = "box";
  auto bob = machine("bob", "mac", false, true);
  bob.link = "direct";
  bob.rtt_ms = 12;
  auto cy = machine("cy", "pc", false, false);
  cy.last_seen = kNow - 5 * 60'000;
  d.machines = {machine("ann", "box", true, true), bob, cy, machine("dee", "lap", false, false)};
  auto a1 = session("ann", "box", "api", tier::DeliveryTier::Push);
  a1.repo = "shop";
  a1.branch = "main";
  // The menu shows the first 70 characters: 68 x and two of the three Korean syllables. Each
  // syllable takes three bytes, so a cut counted in bytes would end elsewhere, possibly inside
  // one.
  a1.doing = std::string(68, 'x') + "가나다" + std::string(29, 'z');  // 100 characters
  auto b1 = session("bob", "mac", "web", tier::DeliveryTier::None);
  auto a2 = session("ann", "box", "docs", tier::DeliveryTier::Pull);
  a2.repo = "site";
  auto b2 = session("bob", "mac", "ops", tier::DeliveryTier::None);
  d.sessions = {a1, b1, a2, b2};
  return d;
}

TEST(TrayMenu, ATeamWithSessionsHiddenSessionsAndOfflineMachines) {
  auto snap = make_snapshot(team_directory());
  EXPECT_EQ(snap.me, "ann on box");
  ASSERT_EQ(snap.groups.size(), 4u);
  EXPECT_EQ(snap.groups[0].sessions.size(), 2u);
  // Both of bob's sessions have tier None. They are counted instead of listed, which gives the row
  // with the number 2 in the menu below.
  EXPECT_EQ(snap.groups[1].hidden, 2u);
  // The expected text also fixes how a session's place is shown: repo and branch as shop@main, the
  // repo alone as site when there is no branch. Clickable rows carry an id in brackets, and
  // session rows put the full address in theirs.
  EXPECT_EQ(menu_text(build_menu(snap, "zephanor-network", kNow)),
            "  alpha · 나: ann on box (disabled)\n"
            "  ---\n"
            "  ● ann · box · this Mac [machine:0] >\n"
            "    api · claude-code · idle · shop@main [copy:ann/api]\n"
            "        " + std::string(68, 'x') + "가나 (disabled)\n"
            "    docs · claude-code · idle · site [copy:ann/docs]\n"
            "    ---\n"
            "    세션을 누르면 주소가 복사돼요 (disabled)\n"
            "  ● bob · mac · direct 12ms [machine:1] >\n"
            "    + zephanor-network 없는 세션 2개 (disabled)\n"
            "    ---\n"
            "    세션을 누르면 주소가 복사돼요 (disabled)\n"
            "  ○ cy · pc · offline 5m [none]\n"
            "  ○ dee · lap · not seen yet [none]\n"
            "  ---\n"
            "  팀 링크 복사 [link]\n"
            "  메뉴 막대 아이콘 숨기기 [hide]\n");
}

TEST(TrayMenu, WithoutATeamTheHeaderSaysHowToSetUpAndThereIsNoLinkItem) {
  ipc::Directory d;
  d.person = "ann";
  d.machine = "box";
  // This machine is marked offline here, yet its row below still has the filled dot.
  d.machines = {machine("ann", "box", true, false)};
  d.sessions = {session("ann", "box", "cli", tier::DeliveryTier::Turn)};
  // With neither repo nor branch, the session row falls back to the working directory.
  d.sessions[0].cwd = "/home/ann/x";
  auto snap = make_snapshot(d);
  EXPECT_EQ(menu_text(build_menu(snap, "'/opt/z n/zephanor-network'", kNow)),
            "  아직 팀이 없어요 (disabled)\n"
            "  터미널에서 `'/opt/z n/zephanor-network'`를 실행해 설정하세요 (disabled)\n"
            "  ---\n"
            "  ● ann · box · this Mac [machine:0] >\n"
            "    cli · claude-code · idle · /home/ann/x [copy:ann/cli]\n"
            "    ---\n"
            "    세션을 누르면 주소가 복사돼요 (disabled)\n"
            "  ---\n"
            "  메뉴 막대 아이콘 숨기기 [hide]\n");
  // The only machine is the user's own, which does not count towards a filled icon.
  EXPECT_FALSE(icon_filled(snap));
}

TEST(TrayMenu, MachineRowStates) {
  struct Case {
    bool me, online;
    std::optional<std::string> link;
    std::optional<std::uint64_t> rtt;
    std::optional<std::int64_t> last_seen;
    std::string row;
  };
  // For this machine, link, round-trip time and online state make no difference to the row. A peer
  // shows its link only when both link and time are known; if either is missing the row says
  // connected. Offline peers show their age, so 3 * 3'600'000 milliseconds becomes 3h, or not seen
  // yet when there is no time.
  const std::vector<Case> cases = {
      {true, true, "relay", 40, std::nullopt, "● a · m · this Mac"},
      {true, false, std::nullopt, std::nullopt, kNow - 99'000, "● a · m · this Mac"},
      {false, true, "relay", 40, std::nullopt, "● a · m · relay 40ms"},
      {false, true, "relay", std::nullopt, std::nullopt, "● a · m · connected"},
      {false, true, std::nullopt, 40, std::nullopt, "● a · m · connected"},
      {false, false, std::nullopt, std::nullopt, kNow - 3 * 3'600'000, "○ a · m · offline 3h"},
      {false, false, std::nullopt, std::nullopt, std::nullopt, "○ a · m · not seen yet"},
  };
  for (const auto& c : cases) {
    ipc::Directory d;
    d.machines = {machine("a", "m", c.me, c.online)};
    d.machines[0].link = c.link;
    d.machines[0].rtt_ms = c.rtt;
    d.machines[0].last_seen = c.last_seen;
    auto menu = build_menu(make_snapshot(d), "z", kNow);
    // Without a team the menu opens with two header lines and a separator, at indexes 0 to 2, so
    // the only machine is at 3. Changing the header moves this index.
    EXPECT_EQ(menu[3].text, c.row);
    // A machine without sessions has no submenu to open and takes the id none.
    EXPECT_EQ(menu[3].id, "none");
  }
}

TEST(TraySnapshot, FilledOnlyWhileAnotherMachineIsOnline) {
  ipc::Directory d;
  d.machines = {machine("ann", "box", true, true), machine("bob", "mac", false, false)};
  // The own machine is online here, which alone must not fill the icon.
  EXPECT_FALSE(icon_filled(make_snapshot(d)));
  d.machines[1].online = true;
  EXPECT_TRUE(icon_filled(make_snapshot(d)));  // without any session
}

TEST(TraySnapshot, TheKeyChangesWithAnyShownOrHiddenField) {
  const auto base = make_snapshot(team_directory()).key;
  // Two separately built but equal directories must give the same key; otherwise every poll would
  // look like a change.
  EXPECT_EQ(make_snapshot(team_directory()).key, base);
  // Each entry alters one thing, including the order of sessions and the tier of a hidden one. A
  // field left out of the key would let its change go unnoticed when snapshots are compared by
  // key.
  std::vector<std::function<void(ipc::Directory&)>> changes = {
      [](ipc::Directory& d) { d.team.reset(); },
      [](ipc::Directory& d) { d.person = "anna"; },
      [](ipc::Directory& d) { d.machines[1].rtt_ms = 13; },
      [](ipc::Directory& d) { d.machines[2].last_seen = 1; },
      [](ipc::Directory& d) { d.machines[3].verified = true; },
      [](ipc::Directory& d) { d.sessions[0].unread = 1; },
      [](ipc::Directory& d) { d.sessions[0].doing.reset(); },
      [](ipc::Directory& d) { d.sessions[3].tier = tier::DeliveryTier::Pull; },  // one hidden fewer
      [](ipc::Directory& d) { std::swap(d.sessions[0], d.sessions[2]); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Starts from a fresh directory each time, so a change is judged alone and cannot pass because
    // of an earlier one.
    auto d = team_directory();
    changes[i](d);
    EXPECT_NE(make_snapshot(d).key, base) << "change " << i;
  }
}

}  // namespace
}  // namespace zn::tray
