#include "hook/parent.hpp"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "os/os.hpp"
#include "text/unicode.hpp"

namespace zn::hook {

namespace {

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

std::optional<util::ParentProcess> proc_parent_process(std::uint32_t pid) {
  const auto entry = os::process_entry(pid);
  if (!entry) return std::nullopt;
  const std::string& comm = entry->command;
  // ps right-aligns the number and follows it with one space; the reading of that line does the rest.
  // Printable ASCII shows the same under every locale; only other names need the locale (loading one
  // costs more than the rest of the lookup).
  const bool plain = std::all_of(comm.begin(), comm.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
  return util::parse_parent_process(std::to_string(entry->parent) + " " +
                                    ps_shown_command(comm, !plain && locale_is_utf8()));
}

bool has_proc() { return os::has_process_table(); }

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
