/*
 * Shows the agent's state as a status icon and lets the person switch remote orders off and on.
 * run_tray takes a per-user lock and enters tray_loop, which reads the agent's files, turns clicks
 * into switch changes and redraws when something shown has changed. Drawing goes through
 * update_tray, which builds a TrayView from the state, the switch and a possible failure message,
 * then hands its parts to the status item.
 */
#include "dispatch/agent/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "dispatch/agent/pair.hpp"
#include "dispatch/wire/text.hpp"
#include "os/os.hpp"
#include "util/env.hpp"
#include "util/lock.hpp"
#include "util/time.hpp"

namespace zn::dispatch::agent {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kBusyTitle = " 원격 점검 중";

// The lock file: in TMPDIR when set; else in /tmp, shared by every user, under a name of this
// user's own, opened without following a link and kept to this user.
std::optional<util::LockFile> take_tray_lock() {
  auto tmp = util::getenv_raw("TMPDIR");
  fs::path path = tmp && !tmp->empty() ? fs::path(*tmp) / "zephanor-agent-tray.lock"
                                       : fs::path(fmt::format("/tmp/zephanor-agent-tray-{}.lock", ::getuid()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // In the shared /tmp the name may already belong to someone else, so only a regular file owned
  // by this user is accepted for locking.
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
  ::close(fd);
  if (!ours) return std::nullopt;
  try {
    return util::lock_file(path, false);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::array<uint8_t, 4096> tray_icon_image(const DisplayState& state) {
  using K = DisplayState::Kind;
  bool ring = state.kind == K::Stopped || state.kind == K::Off;
  bool orange = state.kind == K::Busy;
  std::array<uint8_t, 4096> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // 15.5 is the middle of pixels 0 to 31, which makes the shape symmetric.
      float dx = static_cast<float>(x) - 15.5f, dy = static_cast<float>(y) - 15.5f;
      float d = std::sqrt(dx * dx + dy * dy);
      // The ring is the disc without its inside. Pixel (28, 16) is about 12.5 from the middle and
      // painted in both; (16, 16), at about 0.7, only in the disc. The rest stays all zero, so
      // transparent.
      bool painted = d <= 14.5f && (!ring || d >= 11.0f);
      if (!painted) continue;
      // Four bytes per pixel, row by row: x = 1, y = 2 starts at byte 260.
      size_t i = static_cast<size_t>((y * 32 + x) * 4);
      px[i] = orange ? 255 : 142;
      px[i + 1] = orange ? 149 : 142;
      px[i + 2] = orange ? 0 : 147;
      px[i + 3] = 255;
    }
  }
  return px;
}

std::string cut_error_text(std::string_view text) { return wire::cut_text(text, 60); }

std::string switch_failure(const Error& e) {
  return fmt::format("바꾸지 못했어요 — 이 PC의 관리자에게 물어보세요 ({})", cut_error_text(e.message()));
}

std::vector<MenuItem> tray_menu(const DisplayState& state, bool off, const std::optional<std::string>& failure) {
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::label(display_label(state)));
  if (failure) menu.push_back(MenuItem::label(*failure));
  menu.push_back(MenuItem::line());
  // The text names what a click will do, not the present state. The identifier is the same both
  // ways, since tray_loop looks up the direction itself.
  menu.push_back(MenuItem::action(off ? "원격 점검 켜기" : "원격 점검 끄기", "toggle"));
  return menu;
}

TrayView tray_view(const DisplayState& state, bool off, const std::optional<std::string>& failure) {
  TrayView v;
  v.state = state;
  v.image = tray_icon_image(state);
  v.tooltip = display_label(state);
  if (state.kind == DisplayState::Kind::Busy) v.title = std::string(kBusyTitle);
  v.menu = tray_menu(state, off, failure);
  v.failure = failure;
  return v;
}

std::string tray_image_name(const DisplayState& state) {
  // Must agree with the ring and orange choices in tray_icon_image, or an image would go out under
  // another one's name.
  switch (state.kind) {
    case DisplayState::Kind::Busy: return "disc.orange";
    case DisplayState::Kind::Waiting: return "disc.grey";
    default: return "ring.grey";
  }
}

void update_tray(StatusItem& item, const DisplayState& state, bool off, const std::optional<std::string>& failure) {
  TrayView v = tray_view(state, off, failure);
  item.set_icon({tray_image_name(state), std::vector<uint8_t>(v.image.begin(), v.image.end()), 32, 32}, v.title);
  item.set_tooltip(v.tooltip);
  item.set_menu(v.menu);
}

void tray_loop(const AgentHome& home, StatusItem& item, const std::function<bool()>& keep_going) {
  bool off = is_off(home.path);
  DisplayState state = display_state(read_shown(home.path), off, util::now_ms());
  update_tray(item, state, off, std::nullopt);
  auto last_refresh = Clock::now();
  std::optional<std::string> failure;
  Clock::time_point failure_at{};
  while (keep_going()) {
    bool asked = false;
    item.pump(std::chrono::milliseconds(250));
    for (const auto& e : item.take_clicks()) {
      if (e != "toggle") continue;
      try {
        // Read again for each click, so a click flips the switch as it stands now, and two clicks
        // in one round cancel out.
        if (is_off(home.path))
          switch_on(home.path);
        else
          switch_off(home.path);
      } catch (const Error& err) {
        failure = switch_failure(err);
        failure_at = Clock::now();
      }
      asked = true;
    }
    bool forced = false;
    // A failure message stays for 10 s. The forced redraw takes it out of the menu even when the
    // state is unchanged.
    if (failure && Clock::now() - failure_at > std::chrono::seconds(10)) {
      failure.reset();
      forced = true;
    } else if (asked) {
      // After a click the menu is redrawn at once, also when the switch failed, so that the
      // message appears.
      forced = true;
    } else if (Clock::now() - last_refresh < std::chrono::seconds(1)) {
      // The pump waits up to 250 ms a round, but without a click or an expired message the files
      // are read only once a second.
      continue;
    }
    last_refresh = Clock::now();
    bool now_off = is_off(home.path);
    DisplayState now_state = display_state(read_shown(home.path), now_off, util::now_ms());
    if (forced || now_off != off || now_state != state) {
      update_tray(item, now_state, now_off, failure);
      off = now_off;
      state = now_state;
    }
  }
}

void run_tray(const AgentHome& home) {
  // Held in this local until the loop ends, which keeps a second icon from starting meanwhile.
  auto lock = take_tray_lock();
  if (!lock) return;  // another icon of this user runs, or the lock cannot be used
  if (!os::on_main_thread()) throw Error("the icon needs the main thread");
  auto item = statusbar::text_status_item({"", "ai.zephanor.agent.tray"}, 0, stdout);
  tray_loop(home, *item, [] { return true; });
}

}  // namespace zn::dispatch::agent
