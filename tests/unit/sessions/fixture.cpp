/*
 * Builds the daemon state that the session tests share and gives them short ways to change and
 * read it. SetUp points the environment at the temporary folder, opens a real database there and
 * wraps it in a store and a state. The helpers then go through that state, taking its lock for
 * each direct access, so a test must not call them while it holds the lock itself.
 */
#include "fixture.hpp"

#include <stdlib.h>

#include "crypto/ed25519.hpp"
#include "daemon/new_state.hpp"
#include "crypto/ulid.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/sessions.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace zn::test {

void Registry::SetUp() {
  ::setenv("HOME", dir.path.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", (dir.path / "state").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (dir.path / "codex").c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);  // no agent program is found
  // The database is opened beneath these folders further down, so they have to exist first.
  std::filesystem::create_directories(dir.path / "state" / "inbox");
  if (!runtime) runtime = std::make_unique<rt::Runtime>(2, 2);
  config::Config cfg;
  cfg.folders = off_folders();
  store::Guarded guarded{store::open_database(dir.path / "state" / "network.db", dir.path / "state" / "inbox"),
                         std::nullopt,
                         {}};
  s = daemon::new_state(std::make_shared<store::Store>("ann", "box", cfg, crypto::SigningKey::generate(),
                                                       std::move(guarded), util::now_ms()));
}

ipc::SessionReg Registry::reg(std::string key, std::string agent, std::string cwd, ipc::DeliveryTier tier,
                              std::optional<std::string> name, std::optional<std::uint32_t> pid) {
  ipc::SessionReg r;
  r.key = std::move(key);
  r.agent = std::move(agent);
  r.cwd = std::move(cwd);
  r.tier = tier;
  r.name = std::move(name);
  r.pid = pid;
  return r;
}

// Empty git information keeps the result independent of any repository on the machine running the
// tests. A refused registration throws to the caller.
sessions::Registration Registry::add(std::optional<std::uint64_t> connection, const ipc::SessionReg& r) {
  return sessions::register_session(*s, connection, r, util::GitInfo{});
}

// The lock is let go on return, so the pointer is good only while the entry stays in the map; look
// it up again after an event that may end or re-key the session.
daemon::LiveSession* Registry::live(const std::string& key) {
  daemon::StateLock lock(*s);
  auto it = s->live_sessions.find(key);
  return it == s->live_sessions.end() ? nullptr : &it->second;
}

std::optional<store::SessionRow> Registry::row(const std::string& name) {
  daemon::StateLock lock(*s);
  return store::session_by_name(s->store->guarded.db, name);
}

// The body repeats the recipient, so a test can find this message in a hook's answer text.
std::string Registry::mail(const std::string& to, bool wake, const std::string& from) {
  store::Message m;
  m.id = crypto::new_ulid();
  m.from = from;
  m.to = to;
  m.body = "hello " + to;
  m.wake = wake;
  m.sent_at = util::now_ms();
  daemon::StateLock lock(*s);
  store::insert_message(s->store->guarded.db, m, false, std::nullopt);
  return m.id;
}

void Registry::put_row(store::SessionRow r) {
  daemon::StateLock lock(*s);
  store::upsert_session(s->store->guarded.db, r, "ann");
}

}  // namespace zn::test
