// The icon: its image, its menu, and its loop on a stand-in status item that records what it shows.

#include <gtest/gtest.h>

#include <deque>

#include "dispatch/agent/tray.hpp"
#include "temp_dir.hpp"
#include "util/time.hpp"

namespace zn::dispatch::agent {
namespace {

using K = DisplayState::Kind;

// What one update showed.
struct Shown {
  std::string image;
  std::optional<std::string> title;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// Records every update (an update ends with its menu) and hands out one batch of clicks per pump.
struct FakeItem : StatusItem {
  std::vector<Shown> shown;
  // Collects the parts of the update under way. It is not cleared between updates, so a part that
  // is not set again keeps its last value.
  Shown next;
  // One entry for each pump; an empty batch stands for a pass without a click.
  std::deque<std::vector<std::string>> events;
  std::vector<std::string> clicks;
  void set_icon(const statusbar::Image& image, const std::optional<std::string>& title) override {
    next.image = image.name;
    next.title = title;
  }
  void set_tooltip(const std::string& text) override { next.tooltip = text; }
  void set_menu(const std::vector<MenuItem>& menu) override {
    next.menu = menu;
    // The record is closed here, so an icon or tooltip set after the menu would be counted to the
    // next update.
    shown.push_back(next);
  }
  // Returns at once whatever wait is asked for, so the loop runs through its passes without delay.
  void pump(std::chrono::milliseconds) override {
    if (events.empty()) return;
    clicks = events.front();
    events.pop_front();
  }
  // Leaves the list empty, so a click is handed out once and cannot toggle the switch again on a
  // later pass.
  std::vector<std::string> take_clicks() override { return std::exchange(clicks, {}); }
};

TEST(Tray, ImageRingDiscAndColours) {
  auto ring = tray_icon_image({K::Stopped, {}, false});
  auto disc = tray_icon_image({K::Waiting, {}, true});
  auto busy = tray_icon_image({K::Busy, "x", false});
  // Reads one pixel of the 32 by 32 image, 4 bytes each, row by row: (15, 2) starts at byte (2 *
  // 32 + 15) * 4 = 316.
  auto at = [](const std::array<uint8_t, 4096>& img, int x, int y) {
    size_t i = static_cast<size_t>((y * 32 + x) * 4);
    return std::array<uint8_t, 4>{img[i], img[i + 1], img[i + 2], img[i + 3]};
  };
  std::array<uint8_t, 4> none{0, 0, 0, 0}, grey{142, 142, 147, 255}, orange{255, 149, 0, 255};
  EXPECT_EQ(at(ring, 15, 15), none);  // the centre of a ring is empty
  EXPECT_EQ(at(disc, 15, 15), grey);
  EXPECT_EQ(at(busy, 15, 15), orange);
  EXPECT_EQ(at(ring, 15, 2), grey);  // d = 13.5
  EXPECT_EQ(at(disc, 0, 0), none);
  // Text beside the icon appears while busy; when off there is none at all, not an empty string.
  EXPECT_EQ(tray_view({K::Busy, "x", false}, false, std::nullopt).title, " 원격 점검 중");
  EXPECT_EQ(tray_view({K::Off, {}, false}, true, std::nullopt).title, std::nullopt);
}

TEST(Tray, MenuAndFailureText) {
  // Without a failure the menu has three rows: the state, which cannot be clicked, a separator,
  // and the switch, whose id "toggle" is what a click hands back.
  auto menu = tray_menu({K::Waiting, {}, true}, false, std::nullopt);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0], (MenuItem{"원격 점검 대기 중 (중앙과 연결됨)", false, {}, false, {}}));
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2], (MenuItem{"원격 점검 끄기", true, "toggle", false, {}}));
  // The failure text goes in as the second row and moves the others down. The second argument says
  // that the switch is off, so the last row offers to turn it on.
  menu = tray_menu({K::Off, {}, false}, true, std::string("msg"));
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[1].text, "msg");
  EXPECT_EQ(menu[3].text, "원격 점검 켜기");
  EXPECT_EQ(cut_error_text(std::string(60, 'e')), std::string(60, 'e'));
  EXPECT_EQ(cut_error_text(std::string(61, 'e')), std::string(60, 'e') + "…");
  // The limit is 60 bytes, and the 3-byte character would cross it. It is dropped whole, which
  // leaves 59 letters and no broken character.
  EXPECT_EQ(cut_error_text(std::string(59, 'e') + "가"), std::string(59, 'e') + "…");
  // Only the error's own message is shown, without its cause.
  EXPECT_EQ(switch_failure(Error("denied", std::vector<std::string>{"cause"})),
            "바꾸지 못했어요 — 이 PC의 관리자에게 물어보세요 (denied)");
}

TEST(Tray, LoopShowsChangesAndTogglesTheSwitch) {
  zn::test::TempDir dir;
  AgentHome home{dir.path, kAuditLimit};
  FakeItem item;
  // Three passes: a click, nothing, a click. The first update and one after each click make three
  // records; the quiet pass in the middle adds none because nothing changed.
  item.events = {{"toggle"}, {}, {"toggle"}};
  int passes = 0;
  tray_loop(home, item, [&] { return ++passes <= 3; });
  ASSERT_EQ(item.shown.size(), 3u);
  EXPECT_EQ(item.shown[0].image, "ring.grey");
  EXPECT_EQ(item.shown[0].tooltip, display_label({K::Stopped, {}, false}));
  EXPECT_EQ(item.shown[0].menu.back().text, "원격 점검 끄기");
  EXPECT_EQ(item.shown[1].menu.back().text, "원격 점검 켜기");  // forced at once after the click
  EXPECT_EQ(item.shown[2].menu.back().text, "원격 점검 끄기");
  // Two toggles bring the switch back to where it began.
  EXPECT_FALSE(is_off(dir.path));

  // A switch that cannot change shows the failure as the second line.
  fs::create_directories(dir.path / "here" / "off" / "x");
  // The folder just made stands where the switch is kept and is not empty. It reads as off, and
  // the click that should turn the switch on fails.
  FakeItem failing;
  failing.events = {{"toggle"}};
  passes = 0;
  tray_loop(home, failing, [&] { return ++passes <= 1; });
  ASSERT_EQ(failing.shown.size(), 2u);
  ASSERT_EQ(failing.shown[1].menu.size(), 4u);
  // rfind from position 0 tests for a prefix. The cause in the brackets comes from the failed
  // change and is not compared.
  EXPECT_EQ(failing.shown[1].menu[1].text.rfind("바꾸지 못했어요 — 이 PC의 관리자에게 물어보세요 (", 0), 0u);
  EXPECT_FALSE(failing.shown[1].menu[1].enabled);
  EXPECT_EQ(failing.shown[1].menu.back().text, "원격 점검 켜기");  // the switch as it still is
}

}  // namespace
}  // namespace zn::dispatch::agent
