/*
 * Runs one inspection action and returns its findings as ordered JSON, or an Error when there is
 * no result to give. run_action picks the handler by the action's type; the handlers that work on
 * a named thing also need the matching alternative in the Target. Handlers that rely on a system
 * program share one path: run_program with a time limit in seconds, a parser from probe.hpp, then
 * a JSON object plus a list naming what was read. The calls block their thread, and name lookups
 * share one limited pool of threads.
 */
#include "dispatch/agent/read_actions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "cli/command.hpp"
#include "dispatch/agent/allow.hpp"
#include "dispatch/agent/files.hpp"
#include "dispatch/agent/fixed.hpp"
#include "dispatch/agent/probe.hpp"
#include "dispatch/wire/text.hpp"
#include "os/os.hpp"
#include "rt/error.hpp"
#include "rt/hanging.hpp"
#include "text/unicode.hpp"
#include "util/slug.hpp"

namespace zn::dispatch::agent {

namespace {

// A resolver that sits on the inspections' lookups holds at most these threads.
constinit rt::HangingKind inspection_lookups{"inspections' name lookups", 16};

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// app.logs reads at most this much of the end of a file.
constexpr uint64_t kLogWindow = 262'144;

constexpr std::string_view kNoEntry = "no allow.toml entry for that name";

// Rounds down, so 1.9 ms reads as 1. A negative duration is raised to 0 first, since the unsigned
// cast would turn it into a huge number.
uint64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Seconds since boot from the kernel's boot time; none when it cannot be told.
Json uptime_s() {
  auto boot = os::boot_time();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A wall clock set earlier than the boot time would make the unsigned subtraction wrap, so it
  // gives null. A boot at 1000 and a clock at 1600 give 600.
  if (!boot || now < 0 || static_cast<uint64_t>(now) < *boot) return nullptr;
  return static_cast<uint64_t>(now) - *boot;
}

// The whole value is null when the total is unknown. Otherwise "free" is present but null, because
// no free figure is read here.
Json memory() {
  auto total = os::total_memory();
  if (!total) return nullptr;
  Json m;
  m["total"] = *total;
  m["free"] = nullptr;
  return m;
}

ActionResult system_summary(Json link) {
  Json r;
  r["hostname"] = util::machine_name();
  r["os"] = kOs;
  r["arch"] = kArch;
  r["agent_version"] = cli::kProgramVersion;
  r["uptime_s"] = uptime_s();
  r["memory"] = memory();
  r["disks"] = disk_entries({"/", "/System/Volumes/Data"});
  // sysconf answers -1 on failure, which is reported as 0 CPUs rather than cast to a huge unsigned
  // number.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  r["cpus"] = cpus > 0 ? static_cast<uint64_t>(cpus) : 0;
  r["link"] = std::move(link);
  return {std::move(r), {"hostname", "os", "arch", "agent_version", "uptime_s", "memory", "disks", "cpus", "link"}};
}

// A TCP connection to `a` within 5 s; the error text when none.
std::optional<std::string> tcp_connect(const sockaddr_storage& a) {
  int fd = os::open_socket(a.ss_family, SOCK_STREAM, 0, true);
  if (fd < 0) return errno_text(errno);
  // The length must be that of the real address type, not of the larger sockaddr_storage. Any
  // family other than AF_INET is taken as IPv6.
  socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    // EINPROGRESS means the attempt goes on in the background and has to be waited for; any other
    // error is final.
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      // One fixed deadline for all rounds: the time left is worked out again each time, so
      // interrupted polls cannot stretch the 5 s.
      auto deadline = Clock::now() + std::chrono::seconds(5);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        // Nothing happened in the time given. The next round finds no whole millisecond left and
        // ends with ETIMEDOUT, or polls once more for the rest.
        if (n == 0) continue;
        socklen_t sl = sizeof err;
        // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, else the reason it failed.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl) != 0) err = errno;
        break;
      }
    }
  }
  ::close(fd);
  // The outcome is kept in err and not read from errno here, because close may overwrite errno.
  if (err != 0) return errno_text(err);
  return std::nullopt;
}

// A failed lookup or connection is itself a finding, so it comes back as a result with dns_ok or
// tcp_ok false, not as an Error.
ActionResult network_check(const std::string& name, const target::Host& t) {
  std::vector<std::string> read = {"dns", "tcp"};
  Json r;
  r["host"] = name;
  auto start = Clock::now();
  // Shared with the lookup thread's closure, so the promise still exists if this function gives up
  // first. Host and port are copied into the closure for the same reason.
  auto promise = std::make_shared<std::promise<LookupAnswer>>();
  auto answer = promise->get_future();
  // On a thread of its own: a resolver that hangs outlives the action, and its late answer is dropped.
  if (!rt::spawn_hanging(inspection_lookups, "a name lookup of an inspection",
                         [promise, host = t.host, port = t.port] { lookup_host(host, port, std::move(*promise)); })) {
    r["dns_ok"] = false;
    r["error"] = "name lookup not started: too many earlier lookups still hang";
    return {std::move(r), read};
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<LookupAnswer> got;
  if (answer.wait_until(deadline) == std::future_status::ready) {
    try {
      got = answer.get();
    } catch (...) {
      // The thread ended without answering.
    }
  }
  if (!got) {
    r["dns_ok"] = false;
    r["error"] = "name lookup took longer than 10 s";
    return {std::move(r), read};
  }
  if (auto* e = std::get_if<Error>(&*got)) {
    r["dns_ok"] = false;
    r["error"] = wire::cut_text(e->short_form(), 300);
    return {std::move(r), read};
  }
  auto& addrs = std::get<std::vector<sockaddr_storage>>(*got);
  if (addrs.empty()) {
    r["dns_ok"] = false;
    r["error"] = "no address";
    return {std::move(r), read};
  }
  // Taken before the connection starts, so dns_ms and tcp_ms do not overlap.
  uint64_t dns_ms = whole_ms(Clock::now() - start);
  auto tcp_start = Clock::now();
  // Only the resolver's first address is tried, though up to four are listed below.
  auto tcp_error = tcp_connect(addrs.front());
  uint64_t tcp_ms = whole_ms(Clock::now() - tcp_start);
  Json list = Json::array();
  for (size_t i = 0; i < addrs.size() && i < 4; ++i) list.push_back(address_text(addrs[i]));
  r["dns_ok"] = true;
  r["dns_ms"] = dns_ms;
  r["addresses"] = std::move(list);
  r["port"] = t.port;
  r["tcp_ok"] = !tcp_error;
  // A time is given only for a connection that was made. After a refused one tcp_ok is false,
  // tcp_ms null and error holds the text.
  r["tcp_ms"] = tcp_error ? Json(nullptr) : Json(tcp_ms);
  r["error"] = tcp_error ? Json(wire::cut_text(*tcp_error, 300)) : Json(nullptr);
  return {std::move(r), read};
}

// Only run.ok decides between result and Error. The exit code is not looked at, so a run that ends
// nonzero still gives whatever lines it printed, perhaps none.
ActionOutcome printers_list(const Programs& p) {
  auto run = run_program(p.lpstat, {"-p", "-o"}, 20);
  if (!run.ok) return Error(run.error);
  Json r;
  r["printers"] = printer_lines(run.output.stdout_text);
  return ActionResult{std::move(r), {"printers"}};
}

// The code counts only for a program that exited; one that ended in another way is not a success,
// whatever its code says.
bool exit_zero(const ProgramOutput& o) { return o.exited && o.code == 0; }

ActionOutcome services_status(const std::string& name, const target::Service& t, const Programs& p) {
  auto run = run_program(p.launchctl, {"print", "system/" + t.name}, 10);
  if (!run.ok) return Error(run.error);
  Json r;
  r["service"] = t.name;
  // A nonzero exit is reported as the state "not_found", not as an Error. The object then has no
  // pid or exit_code key.
  if (!exit_zero(run.output)) {
    r["state"] = "not_found";
  } else {
    const auto& out = run.output.stdout_text;
    r["state"] = line_value(out, "state = ").value_or("unknown");
    auto pid = line_value(out, "pid = ");
    // A pid that is not a plain number, or is above 32 bits, becomes null instead of failing the
    // action.
    auto n = pid ? parse_unsigned(*pid, UINT32_MAX) : std::nullopt;
    r["pid"] = n ? Json(*n) : Json(nullptr);
    auto code = line_value(out, "last exit code = ");
    // Kept as text because launchctl can print words here instead of a number.
    r["exit_code"] = code ? Json(wire::cut_text(*code, 100)) : Json(nullptr);
  }
  r["name"] = name;
  return ActionResult{std::move(r), {"service"}};
}

ActionOutcome processes_top(const Programs& p) {
  // The empty header after each "=" keeps ps from printing a title line.
  auto run = run_program(p.ps, {"-axo", "pid=,rss=,comm="}, 10);
  if (!run.ok) return Error(run.error);
  std::vector<PsEntry> entries;
  for (auto line : lines(run.output.stdout_text))
    if (auto e = parse_ps_line(line)) entries.push_back(std::move(*e));
  // Largest memory first; the stable sort keeps processes of equal size in the order ps gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PsEntry& a, const PsEntry& b) { return a.memory > b.memory; });
  Json top = Json::array();
  for (size_t i = 0; i < entries.size() && i < 10; ++i) {
    Json e;
    e["pid"] = entries[i].pid;
    e["name"] = wire::cut_text(entries[i].name, 100);
    e["memory"] = entries[i].memory;
    // No check for hanging processes is made here: null together with hung_checked false says
    // "unknown", not "fine".
    e["hung"] = nullptr;
    top.push_back(std::move(e));
  }
  Json r;
  // Counts every process line that could be read, not just the listed ones: with 312 processes,
  // count is 312 and top has 10.
  r["count"] = entries.size();
  r["top"] = std::move(top);
  r["hung_checked"] = false;
  return ActionResult{std::move(r), {"processes"}};
}

ActionOutcome events_recent(const wire::EventsRecent& a, const Programs& p) {
  bool system = a.log == wire::EventLog::System;
  // The two logs split the last hour's errors by subsystem: those beginning with com.apple are
  // "System", the others "Application".
  std::string predicate = system ? R"(messageType == error AND subsystem BEGINSWITH "com.apple")"
                                 : R"(messageType == error AND NOT subsystem BEGINSWITH "com.apple")";
  auto run = run_program(p.log, {"show", "--last", "1h", "--style", "compact", "--predicate", predicate}, 90);
  if (!run.ok) return Error(run.error);
  if (!exit_zero(run.output)) return Error("log show: " + wire::truncate_text(run.output.stderr_text, 300));
  Json r;
  r["log"] = system ? "System" : "Application";
  // The last lines are picked first and "Timestamp" lines dropped after, so fewer than a.count
  // events can come out. With a count of 5, a title line and 3 entries, 4 lines are picked and 3
  // events remain.
  r["events"] = event_entries(last_lines(run.output.stdout_text, a.count, 900));
  return ActionResult{std::move(r), {"events"}};
}

ActionOutcome updates_pending(const Programs& p) {
  auto run = run_program(p.softwareupdate, {"-l"}, 240);
  if (!run.ok) return Error(run.error);
  if (!exit_zero(run.output)) return Error("softwareupdate: " + wire::truncate_text(run.output.stderr_text, 300));
  const auto& out = run.output.stdout_text;
  auto titles = update_titles(out);
  Json r;
  // Counts the titles kept, so it does not go above the 50 that update_titles returns.
  r["count"] = titles.size();
  r["titles"] = titles;
  // Looks through the whole output, so one update that needs a restart is enough, even if its
  // title was not kept.
  r["reboot_required"] = out.find("[restart]") != std::string::npos;
  return ActionResult{std::move(r), {"updates"}};
}

// UTF-16 little-endian to UTF-8; a last odd byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16le_text(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  // Low byte first: 0x00 0xAC becomes 0xAC00. Without the casts to unsigned char, a low byte of
  // 0x80 or more could be sign-extended over the high one.
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  // Each unit becomes at most 3 bytes (a pair of units, 4).
  std::string out(units.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The int32_t casts hold because the caller passes at most kLogWindow bytes: 131,072 units and
  // 393,216 bytes of output.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// The text of the last kLogWindow bytes of the open file, its partial first line dropped.
std::variant<std::string, Error> read_log_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a file");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A 300,000-byte file starts at 37,856. The comparison keeps a shorter file from wrapping below
  // zero; it is read from the start.
  uint64_t start = size >= kLogWindow ? size - kLogWindow : 0;
  unsigned char head[2];
  ssize_t got;
  do got = ::pread(fd, head, 2, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return Error::from_errno(errno);
  // FF FE at the start marks UTF-16 little-endian. A file of fewer than 2 bytes cannot match.
  bool bom = got == 2 && head[0] == 0xFF && head[1] == 0xFE;
  if (bom) {
    // Skips the mark and keeps the start even, since an odd one would pair the wrong bytes of
    // every unit. A 300,001-byte file gives 37,857, moved to 37,858.
    start = std::max<uint64_t>(start, 2);
    if (start % 2 != 0) ++start;
  }
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return Error::from_errno(errno);
  std::string bytes;
  char buf[65536];
  // Bounded by the window and not by the size seen earlier, because the log may grow or shrink
  // while it is read.
  while (bytes.size() < kLogWindow) {
    size_t want = std::min<size_t>(sizeof buf, kLogWindow - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // Decoded only once all bytes are in, so a character split between two reads is whole again.
  std::string text = bom ? utf16le_text(bytes) : zn::text::to_valid_utf8(bytes);
  // A start past the file's beginning may fall inside a line, so everything up to the first
  // newline goes. A window without a newline gives an empty text; a file of exactly 262,144 bytes
  // loses nothing.
  if (start > (bom ? 2u : 0u)) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return text;
}

ActionOutcome app_logs(const wire::AppLogs& a, const target::AppLog& t) {
  auto opened = check_outside_home(t.path, t.folder);
  if (auto* e = std::get_if<Error>(&opened)) return Error(fmt::format("{}: {}", a.app, e->short_form()));
  auto& fd = std::get<proc::Fd>(opened);
  // Reads the very descriptor that was checked, so a rename after the check cannot put another
  // file in its place.
  auto tail = read_log_tail(fd.get());
  if (auto* e = std::get_if<Error>(&tail)) return Error(fmt::format("{}: {}", a.app, e->short_form()));
  Json r;
  r["app"] = a.app;
  r["lines"] = last_lines(std::get<std::string>(tail), a.lines, 300);
  return ActionResult{std::move(r), {"log"}};
}

}  // namespace

// The target must hold the alternative the action needs; any other, None included, gives an Error.
// `link` is used by the system summary alone.
ActionOutcome run_action(const wire::Action& action, const Target& target, Json link, const Programs& programs) {
  return std::visit(
      [&](const auto& a) -> ActionOutcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, wire::SystemSummary>) {
          return system_summary(std::move(link));
        } else if constexpr (std::is_same_v<A, wire::NetworkCheck>) {
          auto* t = std::get_if<target::Host>(&target);
          if (!t) return Error(std::string(kNoEntry));
          return network_check(a.host, *t);
        } else if constexpr (std::is_same_v<A, wire::PrintersList>) {
          return printers_list(programs);
        } else if constexpr (std::is_same_v<A, wire::ServicesStatus>) {
          auto* t = std::get_if<target::Service>(&target);
          if (!t) return Error(std::string(kNoEntry));
          return services_status(a.name, *t, programs);
        } else if constexpr (std::is_same_v<A, wire::ProcessesTop>) {
          return processes_top(programs);
        } else if constexpr (std::is_same_v<A, wire::EventsRecent>) {
          return events_recent(a, programs);
        } else if constexpr (std::is_same_v<A, wire::UpdatesPending>) {
          return updates_pending(programs);
        } else {
          // The last branch takes whatever type is not named above, so a new action needs its own
          // branch before it.
          auto* t = std::get_if<target::AppLog>(&target);
          if (!t) return Error(std::string(kNoEntry));
          return app_logs(a, *t);
        }
      },
      action);
}

std::optional<std::string> opened_path(int fd) {
  return os::descriptor_path(fd, 1024);
}

std::variant<proc::Fd, Error> check_outside_home(const std::string& path, const std::filesystem::path& folder) {
  // Resolves links in the folder's path so that it compares with the path the system reports: on
  // macOS, /tmp is really /private/tmp.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return Error(fmt::format("agent folder: {}", errno_text(errno)));
  std::string canonical(real);
  std::free(real);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, before fstat can reject it.
  // O_CLOEXEC keeps the descriptor out of the programs the actions run.
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a file");
  // A file inside the agent folder could have a second name outside it, and the path check below
  // would see only one of them.
  if (st.st_nlink != 1) return Error("the file has another name (a hard link)");
  // Asked of the open descriptor, so links in the earlier parts of `path` are already resolved.
  auto where = opened_path(fd.get());
  if (!where) return Error("cannot tell where the opened file is");
  if (is_inside_folder(*where, canonical)) return Error("inside the agent folder");
  return fd;
}

}  // namespace zn::dispatch::agent
