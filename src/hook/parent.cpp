#include "hook/parent.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "text/unicode.hpp"

namespace zn::hook {

namespace {

// The whole of a small /proc file, or none.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

std::optional<std::uint32_t> read_number(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The "Tgid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> thread_group(std::string_view status) {
  static constexpr std::string_view kKey = "\nTgid:";
  std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return read_number(rest);
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

bool locale_is_utf8() {
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name) return false;  // the C locale: plain ASCII
  locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return false;  // a locale ps could not load either: C
  const char* codeset = ::nl_langinfo_l(CODESET, l);
  const bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  ::freelocale(l);
  return utf8;
}

std::string ps_shown_command(std::string_view comm, bool utf8) {
  std::string out;
  out.reserve(comm.size());
  locale_t loc = utf8 ? utf8_locale() : static_cast<locale_t>(0);
  std::size_t i = 0;
  while (i < comm.size()) {
    const unsigned char c = static_cast<unsigned char>(comm[i]);
    if (c < 0x80) {
      // ps marks control characters "?" where the locale's characters are UTF-8, "." elsewhere.
      const bool control = c < 0x20 || c == 0x7f;
      out.push_back(control ? (utf8 ? '?' : '.') : static_cast<char>(c));
      ++i;
      continue;
    }
    if (!utf8 || loc == static_cast<locale_t>(0)) {
      out.push_back('?');
      ++i;
      continue;
    }
    std::size_t pos = i;
    bool ok = true;
    const char32_t cp = text::next_scalar(comm, pos, ok);
    if (!ok) {
      // Bytes that make no character: one mark each, as far as the broken sequence goes.
      for (std::size_t k = i; k < pos; ++k) out.push_back('?');
      if (pos == i) {
        out.push_back('?');
        ++pos;
      }
      i = pos;
      continue;
    }
    if (::iswprint_l(static_cast<wint_t>(cp), loc)) {
      out.append(comm.substr(i, pos - i));
    } else {
      out.push_back('?');
    }
    i = pos;
  }
  return out;
}

std::optional<util::ParentProcess> proc_parent_process(std::uint32_t pid, const std::filesystem::path& proc_root) {
  if (pid == 0) return std::nullopt;
  const std::filesystem::path dir = proc_root / std::to_string(pid);
  auto stat = read_small(dir / "stat");
  if (!stat) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold anything but a NUL, so it ends at the last ")".
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::string_view comm = std::string_view(*stat).substr(open + 1, close - open - 1);
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::string_view ppid_text = rest.substr(0, rest.find(' '));
  const auto ppid = read_number(ppid_text);
  if (!ppid) return std::nullopt;
  // A thread's id has a folder too, but ps lists processes only.
  auto status = read_small(dir / "status");
  if (!status) return std::nullopt;
  const auto tgid = thread_group(*status);
  if (!tgid || *tgid != pid) return std::nullopt;
  // ps right-aligns the number and follows it with one space; the reading of that line does the rest.
  // Printable ASCII shows the same under every locale; only other names need the locale (loading one
  // costs more than the rest of the lookup).
  const bool plain = std::all_of(comm.begin(), comm.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
  return util::parse_parent_process(std::string(ppid_text) + " " + ps_shown_command(comm, !plain && locale_is_utf8()));
}

bool has_proc() {
  static const bool yes = ::access("/proc/self/stat", R_OK) == 0;
  return yes;
}

std::optional<util::ParentProcess> parent_process(std::uint32_t pid) {
  if (has_proc()) return proc_parent_process(pid);
  return util::parent_process(pid);
}

bool is_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 9> kShells{"sh",  "bash", "fish", "dash",      "pwsh",
                                                           "zsh", "ksh",  "cmd",  "powershell"};
  for (auto s : kShells)
    if (s == command) return true;
  return false;
}

std::optional<std::uint32_t> agent_pid(std::uint32_t start, const Lookup& lookup) {
  std::uint32_t pid = start;
  for (int moves = 0; moves < 3; ++moves) {
    const auto found = lookup(pid);
    if (!found) return std::nullopt;
    if (!is_shell(found->command)) return pid;
    pid = found->pid;
  }
  return pid;
}

}  // namespace zn::hook
