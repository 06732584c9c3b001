// Messaging through the daemon's socket, as its clients use it. This program is its own daemon executable
// (run with `daemon`); everything else talks to that daemon over the socket in plain request lines.
//  - wake latency: a session's inbox read is waiting; from writing a `send` to it until that read's
//    answer arrives, p50/p99 over 1,000, beside the round trip of a `hello` on the same socket measured
//    in the same loop;
//  - sends per second from 1 and from 10 concurrent terminal senders, each on its own connection, with a
//    count of lost and duplicated messages read back from the database;
//  - `unread` and `inbox` with 10,000 unread messages.
// Usage: bench_mail [wake samples] [messages per send round]; ZN_BENCH_DIR: where the state folder goes

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.hpp"
#include "crypto/ulid.hpp"
#include "daemon/daemon.hpp"
#include "ipc/protocol.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;
using bench::Conn;
using bench::Json;
using bench::register_cli;

namespace {

// Runs a daemon as a child process in a throwaway state folder and times messaging requests over
// its Unix socket. main prepares the folder and environment, forks the daemon, waits until the
// socket accepts a connection, then runs the measurements in turn. Each messaging measurement
// opens its own connections and registers the names it uses before timing anything. The send and
// inbox rounds also open the daemon's database file directly, one to count stored rows, the other
// to seed them. The daemon is killed and the folder removed at the end, also when a measurement
// throws.
double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

using Stats = bench::Figures;
Stats percentiles(std::vector<double> v) { return bench::figures(std::move(v)); }
double median(std::vector<double> v) { return percentiles(std::move(v)).p50; }

// Each send goes out as cli:terminal, the name wake_latency and sends_per_second register before
// their first send. The sender threads rely on that registration, as they register nothing on
// their own connections.
ipc::req::Send send_request(const std::string& to, std::string body) {
  ipc::req::Send r;
  r.from = "cli:terminal";
  r.to = to;
  r.body = std::move(body);
  return r;
}

pid_t start_daemon(const fs::path& self) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 do not
    // carry the flag and stay open in the daemon.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 1);
    if (!::getenv("ZN_BENCH_LOG")) ::dup2(null, 2);
    ::execl(self.c_str(), self.c_str(), "daemon", nullptr);
    ::_exit(127);
  }
  return pid;
}

// The floor a durable send cannot go below: one 4 KiB append and fdatasync in the state folder.
void disk_sync(const fs::path& dir) {
  const fs::path p = dir / "sync-probe";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string page(4096, 'x');
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    // Appending grows the file each time, so fdatasync has to make the new size durable along with
    // the data. A short write or a failed sync ends the loop, and the samples taken so far are
    // still reported.
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) break;
    us.push_back(us_since(t0));
  }
  ::close(fd);
  fs::remove(p);
  if (us.empty()) return;
  const Stats st = percentiles(us);
  std::printf("one 4 KiB write + fdatasync in the state folder: p50 %.1f us, p99 %.1f us\n", st.p50, st.p99);
}

void wake_latency(const fs::path& sock, const fs::path& cwd, int samples, bool peek) {
  Conn listener(sock), sender(sock);
  // Each mode has its own recipient, so a message left from the first run cannot answer a read in
  // the second.
  const std::string name = peek ? "night" : "night-read";
  register_cli(listener, name, cwd);
  register_cli(sender, "terminal", cwd);
  std::vector<double> bare, wake, answered;
  int not_waiting = 0;
  ipc::req::Hello hello{"0123456789abcdef"};
  // Untimed round trips warm up the connection before the first sample.
  for (int i = 0; i < 100; ++i) sender.call(hello);
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    sender.call(hello);
    bare.push_back(us_since(t0));

    // write returns without waiting for an answer. The answer is collected by listener.reply()
    // below, once the send on the other connection has woken this read.
    ipc::req::Inbox in{"cli:" + name, 60, peek};
    listener.write(in);
    // The read registers as waiting within a round trip or two; the send's answer says whether it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t0 = Clock::now();
    sender.write(send_request(name, "wake " + std::to_string(i)));
    const Json got = listener.reply();
    wake.push_back(us_since(t0));
    const Json sent = sender.reply();
    // Both figures count from the same t0 and the listener's answer is read first, so this one is
    // never below the wake time of the same sample, even if the send was answered earlier.
    answered.push_back(us_since(t0));
    // Such a sample stays in the percentiles; the count printed at the end is the only sign of it.
    if (sent["recipients"][0]["state"] != "delivered") ++not_waiting;
    // A peek does not mark what it returns as read, so the ids are reported back explicitly. This
    // happens after both timings and adds to neither.
    if (peek) {
      ipc::req::Delivered done{"cli:" + name, {}};
      for (const auto& m : got["messages"]) done.ids.push_back(m["id"].get<std::string>());
      listener.call(done);
    }
  }
  const Stats b = percentiles(bare), w = percentiles(wake), a = percentiles(answered);
  std::printf("wake latency, %s, %d samples (us):\n", peek ? "peek read + delivered (as listen)" : "read marks read",
              samples);
  std::printf("  hello round trip          p50 %8.1f  p99 %8.1f\n", b.p50, b.p99);
  std::printf("  send -> waiting inbox     p50 %8.1f  p99 %8.1f   p50 ratio to hello %.2f\n", w.p50, w.p99,
              w.p50 / b.p50);
  std::printf("  send -> send answered     p50 %8.1f  p99 %8.1f\n", a.p50, a.p99);
  if (not_waiting) std::printf("  (%d sends found no waiting read)\n", not_waiting);
}

void sends_per_second(const fs::path& sock, const fs::path& cwd, const fs::path& db_path, int senders, int total) {
  const std::string sink = "sink" + std::to_string(senders);
  {
    // This connection only registers the recipient and the sender; it closes with the block,
    // before the clock starts.
    Conn c(sock);
    register_cli(c, sink, cwd);
    register_cli(c, "terminal", cwd);
  }
  // Rounded down: 2005 messages over 10 senders give 200 each, so the rate below is taken from
  // senders * each = 2000 and not from total.
  const int each = total / senders;
  std::atomic<int> queued{0}, refused{0}, other{0}, failed{0};
  std::vector<std::thread> threads;
  // Started before the threads exist, so thread start and connecting count towards the rate.
  const auto t0 = Clock::now();
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&, t] {
      Conn c(sock);
      for (int i = 0; i < each; ++i) {
        try {
          // Thread and index make each body unique within a round, such as "m 3 17". The distinct
          // count below depends on that to tell a repeated message from a new one.
          const Json r = c.call(send_request(sink, "m " + std::to_string(t) + " " + std::to_string(i)));
          const std::string state = r["recipients"][0]["state"];
          (state == "queued" ? queued : state == "refused" ? refused : other)++;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  auto db = store::open_database(db_path, db_path.parent_path() / "inbox");
  auto st = db.connection.prepare("SELECT count(*), count(DISTINCT body) FROM messages WHERE recipient = ?1");
  // The recipient is stored under the person's name, the "ann" that main writes to config.toml;
  // the two must change together.
  st.bind(1, "ann/" + sink);
  st.step();
  const auto rows = st.integer(0), distinct = st.integer(1);
  // Any answered state but refused counts as accepted. With 2000 accepted, 2001 rows and 1999
  // distinct bodies, 1 message is lost and 2 are duplicated.
  const int accepted = queued + other;
  std::printf("%2d terminal sender(s): %8.0f sends/s over %d; stored %lld, lost %lld, duplicated %lld; refused %d, "
              "failed %d\n",
              senders, senders * each / secs, senders * each, static_cast<long long>(rows),
              static_cast<long long>(accepted - distinct), static_cast<long long>(rows - distinct), refused.load(),
              failed.load());
}

void big_inbox(const fs::path& sock, const fs::path& cwd, const fs::path& db_path) {
  {
    auto db = store::open_database(db_path, db_path.parent_path() / "inbox");
    // One savepoint around all 10,000 inserts spares a commit for each row.
    store::Savepoint sp(db.connection, "seed");
    for (int i = 0; i < 10'000; ++i) {
      store::Message m;
      m.id = crypto::new_ulid();
      m.from = "bob/web";
      m.to = "ann/big";
      m.body = "queued message number " + std::to_string(i);
      m.wake = true;
      m.sent_at = util::now_ms();
      store::insert_message(db, m, false, std::nullopt);
    }
    sp.commit();
  }
  Conn c(sock);
  register_cli(c, "big", cwd);
  std::vector<double> unread, inbox;
  std::size_t count = 0, listed = 0, text = 0;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    const Json u = c.call(ipc::req::Unread{"cli:big"});
    unread.push_back(us_since(t0) / 1000);
    count = u["count"].get<std::size_t>();
    t0 = Clock::now();
    // The last argument asks for a peek, which leaves the messages unread, so all seven rounds
    // meet the same 10,000.
    const Json r = c.call(ipc::req::Inbox{"cli:big", 0, true});
    inbox.push_back(us_since(t0) / 1000);
    listed = r["messages"].size();
    text = r["text"].get<std::string>().size();
  }
  std::printf("10,000 unread: unread median %.1f ms (count %zu); inbox peek median %.1f ms (%zu messages, %zu bytes "
              "of text)\n",
              median(unread), count, median(inbox), listed, text);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose other end has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "daemon") {
    rt::Runtime rt;
    try {
      rt.block_on(daemon::run(false));
    } catch (...) {
      std::fprintf(stderr, "Error: %s\n", Error::from_current_exception().short_form().c_str());
      ::_exit(1);
    }
    return 0;
  }
  const int samples = argc >= 2 ? std::atoi(argv[1]) : 1000;
  const int per_round = argc >= 3 ? std::atoi(argv[2]) : 2000;
  // The resolved path lets start_daemon exec this same program whatever argv[0], the working
  // directory or PATH say.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // ZN_BENCH_DIR puts the state folder elsewhere (a memory file system shows the cost without disk syncs).
  const char* base = std::getenv("ZN_BENCH_DIR");
  std::string tmpl = (fs::path(base ? base : "/tmp") / "zn-bench-mail-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path state = root / "state";
  fs::create_directories(root / "home");
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon starts.
  std::ofstream(state / "config.toml") << "person = \"ann\"\n";
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  // All of the environment is set before the fork, because the daemon gets it by inheritance.
  for (const char* v : {"ZEPHANOR_NETWORK_NO_TRAY", "ZEPHANOR_NETWORK_NO_UPDATE", "ZEPHANOR_NETWORK_NO_SERVICE",
                        "ZEPHANOR_NETWORK_NO_MDNS"})
    ::setenv(v, "1", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);

  const pid_t pid = start_daemon(self);
  const fs::path sock = state / "network.sock";
  // Tries for about 10 seconds (2000 times 5 ms) and stops at the first connection accepted.
  for (int i = 0; i < 2000; ++i) {
    const int fd = bench::connect_unix(sock);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  try {
    disk_sync(state);
    wake_latency(sock, root, samples, true);
    wake_latency(sock, root, samples, false);
    const fs::path db = state / "network.db";
    sends_per_second(sock, root, db, 1, per_round);
    sends_per_second(sock, root, db, 10, per_round);
    big_inbox(sock, root, db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mail: %s\n", e.what());
    status = 1;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Comes after waitpid, when the daemon can no longer write into the folder.
  fs::remove_all(root);
  return status;
}
