/*
 * Builds the isolated world the mail tests run in: environment variables pointing into a temporary
 * folder, a real database there, a runtime, and a daemon state whose mail clock reads the
 * fixture's `now`. SetUp must run before any helper that uses the state or the runtime. Sends and
 * inbox reads run as coroutines on the runtime, with a future handing the result back to the test
 * thread, while the session and table helpers touch the shared state directly under its lock.
 */
#include "fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "crypto/ed25519.hpp"
#include "daemon/new_state.hpp"
#include "mail/deliver.hpp"
#include "mail/mail.hpp"
#include "store/database.hpp"
#include "store/store.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {

// The environment comes first, so that nothing created below it can pick up the user's real home
// or agent folders.
void Mail::SetUp() {
  ::setenv("HOME", dir.path.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", (dir.path / "state").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (dir.path / "codex").c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);  // no agent program and no osascript
  ::unsetenv("ZEPHANOR_NETWORK_CODEX_BIN");
  ::unsetenv("ZEPHANOR_NETWORK_SORVEL_BIN");
  std::filesystem::create_directories(dir.path / "state" / "inbox");
  runtime = std::make_unique<rt::Runtime>(2, 2);
  store::Guarded guarded{store::open_database(dir.path / "state" / "network.db", dir.path / "state" / "inbox"),
                         std::nullopt,
                         {}};
  s = daemon::new_state(std::make_shared<store::Store>("ann", "box", config::Config{}, crypto::SigningKey::generate(),
                                                       std::move(guarded), util::now_ms()));
  // Reads `now` again on each call, so advance() moves time for a state that already exists.
  s->mail.clock = [this] { return now; };
}

void Mail::add(const std::string& key, const std::string& name, const std::string& agent,
               ipc::DeliveryTier tier, bool hooked) {
  daemon::LiveSession ls;
  ls.key = key;
  ls.name = name;
  ls.agent = agent;
  ls.cwd = dir.path.string();
  ls.tier = tier;
  ls.pid = static_cast<std::uint32_t>(::getpid());
  // Stamped from util::now_ms() and not from `now`, so advance() does not age the hook.
  if (hooked) ls.last_hook = util::now_ms();
  daemon::StateLock lock(*s);
  s->live_sessions[key] = ls;
}

ipc::SendResult Mail::run_send(ipc::req::Send request) {
  // get() blocks the test thread and rethrows what the coroutine threw, which is how a refused
  // send reaches the test as an exception.
  return asio::co_spawn(runtime->executor(), mail::handle_send(s, std::move(request)), asio::use_future).get();
}

std::vector<Mail::Row> Mail::rows_for(const std::string& to) {
  daemon::StateLock lock(*s);
  auto st = s->store->guarded.db.connection.prepare(
      "SELECT id, read_at IS NOT NULL, held FROM messages WHERE recipient = ?1 ORDER BY rowid");
  st.bind(1, to);
  std::vector<Row> out;
  while (st.step()) out.push_back({st.text(0), st.integer(1) != 0, st.integer(2) != 0});
  return out;
}

std::size_t Mail::message_count() {
  daemon::StateLock lock(*s);
  auto st = s->store->guarded.db.connection.prepare("SELECT COUNT(*) FROM messages");
  // COUNT(*) gives one row even for an empty table, so a single unchecked step is enough.
  st.step();
  return static_cast<std::size_t>(st.integer(0));
}

std::future<ipc::Inbox> Mail::waiting_read(const std::string& key, std::uint64_t wait_secs) {
  ipc::req::Inbox in;
  in.key = key;
  in.wait_secs = wait_secs;
  auto fut = asio::co_spawn(runtime->executor(), mail::handle_inbox(s, in), asio::use_future);
  // The lock is taken afresh for each look, which leaves the read room to take it and register
  // itself.
  zn::test::eventually([&] {
    daemon::StateLock lock(*s);
    return s->inbox_waiters.count(key) > 0;
  });
  return fut;
}

void Mail::exec(const std::string& sql) {
  daemon::StateLock lock(*s);
  s->store->guarded.db.connection.exec(sql);
}

std::filesystem::path Mail::fake_program(const std::string& name, const std::string& script) {
  auto p = dir.write("bin/" + name, "#!/bin/sh\n" + script);
  ::chmod(p.c_str(), 0755);
  // The name "desk" gives ZEPHANOR_NETWORK_DESK_BIN, for example.
  std::string setting = "ZEPHANOR_NETWORK_" + name + "_BIN";
  for (auto& c : setting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ::setenv(setting.c_str(), p.c_str(), 1);
  return p;
}

}  // namespace zn::test
