#include "tray/tray.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "config/config.hpp"
#include "render/errors.hpp"
#include "render/program.hpp"
#include "os/os.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "util/clipboard.hpp"
#include "util/env.hpp"
#include "util/time.hpp"

namespace zn::tray {

using namespace asio::experimental::awaitable_operators;

void set_icon(statusbar::StatusItem& item, bool filled, const std::optional<std::string>& title) {
  statusbar::Image image{std::string(filled ? kFilledSymbol : kOutlineSymbol), {}, 0, 0};
  item.set_icon(image, title ? std::optional<std::string>(" " + *title) : std::nullopt);
}

TrayInterface::TrayInterface(statusbar::StatusItem& item, rt::Receiver<TrayUpdate>& updates,
                             rt::Sender<TrayRequest> requests, std::string command)
    : item_(item), updates_(updates), requests_(std::move(requests)), command_(std::move(command)) {}

TrayInterface::Next TrayInterface::pass(Clock::time_point now, std::int64_t wall_ms) {
  for (const std::string& id : item_.take_clicks()) {
    if (id == "link")
      requests_.send_posted(TrayRequest{std::nullopt});
    else if (id == "hide")
      return Next::Hide;
    else if (id.rfind("copy:", 0) == 0)
      requests_.send_posted(TrayRequest{id.substr(5)});
  }
  bool changed = false;
  while (auto update = updates_.try_recv()) {
    switch (update->kind) {
      case TrayUpdate::Kind::Snapshot:
        if (current_ && current_->key == update->snapshot->key) break;
        item_.set_menu(build_menu(*update->snapshot, command_, wall_ms));
        current_ = *update->snapshot;
        changed = true;
        break;
      case TrayUpdate::Kind::Notice:
        notice_ = {now, update->notice};
        changed = true;
        break;
      case TrayUpdate::Kind::Quit:
        return Next::Quit;
    }
  }
  if (updates_.ended()) return Next::Quit;
  bool expired = notice_ && now - notice_->first > kNoticeLife;
  if (expired) notice_.reset();
  if (changed || expired)
    set_icon(item_, current_ && icon_filled(*current_),
             notice_ ? std::optional<std::string>(notice_->second) : std::nullopt);
  return Next::Go;
}

PollDeps real_poll_deps() {
  auto client = client::new_client(std::nullopt, false);
  PollDeps deps;
  deps.who = [client]() { return client::who(client, ipc::req::Who{}); };
  deps.link = [client]() { return client::link_info(client, ipc::req::Link{false}); };
  deps.copy = [](const std::string& text) { return util::copy_to_clipboard(text); };
  return deps;
}

namespace {

asio::awaitable<bool> copy_on_pool(const PollDeps& deps, std::string text) {
  auto copy = deps.copy;
  co_return co_await rt::spawn_blocking([copy, text = std::move(text)] { return copy(text); });
}

// One request carried out; its notice.
asio::awaitable<std::string> carry_out(const PollDeps& deps, TrayRequest request) {
  if (request.address) co_return co_await copy_on_pool(deps, *request.address) ? "copied" : "couldn't copy";
  std::optional<std::string> url;
  try {
    url = (co_await deps.link()).url;
  } catch (const std::exception&) {
    // No link to copy: the notice says "couldn't copy".
  }
  if (url && co_await copy_on_pool(deps, *url)) co_return "team link copied";
  co_return "couldn't copy";
}

}  // namespace

asio::awaitable<void> poll_daemon(rt::Receiver<TrayRequest> requests, rt::Sender<TrayUpdate> updates, PollDeps deps) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();
  int failures = 0;
  for (;;) {
    if (Clock::now() < next_tick) {
      timer.expires_at(next_tick);
      auto got = co_await (requests.recv() || timer.async_wait(asio::use_awaitable));
      if (got.index() == 0) {
        auto request = std::get<0>(std::move(got));
        if (!request) co_return;  // the interface is gone
        updates.send({TrayUpdate::Kind::Notice, nullptr, co_await carry_out(deps, std::move(*request))});
        continue;
      }
    }
    next_tick = std::max(next_tick + deps.interval, Clock::now());
    std::optional<ipc::Directory> who;
    try {
      who = co_await deps.who();
    } catch (const std::exception&) {
      // A failed poll counts below; enough of them in a row end the icon.
    }
    if (who) {
      failures = 0;
      updates.send({TrayUpdate::Kind::Snapshot, std::make_shared<const TraySnapshot>(make_snapshot(*who)), {}});
    } else if (failures < kFailuresBeforeQuit) {
      ++failures;
    } else {
      updates.send({TrayUpdate::Kind::Quit, nullptr, {}});
      co_return;
    }
  }
}

void hide_icon() {
  try {
    config::Config config = config::read_config();
    config.tray = false;
    try {
      config::save_config(config);
    } catch (const std::exception&) {
      // Hidden for this run only: the icon comes back at the next start.
    }
  } catch (const std::exception&) {
    // A configuration that cannot be read stays as it is.
  }
  render::exit_now(0);
}

namespace {

// The process whose end ends the icon: the daemon that started it (ZEPHANOR_NETWORK_TRAY_PARENT), else the parent.
pid_t tray_parent() {
  const auto named = util::env_var("TRAY_PARENT");
  pid_t pid = 0;
  if (named && std::from_chars(named->data(), named->data() + named->size(), pid).ec == std::errc{} && pid > 1)
    return pid;
  return ::getppid();
}

}  // namespace

void run_tray() {
  if (!os::on_main_thread()) throw Error("the menu bar icon needs the main thread");
  // The daemon names itself, so one gone before this point is seen at once; where the system tells of
  // the parent's end, the icon ends with it (SIGTERM), elsewhere each turn looks.
  const pid_t parent = tray_parent();
  const bool told = os::signal_at_parent_exit(SIGTERM);
  if (::getppid() != parent) render::exit_now(0);
  auto ex = rt::Runtime::current().executor();
  auto [update_tx, update_rx] = rt::channel<TrayUpdate>(ex);
  auto [request_tx, request_rx] = rt::channel<TrayRequest>(ex);
  // On a strand: the poller awaits a click or its tick with `||`, and daemon replies the same way.
  rt::spawn_detached(rt::new_strand(ex), "poll_daemon",
                     poll_daemon(std::move(request_rx), std::move(update_tx), real_poll_deps()));
  auto item = statusbar::text_status_item({"zephanor", "ai.zephanor.network.tray"}, 0, stdout);
  set_icon(*item, false, std::nullopt);
  TrayInterface ui(*item, update_rx, std::move(request_tx), render::program_command().text());
  for (;;) {
    item->pump(statusbar::kMaxPump);
    switch (ui.pass(TrayInterface::Clock::now(), util::now_ms())) {
      case TrayInterface::Next::Go: break;
      case TrayInterface::Next::Quit: render::exit_now(0);
      case TrayInterface::Next::Hide: hide_icon();
    }
    if (!told && ::getppid() != parent) render::exit_now(0);  // the daemon has gone
  }
}

}  // namespace zn::tray
