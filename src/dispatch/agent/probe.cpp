/*
 * Turns the text output of system tools into small bounded values, and asks the system directly
 * for disk space and host addresses. The text parsers build on lines(), which hands out views into
 * the caller's text, so that text must outlive them; results that are kept are copied into
 * strings. Limits on line count, line length and total size keep a report small however much a
 * tool prints. Input that does not fit is mostly skipped or answered with nullopt instead of an
 * exception.
 */
#include "dispatch/agent/probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "dispatch/wire/text.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn::dispatch::agent {

namespace {

using Json = nlohmann::ordered_json;

// Output lines and log lines together stay within this many bytes (each line counting 4 more).
constexpr size_t kLineBudget = 49'152;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// "a\r\n\nb\n" gives "a", "" and "b": blank lines inside are kept, but a final newline adds no
// empty line. Empty text gives no lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // Only a '\r' right before a newline is dropped; one at the very end of the text stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

std::string_view trim(std::string_view text) { return zn::text::trim_white_space(text); }

std::string_view trim_end(std::string_view text) {
  std::string_view t = zn::text::trim_white_space(text);
  if (t.empty()) return text.substr(0, 0);
  // Keeps the indentation: for "  ab  " the trimmed view starts at offset 2 and is 2 long, so the
  // first 4 characters remain.
  return text.substr(0, static_cast<size_t>(t.data() - text.data()) + t.size());
}

// The first matching line wins. A prefix with nothing after it gives an empty string, which
// differs from nullopt for no match.
std::optional<std::string> line_value(std::string_view text, std::string_view prefix) {
  for (auto line : lines(text)) {
    auto t = trim(line);
    if (starts_with(t, prefix)) return std::string(trim(t.substr(prefix.size())));
  }
  return std::nullopt;
}

// Takes digits with at most one leading '+'; a sign alone, a '-' or a space gives nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot overflow. With max 255, "256" reaches n = 25 and d =
    // 6, and 25 > 249 / 10 = 24 refuses it, while "255" passes as 25 is not above 250 / 10. max
    // must be at least 9, or max - d would wrap.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Expects the process id, the memory in KiB, then the command. "12 2048 /opt/My App" gives pid 12,
// 2097152 bytes and the name "My App". With no command the entry is still returned, with an empty
// name.
std::optional<PsEntry> parse_ps_line(std::string_view line) {
  auto fields = zn::text::split_white_space(line);
  if (fields.size() < 2) return std::nullopt;
  auto pid = parse_unsigned(fields[0], std::numeric_limits<uint32_t>::max());
  auto rss = parse_unsigned(fields[1], std::numeric_limits<uint64_t>::max());
  if (!pid || !rss) return std::nullopt;
  std::string command;
  for (size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) command += ' ';
    command.append(fields[i]);
  }
  size_t slash = command.rfind('/');
  PsEntry e;
  e.pid = static_cast<uint32_t>(*pid);
  // Holds at the largest value instead of wrapping when the multiplication would overflow.
  e.memory = *rss > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : *rss * 1024;
  e.name = slash == std::string::npos ? command : command.substr(slash + 1);
  return e;
}

std::vector<std::string> update_titles(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines(text)) {
    if (out.size() >= 50) break;
    auto t = trim(line);
    std::string_view rest;
    // Tested before the plain "* ", which would match these lines too and leave "Label:" in the
    // title.
    if (starts_with(t, "* Label:"))
      rest = t.substr(8);
    else if (starts_with(t, "* "))
      rest = t.substr(2);
    else
      continue;
    out.push_back(wire::cut_text(trim(rest), 200));
  }
  return out;
}

std::vector<std::string> printer_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t total = 0;
  for (auto line : lines(text)) {
    auto t = trim_end(line);
    if (t.empty()) continue;
    std::string cut = wire::cut_text(t, 300);
    // The 4 extra bytes per line allow for what surrounds it in the report. The first line that
    // would pass the total ends the list, even if a later one were short enough.
    if (total + cut.size() + 4 > 32'768) break;
    total += cut.size() + 4;
    out.push_back(std::move(cut));
    if (out.size() >= 100) break;
  }
  return out;
}

Json disk_entries(const std::vector<std::string>& mounts) {
  Json out = Json::array();
  for (const auto& m : mounts) {
    struct statvfs st {};
    // A mount that cannot be read is left out, and the others are still reported.
    if (::statvfs(m.c_str(), &st) != 0) continue;
    Json d;
    d["mount"] = m;
    // statvfs counts blocks in units of f_frsize, not f_bsize. Both factors are widened first so
    // that the product is made in 64 bits.
    d["total"] = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
    // f_bavail leaves out the blocks reserved for root, so this is what ordinary users can still
    // fill.
    d["free"] = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    out.push_back(std::move(d));
  }
  return out;
}

// Walks backwards so that the newest lines survive the limits, then restores the original order.
// Blank lines do not use up `count`.
std::vector<std::string> last_lines(std::string_view text, size_t count, size_t byte_limit) {
  auto all = lines(text);
  std::vector<std::string> held;
  size_t total = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    auto t = trim_end(*it);
    if (t.empty()) continue;
    if (held.size() >= count) break;
    std::string cut = wire::cut_text(t, byte_limit);
    total += cut.size() + 4;
    // With lines of 200 bytes each costs 204: 240 of them come to 48960 and fit, and the next
    // would make 49164, so it is dropped.
    if (total > kLineBudget) break;
    held.push_back(std::move(cut));
  }
  return {held.rbegin(), held.rend()};
}

Json event_entries(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& l : lines) {
    // Skips the column header, which is no event.
    if (starts_with(l, "Timestamp")) continue;
    Json e;
    e["message"] = l;
    out.push_back(std::move(e));
  }
  return out;
}

// Address literals are answered without the resolver; only other names reach getaddrinfo, which
// can block for long. The result or the error goes out through the promise, and an empty list is
// possible.
void lookup_host(std::string host, uint16_t port, std::promise<LookupAnswer> answer) {
  LookupAnswer result;
  sockaddr_storage literal{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result = std::vector<sockaddr_storage>{literal};
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    // v4 and v6 point into the same storage, so it is cleared before the family and port are set.
    // That also erases the address just parsed, hence the second inet_pton.
    literal = {};
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result = std::vector<sockaddr_storage>{literal};
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      // For EAI_SYSTEM the real cause is in errno, so it is read before another call can change
      // it.
      result = Error(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
    } else {
      std::vector<sockaddr_storage> found;
      for (addrinfo* a = list; a; a = a->ai_next) {
        sockaddr_storage s{};
        if (a->ai_addrlen > sizeof s) continue;
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        // No service name was passed to getaddrinfo, so the port is filled in here, at a place
        // that depends on the family.
        if (s.ss_family == AF_INET)
          reinterpret_cast<sockaddr_in*>(&s)->sin_port = htons(port);
        else if (s.ss_family == AF_INET6)
          reinterpret_cast<sockaddr_in6*>(&s)->sin6_port = htons(port);
        else
          continue;
        found.push_back(s);
      }
      ::freeaddrinfo(list);
      result = std::move(found);
    }
  }
  try {
    answer.set_value(std::move(result));
  } catch (...) {
    // The waiting side is gone: the answer is dropped.
  }
}

// Gives the address without its port. Every family but AF_INET is read as IPv6, which suits the
// two families lookup_host returns.
std::string address_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace zn::dispatch::agent
