/*
 * Runs one agent subcommand in one folder. The folder is chosen first, and the subcommands that
 * set it up or serve from it have it created before anything reads it. Serving needs a stored
 * pairing and a lock file that is kept until the loop returns; status instead accepts missing or
 * unreadable pieces and prints what it can. Failures leave as thrown errors, and switching or
 * forgetting is audited only after it has succeeded, so the log holds no change that did not
 * happen.
 */
#include "dispatch/agent/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "dispatch/agent/allow.hpp"
#include "dispatch/agent/files.hpp"
#include "dispatch/agent/loop.hpp"
#include "dispatch/agent/pair.hpp"
#include "dispatch/agent/tray.hpp"
#include "dispatch/wire/text.hpp"
#include "rt/channel.hpp"
#include "text/unicode.hpp"
#include "util/atomic_file.hpp"
#include "util/lock.hpp"

namespace zn::dispatch::agent {

namespace {

std::string shown_path(const fs::path& p) { return zn::text::to_valid_utf8(p.string()); }

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

void status(const AgentHome& home) {
  const fs::path& folder = home.path;
  print_line("에이전트 폴더: " + shown_path(folder));
  if (auto p = read_pairing(folder)) {
    print_line(fmt::format("중앙 {} ({}), 이 PC 이름 {}", p->central_fingerprint, p->central, p->name));
  } else {
    // read_pairing gives none for a missing, unreadable or damaged file alike. lstat singles out
    // EACCES, where this account may not search the folder and so cannot tell whether a pairing
    // exists.
    struct stat st {};
    bool denied = ::lstat((folder / "central.json").c_str(), &st) != 0 && errno == EACCES;
    print_line(denied ? "이 계정은 에이전트 폴더 안을 볼 수 없어요(관리자만) — 아래 지시 받기 상태는 맞아요."
                      : "연결된 중앙 컴퓨터 없음");
  }
  try {
    auto key = load_key(folder);
    print_line("이 PC의 지문 " + wire::fingerprint(key.public_key()));
  } catch (const Error&) {
    // No readable key (never paired): there is no fingerprint to show.
  }
  print_line(std::string("지시 받기: ") + (is_off(folder) ? "꺼 둠 (`agent on`으로 켜기)" : "켜짐"));
  auto allow = load_allow(folder);
  if (auto* list = std::get_if<AllowList>(&allow)) {
    auto c = allow_names(*list);
    print_line(fmt::format("허용 목록(allow.toml): 호스트 {}, 서비스 {}, 앱 로그 {}", name_list(c.hosts),
                           name_list(c.services), name_list(c.apps)));
  } else {
    print_line("허용 목록(allow.toml)을 읽지 못했어요 — 이름이 필요한 점검은 모두 거절돼요: " +
               std::get<Error>(allow).short_form());
  }
  print_line("감사 기록: " + shown_path(folder / "audit.jsonl"));
}

void init_allow(const fs::path& folder) {
  fs::path path = folder / "allow.toml";
  struct stat st {};
  // lstat counts a dangling link as present too, so an existing entry of whatever kind is left as
  // it is and only goes through the load below.
  if (::lstat(path.c_str(), &st) != 0) {
    // O_EXCL makes the open fail with EEXIST if another process created the file since the check,
    // so a list written in between is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw Error::from_errno(errno);
    std::string_view rest = kAllowTemplate;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the write's error is kept first.
        int err = errno;
        ::close(fd);
        throw Error::from_errno(err);
      }
      // write may take fewer bytes than it was offered; the loop goes on with the rest.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // Loads the file whether it is new or old, so running the command again reports an error in an
  // edited list.
  auto loaded = load_allow(folder);
  if (auto* e = std::get_if<Error>(&loaded)) throw *e;
}

// One running agent per folder: two (a service and a console) would take each other's link at the
// central in turn, forever. The lock holds this process's id, by which a second one names the first.
util::LockFile lock_run(const fs::path& folder) {
  const fs::path path = folder / "run.lock";
  if (auto lock = util::lock_file(path, false)) return std::move(*lock);
  // The id serves the message only: an empty file, or one with anything but digits such as "12a",
  // is shown as "?".
  std::string holder = util::read_whole_file(path).value_or("");
  if (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos) holder = "?";
  throw Error(fmt::format("이 폴더에서 에이전트가 이미 실행 중이에요(프로세스 {}): {}", holder, shown_path(folder)));
}

}  // namespace

asio::awaitable<void> run_agent_command(std::optional<fs::path> home_option, cli::AgentCommand command) {
  AgentHome home{choose_folder(home_option), kAuditLimit};
  using C = cli::AgentCommand;
  const auto& v = command.value;
  // Off is not listed because switch_off creates the folders it needs.
  if (std::holds_alternative<C::Pair>(v) || std::holds_alternative<C::Run>(v) ||
      std::holds_alternative<C::Service>(v) || std::holds_alternative<C::InitAllow>(v))
    create_folder(home.path);

  if (auto* pair = std::get_if<C::Pair>(&v)) {
    co_await run_pair(home, pair->code, pair->name);
  } else if (std::holds_alternative<C::Run>(v)) {
    auto paired = read_pairing(home.path);
    if (!paired) throw Error("연결된 중앙 컴퓨터가 없어요. 먼저 `agent pair <코드>`를 하세요.");
    auto running = lock_run(home.path);
    print_line(fmt::format("파견 에이전트 켜짐 — 중앙 {} (이 창을 닫으면 꺼져요; 지시를 막으려면 `agent off`)",
                           paired->central_fingerprint));
    // Nothing fires the stop signal: the loop ends with the process, a revocation or an unknown PC.
    auto [keep, stop] = rt::channel<int>(co_await asio::this_coro::executor);
    // The sender `keep` has to stay in scope during this wait: a closed stop channel ends recv
    // just as a signal does, and the loop would stop at once.
    co_await run_loop(home, std::move(stop));
  } else if (std::holds_alternative<C::Status>(v)) {
    status(home);
  } else if (std::holds_alternative<C::Off>(v)) {
    switch_off(home.path);
    append_audit(home, "off");
    print_line("이 PC에서 지시를 받지 않아요. 다시 받으려면 `agent on`.");
  } else if (std::holds_alternative<C::On>(v)) {
    switch_on(home.path);
    append_audit(home, "on");
    print_line("지시를 다시 받아요.");
  } else if (std::holds_alternative<C::Forget>(v)) {
    // A person who may not write the folder must not be told, nor the audit log say, the pairing is gone.
    if (auto failed = forget_pairing(home.path)) throw *failed;
    append_audit(home, "forgot");
    print_line("연결과 키를 지웠어요.");
  } else if (std::holds_alternative<C::Tray>(v)) {
    run_tray(home);
  } else if (std::holds_alternative<C::Service>(v)) {
    throw Error("`agent service` is for the Windows service manager; on macOS launchd runs `agent run`");
  } else {
    // InitAllow arrives here by elimination, so a new subcommand without its own branch would
    // write the template.
    init_allow(home.path);
  }
}

}  // namespace zn::dispatch::agent
