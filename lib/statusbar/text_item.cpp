/*
 * Stands in for a menu-bar icon with plain text: changes are written to a FILE, and lines read
 * from a descriptor come back as clicks. A background thread polls the input and a wake pipe, and
 * queues each finished line under `mu_`. The owner's thread waits for the queue in pump() and
 * empties it in take_clicks(). The destructor stops the thread through the pipe.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "os/os.hpp"
#include "rt/thread_safety.hpp"

#include "statusbar/status_item.hpp"

namespace zn::statusbar {

namespace {

// Texts of other machines (session names, what an agent is doing) end up here: a line break in one
// must not make a row of its own.
std::string one_line(const std::string& text) {
  std::string out = text;
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and turn
  // into spaces.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

void write_rows(std::string& out, const Menu& menu, int depth) {
  // menu_text() starts at depth 1, so top rows get two spaces and the rows of a submenu four.
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (const MenuItem& item : menu) {
    out += indent;
    if (item.separator) {
      out += "---\n";
      continue;
    }
    out += one_line(item.text);
    if (!item.id.empty()) out += " [" + one_line(item.id) + "]";
    if (!item.enabled) out += " (disabled)";
    if (!item.submenu.empty()) out += " >";
    out += '\n';
    write_rows(out, item.submenu, depth + 1);
  }
}

class TextStatusItem : public StatusItem {
 public:
  TextStatusItem(int in_fd, std::FILE* out) : out_(out) {
    in_ = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 0);
    int p[2];
    if (os::open_pipe(p) == 0) {
      wake_read_ = p[0];
      wake_write_ = p[1];
    }
    // Without both descriptors no thread starts; the item then still writes but delivers no
    // clicks.
    if (in_ >= 0 && wake_read_ >= 0) reader_ = std::thread([this] { read_clicks(); });
  }

  ~TextStatusItem() override {
    if (wake_write_ >= 0) {
      char b = 0;
      while (::write(wake_write_, &b, 1) < 0 && errno == EINTR) {
      }
    }
    // Join before closing, since the thread polls these descriptors until it returns.
    if (reader_.joinable()) reader_.join();
    for (int fd : {in_, wake_read_, wake_write_})
      if (fd >= 0) ::close(fd);
  }

  void set_icon(const Image& image, const std::optional<std::string>& title) override {
    std::string line = "icon: " + one_line(image.name);
    if (title) line += " title:" + one_line(*title);
    write(line + "\n");
  }

  void set_tooltip(const std::string&) override {}

  void set_menu(const Menu& menu) override { write("menu:\n" + menu_text(menu)); }

  void pump(std::chrono::milliseconds limit) override {
    if (limit > kMaxPump) limit = kMaxPump;
    // A fixed deadline keeps repeated wake-ups without a click from stretching the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    rt::MutexLock lock(mu_);
    while (clicks_.empty())
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
  }

  std::vector<std::string> take_clicks() override {
    rt::MutexLock lock(mu_);
    std::vector<std::string> out(clicks_.begin(), clicks_.end());
    clicks_.clear();
    return out;
  }

 private:
  void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  void read_clicks() {
    std::string line;
    bool too_long = false;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the input, so a stop wins over pending lines.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(in_, buf, sizeof buf);
      // The duplicate shares the caller's O_NONBLOCK flag, so EAGAIN can occur; poll then waits
      // again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the end of the input: no more clicks
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          // Byte 4097 of a line sets `too_long`; the rest is read and thrown away until the line
          // break clears both.
          if (line.size() < kMaxClickLine)
            line += buf[i];
          else
            too_long = true;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!too_long && !line.empty()) {
          {
            rt::MutexLock lock(mu_);
            clicks_.push_back(line);
          }
          cv_.notify_one();
        }
        line.clear();
        too_long = false;
      }
    }
  }

  std::FILE* out_;
  int in_ = -1, wake_read_ = -1, wake_write_ = -1;
  rt::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> clicks_ GUARDED_BY(mu_);
  std::thread reader_;
};

}  // namespace

std::string menu_text(const Menu& menu) {
  std::string out;
  write_rows(out, menu, 1);
  return out;
}

std::unique_ptr<StatusItem> text_status_item(const ItemOptions&, int in_fd, std::FILE* out) {
  return std::make_unique<TextStatusItem>(in_fd, out);
}

}  // namespace zn::statusbar
