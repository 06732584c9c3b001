#pragma once
// A menu-bar status item: an icon with an optional title beside it, a tooltip, and a menu whose clicked
// items come back as identifiers through a queue. The icon processes drive it from their main thread:
// pump (wait at most half a second for the desktop), take the clicks, change what is shown.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zn::statusbar {

// One row of a menu. A separator shows nothing else; an item with `submenu` items opens them.
struct MenuItem {
  std::string text;
  bool enabled = false;
  std::string id;  // delivered when the item is clicked; empty for rows nobody clicks
  bool separator = false;
  std::vector<MenuItem> submenu;
  bool operator==(const MenuItem&) const = default;

  static MenuItem action(std::string text, std::string id) { return {std::move(text), true, std::move(id), false, {}}; }
  static MenuItem label(std::string text) { return {std::move(text), false, {}, false, {}}; }
  static MenuItem line() { return {{}, false, {}, true, {}}; }
  static MenuItem sub(std::string text, std::string id, std::vector<MenuItem> items) {
    return {std::move(text), true, std::move(id), false, std::move(items)};
  }
};
using Menu = std::vector<MenuItem>;

// The icon: a named system symbol, or pixels drawn by the caller (RGBA, rows from the top) under a
// name of its own.
struct Image {
  std::string name;
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  bool operator==(const Image&) const = default;
};

// What the item is created with.
struct ItemOptions {
  std::string tooltip;
  std::string autosave_name;  // where the desktop keeps the item's place between runs
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // One change of the icon: its image and the title beside it (none: no title).
  virtual void set_icon(const Image& image, const std::optional<std::string>& title) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Replaces the whole menu.
  virtual void set_menu(const Menu& menu) = 0;
  // Waits for the next event of the desktop, at most `limit` and never more than kMaxPump.
  virtual void pump(std::chrono::milliseconds limit) = 0;
  // The identifiers of the items clicked since the last call, oldest first.
  virtual std::vector<std::string> take_clicks() = 0;
};

inline constexpr std::chrono::milliseconds kMaxPump{500};

// The longest clicked identifier the text item reads; a longer input line is dropped whole.
inline constexpr std::size_t kMaxClickLine = 4096;

// The status item of a desktop without a menu bar: text lines. Each icon change writes one line
// ("icon: NAME", then " title:TITLE" when there is a title) to `out`; each new menu writes "menu:" and
// its rows, one per line, indented two spaces per level, with the identifier in brackets, "(disabled)"
// after a disabled row, "---" for a separator and " >" after a submenu's row. Each line read from
// `in_fd` (which the item duplicates; the caller keeps its own) is a clicked identifier; at the end
// of the input no more clicks come. Control characters of shown texts are written as spaces, so one
// row is always one line.
std::unique_ptr<StatusItem> text_status_item(const ItemOptions& options, int in_fd, std::FILE* out);

// The menu's rows as the text item writes them (without the "menu:" line).
std::string menu_text(const Menu& menu);

}  // namespace zn::statusbar
