// The terminal prompter: raw-mode key reading on the input, frames redrawn in place on the output.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "prompt/prompt.hpp"
#include "rt/thread_safety.hpp"
#include "text/unicode.hpp"

namespace zn::prompt {
namespace {

// Marks are spelled as UTF-8 bytes: each is 3 bytes long but one character on screen, so widths
// must come from text::display_width and not from size().
constexpr std::string_view kBar = "\xe2\x94\x82";        // │
constexpr std::string_view kActive = "\xe2\x97\x86";     // ◆
constexpr std::string_view kDone = "\xe2\x97\x87";       // ◇
constexpr std::string_view kCancelled = "\xe2\x96\xa0";  // ■
constexpr std::string_view kWarn = "\xe2\x96\xb2";       // ▲
constexpr std::string_view kOn = "\xe2\x97\xbc";         // ◼
constexpr std::string_view kOff = "\xe2\x97\xbb";        // ◻
constexpr std::string_view kPointer = "\xe2\x97\x8f";    // ●
constexpr std::string_view kNoPointer = "\xe2\x97\x8b";  // ○
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
// Ends every attribute at once, so painted pieces are set side by side: after a piece painted
// inside another, the outer colour would be gone.
constexpr std::string_view kReset = "\x1b[0m";

// A write may take only part of the text, so the rest is offered again until none is left. A call
// interrupted by a signal is repeated; another error is thrown.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno, "cannot write to the terminal");
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// NO_COLOR set, even empty, turns colours off, as for the rest of the program's output. Read at each
// use: nothing is cached.
std::string paint(std::string_view color, std::string_view text) {
  if (std::getenv("NO_COLOR")) return std::string(text);
  return std::string(color) + std::string(text) + std::string(kReset);
}

// Raw mode for one question; the saved settings come back however the question ends.
class RawMode {
 public:
  RawMode(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {
    // Fails when the input is no terminal, such as a pipe. The settings are then left alone and
    // keys are read as they come.
    if (::tcgetattr(in_, &saved_) == 0) {
      termios raw = saved_;
      // With ICRNL off Enter arrives as a carriage return, and with IXON off Ctrl-S and Ctrl-Q
      // arrive as bytes. Output processing stays on: frames rely on a line feed also returning to
      // the first column.
      raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR | IGNCR);
      // Without ICANON bytes arrive before Enter, and without ECHO they do not disturb the frame.
      // Without ISIG Ctrl-C raises no signal but arrives as byte 0x03, which `read_key` turns into
      // a cancel.
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
      // A read blocks until one byte is there, with no time limit.
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      active_ = ::tcsetattr(in_, TCSADRAIN, &raw) == 0;
    }
    // Hides the cursor. A constructor that throws gets no destructor call, so the settings must be
    // put back here.
    try {
      write_all(out_, "\x1b[?25l");
    } catch (...) {
      restore();
      throw;
    }
  }
  ~RawMode() { restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  // Puts the input settings back first, so that a failed write cannot prevent it. The flags make a
  // second call do nothing.
  void restore() noexcept {
    if (active_) ::tcsetattr(in_, TCSADRAIN, &saved_);
    active_ = false;
    if (!shown_) {
      shown_ = true;
      try {
        write_all(out_, "\x1b[?25h");
      } catch (...) {
        // Runs on the way out (a destructor too): a terminal that takes no output has no cursor to show.
      }
    }
  }
  int in_, out_;
  termios saved_{};
  bool active_ = false;
  bool shown_ = false;
};

// One key press. `text` carries one whole UTF-8 character, and `other` is a key that the questions
// ignore.
struct Key {
  enum Kind { text, enter, up, down, left, right, space, backspace, other } kind = other;
  std::string chars;  // for text
};

// Each question keeps its state in locals of its method and passes `run` three lambdas over them:
// one builds the frame, one applies a key, one gives the text left on screen. The method holds a
// RawMode around `run`, so the settings return on an answer, a cancel or another error. The
// spinner is the part that draws from a second thread.
class TerminalPrompter : public Prompter {
 public:
  TerminalPrompter(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  // Destroying a std::thread that is still joinable ends the program, so a running spinner is
  // joined first.
  ~TerminalPrompter() override { stop_spinner_thread(); }

  void intro(std::string_view title) override { write_all(out_, fit("\xe2\x94\x8c  " + std::string(title))); }
  void outro(std::string_view text) override {
    write_all(out_, std::string(kBar) + "\n" + fit("\xe2\x94\x94  " + std::string(text)) + "\n");
  }
  void cancel_outro(std::string_view text) override {
    write_all(out_, std::string(kBar) + "\n" + fit("\xe2\x94\x94  " + paint(kRed, text)) + "\n");
  }
  void note(std::string_view title, std::string_view body) override {
    std::string s = std::string(kBar) + "\n" + fit(std::string(kDone) + "  " + std::string(title));
    size_t pos = 0;
    // `<=` lets an empty last line through: an empty body draws one bare bar row, and "a\n" draws
    // "a" and then a bare one.
    while (pos <= body.size()) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      s += fit(std::string(kBar) + "  " + paint(kDim, line));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    write_all(out_, s);
  }
  void log(LogLevel level, std::string_view text) override {
    std::string mark = level == LogLevel::info      ? paint(kCyan, kPointer)
                       : level == LogLevel::success ? paint(kGreen, kDone)
                                                    : paint(kYellow, kWarn);
    write_all(out_, std::string(kBar) + "\n" + fit(mark + "  " + std::string(text)));
  }

  std::string select(std::string_view question, const std::vector<Item>& items, std::size_t initial) override {
    if (items.empty()) throw Error("select without items");
    size_t cursor = std::min(initial, items.size() - 1);
    // Taken after the empty check, so a call without items leaves the terminal untouched.
    RawMode raw(in_, out_);
    // Captures by reference: every call draws the cursor where the last key left it.
    auto frame = [&] {
      std::vector<std::string> lines{std::string(kBar), paint(kCyan, kActive) + "  " + std::string(question)};
      for (size_t i = 0; i < items.size(); ++i) {
        std::string l = paint(kCyan, kBar) + "  ";
        if (i == cursor) {
          l += paint(kGreen, kPointer) + " " + items[i].label;
          if (!items[i].hint.empty()) l += " " + paint(kDim, "(" + items[i].hint + ")");
        } else {
          l += paint(kDim, std::string(kNoPointer) + " " + items[i].label);
        }
        lines.push_back(std::move(l));
      }
      lines.push_back(paint(kCyan, "\xe2\x94\x94"));
      return lines;
    };
    return run(question, frame, [&](const Key& k) -> std::optional<std::string> {
      // Wraps at both ends. With 3 items, up from 0 goes to 2 and down from 2 goes to 3 % 3 = 0.
      // The test for 0 is needed because `cursor` is unsigned.
      if (k.kind == Key::up || k.kind == Key::left) cursor = cursor == 0 ? items.size() - 1 : cursor - 1;
      if (k.kind == Key::down || k.kind == Key::right) cursor = (cursor + 1) % items.size();
      if (k.kind == Key::enter) return items[cursor].value;
      return std::nullopt;
    }, [&] { return items[cursor].label; });
  }

  std::vector<std::string> multi_select(std::string_view question, const std::vector<Item>& items,
                                        const std::vector<std::string>& preselected) override {
    // Preselected values that match no item are dropped here without an error.
    std::vector<bool> on(items.size());
    for (size_t i = 0; i < items.size(); ++i)
      on[i] = std::find(preselected.begin(), preselected.end(), items[i].value) != preselected.end();
    // Nothing to choose: returns before anything is drawn or the terminal is switched.
    if (items.empty()) return {};
    size_t cursor = 0;
    RawMode raw(in_, out_);
    auto frame = [&] {
      std::vector<std::string> lines{std::string(kBar), paint(kCyan, kActive) + "  " + std::string(question)};
      for (size_t i = 0; i < items.size(); ++i) {
        std::string box = on[i] ? paint(kGreen, kOn) : paint(kDim, kOff);
        std::string l = paint(kCyan, kBar) + "  " + box + " " + (i == cursor ? items[i].label : paint(kDim, items[i].label));
        if (i == cursor && !items[i].hint.empty()) l += " " + paint(kDim, "(" + items[i].hint + ")");
        lines.push_back(std::move(l));
      }
      lines.push_back(paint(kCyan, "\xe2\x94\x94"));
      return lines;
    };
    auto chosen = [&] {
      std::vector<std::string> out;
      for (size_t i = 0; i < items.size(); ++i)
        if (on[i]) out.push_back(items[i].value);
      return out;
    };
    auto summary = [&] {
      std::string s;
      for (size_t i = 0; i < items.size(); ++i)
        if (on[i]) s += (s.empty() ? "" : ", ") + items[i].label;
      return s.empty() ? std::string("none") : s;
    };
    // `run` can only return a string, so the list is handed out through this variable. The empty
    // string returned on Enter merely tells `run` to stop.
    std::vector<std::string> result;
    run(question, frame, [&](const Key& k) -> std::optional<std::string> {
      if (k.kind == Key::up) cursor = cursor == 0 ? items.size() - 1 : cursor - 1;
      if (k.kind == Key::down) cursor = (cursor + 1) % items.size();
      if (k.kind == Key::space) on[cursor] = !on[cursor];
      if (k.kind == Key::enter) {
        result = chosen();
        return std::string();
      }
      return std::nullopt;
    }, summary);
    return result;
  }

  std::string input(const InputSpec& spec) override {
    std::string value;
    std::string error;
    RawMode raw(in_, out_);
    auto frame = [&] {
      // A rejected answer turns the frame yellow, with the message beside the corner, until the
      // next edit clears `error`.
      std::string_view color = error.empty() ? kCyan : kYellow;
      std::vector<std::string> lines{std::string(kBar), paint(color, error.empty() ? kActive : kWarn) + "  " + spec.question};
      std::string shown = value.empty() ? paint(kDim, spec.placeholder.empty() ? spec.default_value : spec.placeholder)
                                        : value;
      // The block at the end stands in for the cursor, which RawMode has hidden.
      lines.push_back(paint(color, kBar) + "  " + shown + "\xe2\x96\x88");
      lines.push_back(paint(color, "\xe2\x94\x94") + (error.empty() ? "" : "  " + paint(kYellow, error)));
      return lines;
    };
    std::string result;
    run(spec.question, frame, [&](const Key& k) -> std::optional<std::string> {
      // Space is a key kind of its own so that lists can toggle on it; here it becomes text again.
      if (k.kind == Key::text || k.kind == Key::space) {
        value += k.kind == Key::space ? std::string(" ") : k.chars;
        error.clear();
      } else if (k.kind == Key::backspace && !value.empty()) {
        // Steps back over continuation bytes (10xxxxxx) to remove one whole character. For "aé",
        // bytes 61 C3 A9, `cut` goes from 2 to 1 and only "a" remains.
        size_t cut = value.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        value.resize(cut);
        error.clear();
      } else if (k.kind == Key::enter) {
        // The default is validated like typed text. It is not copied into `value`, so after a
        // rejection the field is still empty.
        std::string candidate = value.empty() ? spec.default_value : value;
        if (spec.validate) {
          if (auto msg = spec.validate(candidate)) {
            error = *msg;  // the question stays open with the message under it
            return std::nullopt;
          }
        }
        // Set before returning, because `run` calls the summary, which reads `result`, as soon as
        // this lambda gives a value.
        result = candidate;
        return result;
      }
      return std::nullopt;
    }, [&] { return result; });
    return result;
  }

  bool confirm(std::string_view question, bool initial) override {
    bool yes = initial;
    RawMode raw(in_, out_);
    auto frame = [&] {
      std::string yes_s = yes ? paint(kGreen, kPointer) + " Yes" : paint(kDim, std::string(kNoPointer) + " Yes");
      std::string no_s = !yes ? paint(kGreen, kPointer) + " No" : paint(kDim, std::string(kNoPointer) + " No");
      return std::vector<std::string>{std::string(kBar), paint(kCyan, kActive) + "  " + std::string(question),
                                      paint(kCyan, kBar) + "  " + yes_s + " / " + no_s, paint(kCyan, "\xe2\x94\x94")};
    };
    run(question, frame, [&](const Key& k) -> std::optional<std::string> {
      // With two choices, any arrow is a flip.
      if (k.kind == Key::left || k.kind == Key::right || k.kind == Key::up || k.kind == Key::down) yes = !yes;
      // The letter answers at once, without Enter: the comma expression sets `yes`, then returns
      // an empty string to end `run`.
      if (k.kind == Key::text && (k.chars == "y" || k.chars == "Y")) return (yes = true), std::string();
      if (k.kind == Key::text && (k.chars == "n" || k.chars == "N")) return (yes = false), std::string();
      if (k.kind == Key::enter) return std::string();
      return std::nullopt;
    }, [&] { return std::string(yes ? "Yes" : "No"); });
    return yes;
  }

  void spinner_start(std::string_view message) override {
    // Assigning to a joinable std::thread ends the program, so an earlier spinner is joined before
    // `spin_thread_` is set again.
    stop_spinner_thread();
    write_all(out_, std::string(kBar) + "\n");
    {
      rt::MutexLock lock(spin_mutex_);
      spin_message_ = std::string(message);
      // Must be true before the thread starts, or its loop would end before the first frame.
      spinning_ = true;
    }
    spin_thread_ = std::thread([this] {
      static constexpr std::string_view frames[] = {"\xe2\x97\x92", "\xe2\x97\x90", "\xe2\x97\x93", "\xe2\x97\x91"};
      rt::MutexLock lock(spin_mutex_);
      for (size_t i = 0; spinning_; ++i) {
        // Goes back to the first column and clears the row. There is no line feed, so the next
        // frame overwrites this one. The message is copied while the lock is held.
        std::string line = "\r\x1b[K" + paint(kCyan, frames[i % 4]) + "  " + spin_message_;
        // The write happens outside the lock, so a slow terminal does not keep
        // `stop_spinner_thread` from setting the flag.
        lock.unlock();
        try {
          write_all(out_, line);
        } catch (...) {
          // A frame that cannot be drawn is skipped; the next one tries again 100 ms later.
        }
        lock.lock();
        // One fixed deadline for the frame: a spurious wake-up waits only for what is left of the
        // 100 ms, while a stop ends the inner and the outer loop at once.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (spinning_)
          if (spin_cv_.wait_until(lock, next) == std::cv_status::timeout) break;
      }
    });
  }

  void spinner_stop(std::string_view message, bool ok) override {
    // Joined before the final line is written, so no late frame can land on top of it.
    stop_spinner_thread();
    write_all(out_, "\r\x1b[K" + fit((ok ? paint(kGreen, kDone) : paint(kRed, kCancelled)) + "  " + std::string(message)));
  }

 private:
  void stop_spinner_thread() {
    {
      // Changing the flag under the lock closes the gap between the thread's check of it and its
      // wait; otherwise the notification could fall in between and be missed until the deadline.
      rt::MutexLock lock(spin_mutex_);
      spinning_ = false;
    }
    spin_cv_.notify_all();
    // With no spinner running there is nothing to join, so the call is harmless at any time.
    if (spin_thread_.joinable()) spin_thread_.join();
  }

  // Reads one byte; none at end of input (or a read error), which cancels like a closed terminal.
  std::optional<unsigned char> read_byte() {
    unsigned char c;
    for (;;) {
      ssize_t n = ::read(in_, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  bool byte_ready(int ms) {
    pollfd p{in_, POLLIN, 0};
    // Also true when the other end has hung up; the `read_byte` that follows then reports the end
    // of input.
    return ::poll(&p, 1, ms) > 0;
  }

  // Turns one or more bytes into a key. Ctrl-C, a lone Escape, the end of input and bytes that are
  // not UTF-8 leave as the cancel error, which `run` catches.
  Key read_key() {
    auto c = read_byte();
    if (!c || *c == 0x03) throw cancelled();
    if (*c == 0x1b) {
      // Arrow keys begin with the same byte as Escape, but a terminal sends the rest of their
      // sequence right behind it. Silence for 50 ms therefore means the key itself.
      if (!byte_ready(50)) throw cancelled();  // a lone Escape
      auto b = read_byte();
      if (!b) throw cancelled();
      // Escape followed by another character, as Alt with a letter sends, is swallowed as an
      // ignored key.
      if (*b != '[' && *b != 'O') return {};
      for (;;) {
        auto f = read_byte();
        if (!f) throw cancelled();
        // Bytes below 0x40 are parameters and are skipped up to the final byte. Ctrl-Up sends ESC
        // [ 1 ; 5 A and so still counts as up, and nothing of an unknown sequence is left over to
        // be taken as typed text.
        if (*f >= 0x40 && *f <= 0x7e) {
          switch (*f) {
            case 'A': return {Key::up, {}};
            case 'B': return {Key::down, {}};
            case 'C': return {Key::right, {}};
            case 'D': return {Key::left, {}};
            default: return {};
          }
        }
      }
    }
    if (*c == '\r' || *c == '\n') return {Key::enter, {}};
    if (*c == 0x7f || *c == 0x08) return {Key::backspace, {}};
    if (*c == ' ') return {Key::space, {}};
    // The control bytes still left, Tab among them, are ignored.
    if (*c < 0x20) return {};
    std::string chars(1, static_cast<char>(*c));
    // The lead byte gives the number of bytes to follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3.
    // A stray continuation byte such as 0xA9 matches no pattern and gives 4, the mark for invalid.
    size_t more = *c < 0x80 ? 0 : (*c & 0xE0) == 0xC0 ? 1 : (*c & 0xF0) == 0xE0 ? 2 : (*c & 0xF8) == 0xF0 ? 3 : 4;
    if (more == 4) throw cancelled();  // not UTF-8
    for (size_t i = 0; i < more; ++i) {
      auto b = read_byte();
      if (!b) throw cancelled();
      chars += static_cast<char>(*b);
    }
    // The lead byte only settled the length. C3 41 has the right length but is rejected here,
    // since 41 is no continuation byte.
    if (!text::is_valid_utf8(chars)) throw cancelled();
    return {Key::text, std::move(chars)};
  }

  // The terminal's width in columns; 80 when it does not say.
  std::size_t columns() const {
    winsize size{};
    // Asked afresh on each call, so a resized window counts from the next draw on. A width of 0 is
    // not passed on, because `draw` divides by it.
    if (::ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
  }

  // A line broken into rows that fit the terminal, each ended by a line feed.
  std::string fit(std::string_view line) const {
    std::string out;
    for (const auto& row : wrap_line(line, columns())) out += row + "\n";
    return out;
  }

  // Redraws in place: the cursor goes back up over every row the last frame took. Lines are broken
  // between words to fit; a row still wider than the terminal (a word that is) counts once per row the
  // terminal wrapped it onto.
  void draw(const std::vector<std::string>& lines) {
    std::string s;
    // Moves up over the old frame and clears from there down. Skipped for 0 rows, since terminals
    // read a count of 0 as 1 and would move onto an earlier line.
    if (drawn_ > 0) s += "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
    const std::size_t cols = columns();
    std::size_t rows = 0;
    for (const auto& l : lines) {
      for (const auto& row : wrap_line(l, cols)) {
        s += row + "\n";
        // Rounds up: a row 100 wide on 80 columns takes (100 + 79) / 80 = 2 rows. An empty row
        // would give 0 but still takes one.
        rows += std::max<std::size_t>(1, (text::display_width(row) + cols - 1) / cols);
      }
    }
    write_all(out_, s);
    drawn_ = rows;
  }

  // Draws `frame`, feeds keys to `on_key` until it returns a value, then leaves the answered form (or the
  // cancelled one) on the screen.
  template <typename Frame, typename OnKey, typename Summary>
  std::string run(std::string_view question, Frame&& frame, OnKey&& on_key, Summary&& summary) {
    // The first frame goes below what is already there; a count left from the last question would
    // erase its answer.
    drawn_ = 0;
    draw(frame());
    try {
      for (;;) {
        Key k = read_key();
        // The key changes the caller's state first and the frame is drawn after it. `summary` runs
        // only once there is an answer.
        if (auto done = on_key(k)) {
          draw({std::string(kBar), paint(kGreen, kDone) + "  " + std::string(question),
                std::string(kBar) + "  " + paint(kDim, summary())});
          return *done;
        }
        draw(frame());
      }
    } catch (const Error& e) {
      // Only a cancel redraws the question. Other errors, such as a failed write, leave the frame
      // as it is and go on to the caller.
      if (is_cancel(e)) {
        try {
          draw({std::string(kBar), paint(kRed, kCancelled) + "  " + std::string(question)});
        } catch (...) {
          // The cancellation goes on to the caller even when its last line cannot be drawn.
        }
      }
      throw;
    }
  }

  int in_, out_;
  // Screen rows the last frame took, which the next `draw` moves up over.
  size_t drawn_ = 0;
  rt::Mutex spin_mutex_;
  // The _any variant is needed because it waits on an rt::MutexLock rather than a
  // std::unique_lock.
  std::condition_variable_any spin_cv_;
  bool spinning_ GUARDED_BY(spin_mutex_) = false;
  std::string spin_message_ GUARDED_BY(spin_mutex_);
  std::thread spin_thread_;
};

}  // namespace

namespace {

// The escape sequence (ESC "[" ... final byte) at `pos`, or 0.
std::size_t escape_length(std::string_view s, std::size_t pos) {
  // Gives the length in bytes: 5 for ESC [ 3 2 m. A sequence without a final byte runs to the end
  // of the string.
  if (pos + 1 >= s.size() || s[pos] != '\x1b' || s[pos + 1] != '[') return 0;
  std::size_t end = pos + 2;
  while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7e)) ++end;
  return end < s.size() ? end + 1 - pos : s.size() - pos;
}

bool is_reset(std::string_view escape) { return escape == "\x1b[0m" || escape == "\x1b[m"; }

}  // namespace

std::vector<std::string> wrap_line(std::string_view line, std::size_t columns) {
  if (columns == 0 || text::display_width(line) <= columns) return {std::string(line)};
  // The gutter: escapes, one mark, escapes, then the spaces before the text.
  std::size_t pos = 0;
  std::string mark_colour;
  // Of several escapes before the mark the last one is kept, as the colour for the bars of the
  // following rows.
  while (std::size_t n = escape_length(line, pos)) {
    mark_colour = std::string(line.substr(pos, n));
    pos += n;
  }
  // Nothing but escapes: there is no mark to read.
  if (pos >= line.size()) return {std::string(line)};
  // After the closing corner the gutter has ended: its rows go on under the text, without a bar.
  const bool closing = text::next_scalar(line, pos) == U'\u2514';
  while (std::size_t n = escape_length(line, pos)) pos += n;
  // Reading the mark has moved `pos` past it, and the loop above past its reset, so the spaces
  // counted here are the indent.
  std::size_t indent = 0;
  while (pos < line.size() && line[pos] == ' ') {
    ++pos;
    ++indent;
  }
  const std::string_view gutter = line.substr(0, pos);
  const std::size_t gutter_width = text::display_width(gutter);
  // Without an indent there is no gutter to repeat, and a gutter as wide as the terminal leaves no
  // room for text.
  if (indent == 0 || gutter_width >= columns) return {std::string(line)};
  if (is_reset(mark_colour)) mark_colour.clear();
  // Has the same width as the first gutter, so the text lines up: a bar and two spaces below a
  // mark and two spaces. The bar takes the first column, hence `gutter_width - 1` spaces.
  const std::string next_gutter =
      closing ? std::string(gutter_width, ' ')
              : (mark_colour.empty() ? std::string(kBar) : mark_colour + std::string(kBar) + std::string(kReset)) +
                    std::string(gutter_width - 1, ' ');

  std::vector<std::string> rows;
  std::string row(gutter);
  std::size_t width = gutter_width;
  std::string active;  // the colour in force, taken on by the next row
  // True while the row holds no visible text. Breaks are made only when it is false, so no row
  // consists of a gutter alone.
  bool row_empty = true;
  auto break_row = [&] {
    // Switches the colour off so it does not run into the next gutter; the new row switches it on
    // again after its gutter.
    if (!active.empty()) row += kReset;
    rows.push_back(std::move(row));
    row = next_gutter + active;
    width = gutter_width;
    row_empty = true;
  };
  // Appends `word` (escapes and characters), breaking it where a row ends.
  auto put = [&](std::string_view word) {
    std::size_t at = 0;
    while (at < word.size()) {
      if (std::size_t n = escape_length(word, at)) {
        const std::string_view escape = word.substr(at, n);
        // Escapes take no columns, so they are added without touching `width` and cannot cause a
        // break.
        row += escape;
        if (is_reset(escape))
          active.clear();
        else if (escape.back() == 'm')
          active = std::string(escape);
        at += n;
        continue;
      }
      std::size_t next = at;
      text::next_scalar(word, next);
      const std::size_t w = text::display_width(word.substr(at, next - at));
      // Goes by columns, so a character two wide moves down when one column is left. On an empty
      // row it is placed whatever its width, which keeps the loop moving on.
      if (width + w > columns && !row_empty) break_row();
      row += word.substr(at, next - at);
      width += w;
      row_empty = false;
      at = next;
    }
  };
  std::string_view rest = line.substr(pos);
  while (!rest.empty()) {
    std::size_t spaces = 0;
    while (spaces < rest.size() && rest[spaces] == ' ') ++spaces;
    std::size_t end = spaces;
    while (end < rest.size() && rest[end] != ' ') ++end;
    const std::string_view word = rest.substr(spaces, end - spaces);
    rest.remove_prefix(end);
    if (word.empty()) break;  // spaces at the end of the line
    // With 10 columns and a gutter of 3, "aaaa bbbb" fills 7 after the first word. 7 + 1 + 4 is
    // over 10 while 3 + 4 fits, so "bbbb" starts a row and the space before it is dropped. A word
    // too wide for any row stays here, and `put` splits it.
    const std::size_t w = text::display_width(word);
    // A word that fits on a row of its own starts one when it does not fit on this one.
    if (!row_empty && width + spaces + w > columns && gutter_width + w <= columns) {
      break_row();
    } else if (!row_empty) {
      row.append(spaces, ' ');
      width += spaces;
    }
    put(word);
  }
  // `break_row` stores only finished rows, so the last one is added here.
  rows.push_back(std::move(row));
  return rows;
}

std::unique_ptr<Prompter> terminal_prompter(int in_fd, int out_fd) {
  return std::make_unique<TerminalPrompter>(in_fd, out_fd);
}

}  // namespace zn::prompt
