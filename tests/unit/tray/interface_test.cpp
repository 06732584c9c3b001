// The icon's interface loop (clicks, updates, notices) and its data task, on a recording status item
// and fake daemon calls.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "tray/tray.hpp"

namespace zn::tray {
namespace {

using namespace std::chrono_literals;
using Clock = TrayInterface::Clock;

// Stands in for the real status item. It keeps each menu and icon it is given, so a test can count
// updates as well as look at their content; an unneeded redraw shows up as an extra entry.
struct RecordingItem : statusbar::StatusItem {
  std::vector<statusbar::Menu> menus;
  std::vector<std::pair<std::string, std::optional<std::string>>> icons;
  std::vector<std::string> clicks;
  void set_icon(const statusbar::Image& image, const std::optional<std::string>& title) override {
    icons.emplace_back(image.name, title);
  }
  void set_tooltip(const std::string&) override {}
  void set_menu(const statusbar::Menu& menu) override { menus.push_back(menu); }
  void pump(std::chrono::milliseconds) override {}
  // Hands the clicks over and leaves the list empty, so each click is delivered to one pass only.
  std::vector<std::string> take_clicks() override { return std::exchange(clicks, {}); }
};

// Everything but the peer's online state is fixed, so two calls with the same argument describe
// the same team.
ipc::Directory directory(bool peer_online) {
  ipc::Directory d;
  d.team = "alpha";
  d.person = "ann";
  d.machine = "box";
  ipc::MachineInfo me, bob;
  me.person = "ann", me.machine = "box", me.is_me = true, me.online = true;
  bob.person = "bob", bob.machine = "mac", bob.online = peer_online;
  d.machines = {me, bob};
  return d;
}

// Allocates a new snapshot on every call. Equal directories therefore arrive under different
// pointers, and the interface has to compare content to see that nothing changed.
TrayUpdate snapshot_update(const ipc::Directory& d) {
  return {TrayUpdate::Kind::Snapshot, std::make_shared<const TraySnapshot>(make_snapshot(d)), {}};
}
TrayUpdate notice(std::string text) { return {TrayUpdate::Kind::Notice, nullptr, std::move(text)}; }

// Holds one interface with both ends of its channels, so a test can feed updates in and read
// requests out. Members are initialised in declaration order: item, updates and requests must stay
// above ui, which is built from them.
struct Ui {
  asio::io_context io;
  RecordingItem item;
  std::pair<rt::Sender<TrayUpdate>, rt::Receiver<TrayUpdate>> updates = rt::channel<TrayUpdate>(io.get_executor());
  std::pair<rt::Sender<TrayRequest>, rt::Receiver<TrayRequest>> requests =
      rt::channel<TrayRequest>(io.get_executor());
  TrayInterface ui{item, updates.second, requests.first, "zephanor-network"};
  Clock::time_point t0 = Clock::now();
  // Runs one pass at a made-up time counted from t0. Tests step through seconds without sleeping.
  TrayInterface::Next at(Clock::duration d) { return ui.pass(t0 + d, 0); }
};

TEST(TrayInterface, AnUnchangedSnapshotRebuildsNoMenuAndLeavesTheIconAlone) {
  Ui u;
  u.updates.first.send(snapshot_update(directory(false)));
  u.updates.first.send(snapshot_update(directory(false)));
  // Two equal snapshots wait in this pass and a third comes in the next, yet one menu and one icon
  // are expected in total.
  EXPECT_EQ(u.at(0s), TrayInterface::Next::Go);
  u.updates.first.send(snapshot_update(directory(false)));
  EXPECT_EQ(u.at(1s), TrayInterface::Next::Go);
  ASSERT_EQ(u.item.menus.size(), 1u);
  ASSERT_EQ(u.item.icons.size(), 1u);
  EXPECT_EQ(u.item.icons[0].first, kOutlineSymbol);
  EXPECT_EQ(u.item.icons[0].second, std::nullopt);

  // A teammate comes online: a new menu and the filled icon.
  u.updates.first.send(snapshot_update(directory(true)));
  u.at(2s);
  ASSERT_EQ(u.item.menus.size(), 2u);
  ASSERT_EQ(u.item.icons.size(), 2u);
  EXPECT_EQ(u.item.icons[1].first, kFilledSymbol);
}

TEST(TrayInterface, ANoticeShowsForTwoSecondsAndANewerOneRestartsTheClock) {
  Ui u;
  u.updates.first.send(notice("copied"));
  u.at(0s);
  ASSERT_EQ(u.item.icons.size(), 1u);
  // The title starts with a space, which separates the notice from the icon beside it.
  EXPECT_EQ(u.item.icons[0].second, " copied");
  u.updates.first.send(notice("couldn't copy"));
  u.at(1s);
  ASSERT_EQ(u.item.icons.size(), 2u);
  EXPECT_EQ(u.item.icons[1].second, " couldn't copy");
  u.at(3s);  // exactly two seconds after the newer notice: still shown, nothing changes
  EXPECT_EQ(u.item.icons.size(), 2u);
  // The newer notice came at 1s, so it ends just after 3s; had the clock not restarted, the title
  // would already have been cleared after 2s.
  u.at(3s + 1ms);
  ASSERT_EQ(u.item.icons.size(), 3u);
  EXPECT_EQ(u.item.icons[2].second, std::nullopt);
  u.at(10s);
  EXPECT_EQ(u.item.icons.size(), 3u);  // an expired notice is forgotten
}

TEST(TrayInterface, ClicksBecomeRequestsOrEndTheIcon) {
  Ui u;
  // Row ids such as machine:0 and none produce no request. A copy click passes on what follows the
  // colon, and link becomes a request without an address. The bare "copy:" gives an empty address,
  // which must stay distinct from the missing one that means the team link.
  u.item.clicks = {"machine:0", "copy:bob/web", "none", "link", "copy:"};
  EXPECT_EQ(u.at(0s), TrayInterface::Next::Go);
  std::vector<std::optional<std::string>> got;
  while (auto r = u.requests.second.try_recv()) got.push_back(r->address);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"bob/web", std::nullopt, ""}));

  u.item.clicks = {"hide", "link"};
  // Hide is returned even though another click follows it in the same batch.
  EXPECT_EQ(u.at(0s), TrayInterface::Next::Hide);
}

TEST(TrayInterface, QuitOrTheEndOfTheUpdatesEndsTheIcon) {
  Ui u;
  u.updates.first.send(snapshot_update(directory(false)));
  u.updates.first.send({TrayUpdate::Kind::Quit, nullptr, {}});
  EXPECT_EQ(u.at(0s), TrayInterface::Next::Quit);

  Ui v;
  v.updates.first.send(snapshot_update(directory(false)));
  // Dropping the sender closes the channel. The interface treats that like a Quit, but only after
  // draining the snapshot still queued.
  v.updates.first.reset();
  EXPECT_EQ(v.at(0s), TrayInterface::Next::Quit);
  EXPECT_EQ(v.item.menus.size(), 1u);  // what was queued is still taken first
}

// The data task with fake daemon calls, run to its end on a runtime.
struct Poll {
  rt::Runtime runtime{2, 2};
  std::pair<rt::Sender<TrayUpdate>, rt::Receiver<TrayUpdate>> updates = rt::channel<TrayUpdate>(runtime.executor());
  std::pair<rt::Sender<TrayRequest>, rt::Receiver<TrayRequest>> requests =
      rt::channel<TrayRequest>(runtime.executor());
  // Moves the request receiver and the update sender into the task, so a Poll can run once.
  // block_on returns when the task has ended, after which the updates it left in the channel are
  // collected in order.
  std::vector<TrayUpdate> run(PollDeps deps) {
    runtime.block_on(poll_daemon(std::move(requests.second), std::move(updates.first), std::move(deps)));
    std::vector<TrayUpdate> out;
    while (auto u = updates.second.try_recv()) out.push_back(std::move(*u));
    return out;
  }
};

TEST(TrayPoll, TheSixteenthFailedPollInARowQuitsAndASuccessResetsTheCount) {
  Poll p;
  int calls = 0;
  PollDeps deps;
  deps.interval = 1ms;
  // Calls 1 to 9 fail, call 10 succeeds and sets the count back to zero, and calls 11 to 26 are
  // the sixteen failures that end the task. Without the reset it would stop at call 17, since nine
  // earlier failures plus seven make sixteen.
  deps.who = [&]() -> asio::awaitable<ipc::Directory> {
    ++calls;
    if (calls == 10) co_return directory(false);
    throw Error("cannot reach the daemon");
  };
  auto got = p.run(deps);
  EXPECT_EQ(calls, 10 + 16);
  // Failed polls send nothing themselves; only the success and the final Quit reach the interface.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TrayUpdate::Kind::Snapshot);
  EXPECT_EQ(got[1].kind, TrayUpdate::Kind::Quit);
}

TEST(TrayPoll, CopyRequestsAnswerWithNotices) {
  Poll p;
  std::vector<std::string> copied;
  int links = 0, url_copies = 0;
  const std::string url = "https://example.invalid/j#x";
  PollDeps deps;
  // Long enough that no second tick falls within the test, so what follows the first snapshot
  // comes from the requests.
  deps.interval = 1h;
  deps.who = []() -> asio::awaitable<ipc::Directory> { co_return directory(false); };
  deps.link = [&]() -> asio::awaitable<ipc::LinkInfo> {
    if (++links == 1) throw Error("not in a team");
    co_return ipc::LinkInfo{"alpha", url, ""};
  };
  // The link is tested first because its result depends on how often it was copied; every other
  // text succeeds except bad/one.
  deps.copy = [&](const std::string& text) {
    copied.push_back(text);
    if (text == url) return ++url_copies > 1;  // the first copy of the link fails
    return text != "bad/one";
  };
  auto& tx = p.requests.first;
  for (auto r : {std::optional<std::string>("ann/api"), std::optional<std::string>("bad/one"),
                 std::optional<std::string>(), std::optional<std::string>(), std::optional<std::string>()})
    tx.send({r});
  tx.reset();  // the task ends once it has carried them out
  auto got = p.run(deps);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, TrayUpdate::Kind::Snapshot);  // the first tick comes at once
  std::vector<std::string> notices;
  for (const auto& u : got)
    if (u.kind == TrayUpdate::Kind::Notice) notices.push_back(u.notice);
  // The two addresses give one success and one failure. Of the three link requests, the first
  // fails in link itself, the second gets the link but fails to copy it, and the third succeeds.
  // The first never reaches copy, which is why the link appears only twice in the copied list.
  EXPECT_EQ(notices, (std::vector<std::string>{"copied", "couldn't copy", "couldn't copy", "couldn't copy",
                                               "team link copied"}));
  EXPECT_EQ(copied, (std::vector<std::string>{"ann/api", "bad/one", url, url}));
}

}  // namespace
}  // namespace zn::tray
