/*
 * Keeps the agent's state as small files in one folder, which is the only thing the running agent,
 * the icon and typed commands share. Readers turn a missing or damaged JSON record into none,
 * while the key loader throws, because nothing can be signed without a key. Replacing a record
 * goes through a temporary file and a rename, so a reader sees the old or the new text whole. The
 * off switch is the mere presence of a marker file, and the audit log is appended under a lock on
 * the folder. The display functions at the end turn the stored status and the switch into what a
 * person sees.
 */
#include "dispatch/agent/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config.hpp"
#include "dispatch/wire/text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace zn::dispatch::agent {

namespace {

using Json = nlohmann::ordered_json;

// Our own small files; anything larger than this is damaged.
constexpr size_t kSmallFile = 65'536;

// lstat looks at the entry itself, so a dangling link counts as present. A lookup that fails for
// another reason, such as a folder that may not be searched, gives false.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Repeats a call while a signal interrupts it.
template <typename F>
int retry(F f) {
  int rc;
  do rc = f();
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Continues after partial writes and throws on the first real error. The descriptor stays open
// then; closing it is up to the caller.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Holds an exclusive flock on the agent folder itself while the audit log is rotated and written:
// two processes rotating at once would otherwise move each other's fresh file over the history.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Blocks the calling thread until the other holder is done, and starts over when a signal
    // interrupts the wait.
    if (fd_ >= 0 && retry([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
      ::close(fd_);
      fd_ = -1;  // no lock: the line is still written
    }
  }
  ~FolderLock() {
    // Closing the only descriptor of this open also releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

fs::path choose_folder(const std::optional<fs::path>& home_option, const fs::path& system_folder) {
  if (auto v = util::getenv_raw("ZEPHANOR_AGENT_HOME"); v && !v->empty()) return fs::path(*v);
  if (home_option) return *home_option;
  struct stat st {};
  if (::stat((system_folder / "state" / "installed").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return system_folder;
  return util::home_dir() / ".zephanor" / "agent";
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error here, so callers need not check first.
  fs::create_directories(folder, ec);
  if (ec) throw Error::from_errno(ec.value());
}

std::variant<std::string, int> read_file(const fs::path& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  std::string out;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so the text never grows past the limit: with a limit of 64, a file
    // of 64 bytes is returned and one of 65 gives EFBIG.
    if (out.size() + static_cast<size_t>(n) > limit) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return err;
  return out;
}

std::optional<std::string> read_small_file(const fs::path& path, size_t limit) {
  auto r = read_file(path, limit);
  if (auto* text = std::get_if<std::string>(&r)) return std::move(*text);
  return std::nullopt;
}

std::optional<Paired> read_pairing(const fs::path& folder) {
  auto text = read_small_file(folder / "central.json", kSmallFile);
  if (!text) return std::nullopt;
  try {
    auto doc = json::Document::parse(*text);
    auto o = doc.root().object("struct Paired");
    Paired p;
    p.central = o.req<std::string>("central");
    p.central_fingerprint = o.req<std::string>("central_fingerprint");
    p.name = o.req<std::string>("name");
    p.paired_at = o.req<int64_t>("paired_at");
    p.relay = o.opt<std::string>("relay");
    o.finish();
    return p;
  } catch (const Error&) {
    // A damaged record looks like no pairing to the callers, which then ask for a new one.
    return std::nullopt;
  }
}

std::string write_pairing(const Paired& p) {
  Json j;
  j["central"] = p.central;
  j["central_fingerprint"] = p.central_fingerprint;
  j["name"] = p.name;
  j["paired_at"] = p.paired_at;
  j["relay"] = p.relay ? Json(*p.relay) : Json(nullptr);
  return json::pretty(j);
}

void save_pairing(const fs::path& folder, const Paired& p) {
  // Whole or not at all: a half-written file would block `agent pair` while the central has the PC.
  // Readable by every account (0666 less the umask): `agent status` and the tray run as the person.
  util::write_file_atomically(folder / "central.json", write_pairing(p), 0666);
}

crypto::SigningKey load_key(const fs::path& folder) {
  fs::path path = folder / "agent.key";
  // The limit lies above the 32 bytes of a key so that a wrong size is noticed: a file of 40 bytes
  // is read and fails the size test, one of 100 gives EFBIG, and both end as the corrupt-key
  // error. Other failures keep their errno.
  auto read = read_file(path, 64);
  if (auto* err = std::get_if<int>(&read); err && *err != EFBIG)
    throw Error::from_errno(*err).context(fmt::format("no key at {}", path.string()));
  auto* bytes_p = std::get_if<std::string>(&read);
  if (!bytes_p || bytes_p->size() != 32) throw util::corrupt_key_error(path);
  std::string& bytes = *bytes_p;
  crypto::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  std::fill(bytes.begin(), bytes.end(), '\0');
  return crypto::SigningKey::from_seed(seed);
}

// Either marker is enough. switch_off creates only the one under `here`, so switch_on has to
// remove both.
bool is_off(const fs::path& folder) { return entry_exists(folder / "here" / "off") || entry_exists(folder / "off"); }

void switch_off(const fs::path& folder) {
  create_folder(folder / "here");
  fs::path p = folder / "here" / "off";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error::from_errno(errno);
  ::close(fd);
}

void switch_on(const fs::path& folder) {
  for (const fs::path& p : {folder / "here" / "off", folder / "off"}) {
    // An absent marker is fine, which makes switching on twice harmless. Another failure throws,
    // because the agent would still count as off.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      throw Error(fmt::format("{}: {}", p.string(), errno_text(errno)));
  }
}

int wipe_file(const fs::path& path) {
  // O_NOFOLLOW fails on a link, so its target is not emptied; the unlink below still removes the
  // link itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // The type is checked on the open descriptor, so the file checked is the file truncated.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      retry([&] { return ::ftruncate(fd, 0); });
      retry([&] { return ::fsync(fd); });
    }
    ::close(fd);
  }
  // Tried even when the open failed, since removing an entry depends on the folder's permissions
  // and not on the file's.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::optional<Error> forget_pairing(const fs::path& folder) {
  std::optional<Error> first;
  for (const char* name : {"central.json", "agent.key"}) {
    fs::path p = folder / name;
    int err = wipe_file(p);
    // Both files are tried whatever happens to the first. An error counts only while the entry can
    // still be seen, and the first such error is the one returned.
    if (err != 0 && !first && entry_exists(p)) first = Error(fmt::format("{}: {}", p.string(), errno_text(err)));
  }
  return first;
}

void append_audit(const AgentHome& home, std::string_view kind, Json fields) {
  try {
    if (!fields.is_object()) fields = Json::object();
    // Set after the caller's fields, so a field of the same name is overwritten.
    fields["ts"] = util::now_ms();
    fields["kind"] = kind;
    std::string line = json::compact(fields) + "\n";

    // Taken before the size is read, so that the check, the renames and the append are one step to
    // other processes that hold the lock.
    FolderLock lock(home.path);
    fs::path log = home.path / "audit.jsonl";
    struct stat st {};
    // The size is checked before the append: a log one byte short of the limit still takes a whole
    // line and rotates at the next call. The current log becomes audit.1 and audit.1 becomes
    // audit.2, whose old content goes.
    if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= home.audit_limit) {
      wipe_file(home.path / "audit.2.jsonl");
      ::rename((home.path / "audit.1.jsonl").c_str(), (home.path / "audit.2.jsonl").c_str());
      ::rename(log.c_str(), (home.path / "audit.1.jsonl").c_str());
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write: appends of other processes land before or after the line, never inside it.
    (void)retry([&] { return static_cast<int>(::write(fd, line.data(), line.size())); });
    ::close(fd);
  } catch (...) {
    // Audit writes never fail their caller.
  }
}

std::optional<Error> write_shown(const fs::path& folder, bool connected, const std::optional<std::string>& busy) {
  fs::path state = folder / "state";
  std::error_code ec;
  fs::create_directories(state, ec);
  Json j;
  j["ts"] = util::now_ms();
  j["connected"] = connected;
  j["busy"] = busy ? Json(*busy) : Json(nullptr);
  // Read anew at each write, so the central shows as null once the pairing has been forgotten.
  auto paired = read_pairing(folder);
  j["central"] = paired ? Json(paired->central_fingerprint) : Json(nullptr);
  try {
    std::string text = json::compact(j);
    // In the same folder as the final file, because a rename replaces a file in one step only
    // within one file system.
    fs::path tmp = state / "status.json.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    try {
      write_whole(fd, text);
    } catch (const Error& e) {
      ::close(fd);
      return e;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (state / "status.json").c_str()) != 0) return Error::from_errno(errno);
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

std::optional<Shown> read_shown(const fs::path& folder) {
  auto text = read_small_file(folder / "state" / "status.json", kSmallFile);
  if (!text) return std::nullopt;
  try {
    auto doc = json::Document::parse(*text);
    auto o = doc.root().object("struct Shown");
    Shown s;
    s.ts = o.req<int64_t>("ts");
    s.connected = o.req<bool>("connected");
    s.busy = o.opt<std::string>("busy");
    s.central = o.opt<std::string>("central");
    o.finish();
    return s;
  } catch (const Error&) {
    return std::nullopt;
  }
}

DisplayState display_state(const std::optional<Shown>& shown, bool off, int64_t now) {
  using K = DisplayState::Kind;
  // A status that is no longer refreshed means the agent is gone, so age is tested before the
  // switch and the busy action. With ts 1,000, a now of 90,999 is still live and 91,000 is
  // Stopped.
  if (!shown || now - shown->ts > 89'999) return {K::Stopped, {}, false};
  if (off) return {K::Off, {}, false};
  if (shown->busy) return {K::Busy, *shown->busy, false};
  return {K::Waiting, {}, shown->connected};
}

std::string display_label(const DisplayState& state) {
  using K = DisplayState::Kind;
  switch (state.kind) {
    case K::Stopped: return "파견 에이전트가 꺼져 있어요";
    case K::Off: return "원격 점검 꺼 둠 — 지시를 받지 않아요";
    case K::Busy: return "원격 점검 중 — " + wire::cut_text(state.action, 40);
    case K::Waiting:
      return state.connected ? "원격 점검 대기 중 (중앙과 연결됨)" : "원격 점검 대기 중 (중앙과 연결 안 됨)";
  }
  return "";
}

// Names only the first relay, null without one, and gives the number of direct addresses rather
// than the addresses.
Json link_summary(const quic::Endpoint& endpoint) {
  auto addr = endpoint.addr();
  Json j;
  j["relay"] = addr.relays.empty() ? Json(nullptr) : Json(addr.relays.front().text());
  j["direct_addrs"] = addr.direct.size();
  return j;
}

}  // namespace zn::dispatch::agent
