/*
 * Hands stored mail to one local session, or leaves it queued, and words the note the sender sees.
 * Slow reads (transcript, program lookup, socket lookup) happen with the state mutex free and are
 * kept in a SessionFacts. The delivery then runs under the mutex and uses those facts only if the
 * session has not changed since. Mail handed to a connection or a task is marked in flight under
 * that same lock, while queued mail is not. Text held by Claude Code is detected afterwards,
 * because that check reads files again.
 */
#include "mail/deliver.hpp"

#include <fmt/format.h>

#include <fstream>

#include "agents/codex.hpp"
#include "agents/doing.hpp"
#include "daemon/state/log.hpp"
#include "mail/state/state.hpp"
#include "sessions/sessions.hpp"
#include "sessions/claude.hpp"
#include "ipc/protocol.hpp"
#include "json/reader.hpp"
#include "envelope/envelope.hpp"
#include "agents/agent.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace zn::mail {

namespace {

// Push, AgentProgram and ClaudeSocket hand the text over and put the ids in flight; WaitForIdle
// and Pull leave the mail queued and differ in the note and in whether a watcher may start.
enum class Route { Push, AgentProgram, ClaudeSocket, WaitForIdle, Pull };

// Everything but "sorvel" reads as Codex, which holds because only those two agents reach the
// AgentProgram route that asks for a label.
std::string_view agent_label(std::string_view agent) { return agent == "sorvel" ? "Sorvel" : "Codex"; }

// The last "permissionMode" text among the transcript's final 2 MiB of lines, newest first.
std::optional<std::string> permission_mode(const std::string& session_id) {
  auto path = agents::claude_transcript_path(session_id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // A 3,000,000-byte transcript is read from offset 902,848, so the first line of the tail is
  // usually cut; a smaller file is read whole.
  const std::streamoff start = size > 2'097'152 ? size - 2'097'152 : 0;
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // A read can come back short, so the tail is cut to the bytes received and no padding zeros
  // reach the parser.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t end = tail.size();
  while (end > 0) {
    // Walks backwards: for "a\nb\n" the lines tried are the empty one after the last newline, then
    // "b", then "a". The loop runs only while end > 0, which keeps end - 1 from wrapping around.
    const std::size_t nl = tail.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    const std::string_view line(tail.data() + begin, end - begin);
    try {
      auto doc = json::Document::parse(line);
      const auto root = doc.root();
      if (root.is_object())
        for (const auto& [k, v] : root.members())
          if (k == "permissionMode" && v.is_string()) return v.str();
    } catch (const std::exception&) {
      // not a JSON line (the cut first line among them)
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  return std::nullopt;
}

// The first top-level "crossSessionInbound" decides, and only the string "accept" counts; a
// missing file, a missing key or a value of another type all mean no.
bool cross_session_accepted() {
  std::ifstream in(util::claude_config_dir() / "settings.json", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    auto doc = json::Document::parse(text);
    const auto root = doc.root();
    if (!root.is_object()) return false;
    for (const auto& [k, v] : root.members())
      if (k == "crossSessionInbound") return v.is_string() && v.str() == "accept";
  } catch (const std::exception&) {
    // Settings that do not parse accept nothing across sessions, as settings without the key.
  }
  return false;
}

}  // namespace

std::int64_t mono_ms(Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view queued_note(std::string_view agent) {
  if (agent == "pi" || agent == "opencode") return "queued: delivered within seconds once the session is idle";
  if (agent == "cli") return "queued: it gets it the next time it listens";
  return "queued: it sees it at its next tool call or when its turn ends";
}

// rfind with position 0 is a prefix test: a key starting with "proc:" fails it even when the row
// is attached.
bool is_attached_not_proc(const std::optional<store::SessionRow>& row) {
  return row && row->attached && row->key.rfind("proc:", 0) != 0;
}

// Three cases for a known row: one with a mailbox gets no drop warning, one seen less than a day
// ago gets the time left, and an older one is told its mail may go any time. Last seen 20 hours
// ago, for example, leaves about 4 hours.
std::string describe_offline_queue(const std::optional<store::SessionRow>& row, std::int64_t now_ms) {
  constexpr std::string_view kNewTaker = "a new session that takes this name gets the mail";
  if (!row) return fmt::format("queued: the session is offline; {}", kNewTaker);
  const std::string_view tail = is_attached_not_proc(row) ? "it reaches that session when it's back" : kNewTaker;
  const std::string age = util::elapsed_text(row->last_seen, now_ms);
  if (row->mailbox) return fmt::format("queued: last seen {} ago; {}", age, tail);
  std::int64_t drop = 0;
  // Signed overflow would be undefined, so the sum is checked; the addend is positive, so it can
  // only overflow upwards and the largest value is the right cap.
  if (__builtin_add_overflow(row->last_seen, std::int64_t{86'400'000}, &drop)) drop = INT64_MAX;
  if (now_ms < drop)
    return fmt::format("queued: last seen {} ago; unread mail is dropped after about {} if it stays offline; {}", age,
                       util::elapsed_text(now_ms, drop), tail);
  return fmt::format("queued: last seen {} ago; unread mail may be dropped any time; {}", age, tail);
}

bool program_available(bool program_failed, std::string_view name) {
  return !program_failed && agents::find_agent_program(name).has_value();
}

// A session with no id, no transcript or no recorded mode counts as not holding the text. The
// settings file is read only once the mode is known to be bypassPermissions.
bool claude_holds_pushed_text(const std::optional<std::string>& agent_session_id) {
  daemon::expect_state_unlocked("reading a Claude Code transcript");
  if (!agent_session_id) return false;
  auto mode = permission_mode(*agent_session_id);
  if (!mode || *mode != "bypassPermissions") return false;
  return !cross_session_accepted();
}

// An id already in flight gets a fresh start time, which renews its lease.
void put_in_flight(daemon::Shared& s, const std::vector<std::string>& ids) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& id : ids) s.store->guarded.shown[id] = now;
}

void take_out_of_flight(daemon::Shared& s, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    s.store->guarded.shown.erase(id);
    s.pushed_ids.erase(id);
  }
}

// Compares every field that read_facts depends on. If program_failed turns true between the read
// and the delivery, for instance, a program found earlier no longer counts.
bool SessionFacts::applies_to(const std::string& k, const daemon::LiveSession& ls) const {
  return k == key && ls.agent == agent && ls.transcript == transcript && ls.agent_session_id == agent_session_id &&
         ls.pid == pid && ls.program_failed == program_failed;
}

// Copies the fields rather than pointing into the live session, which may change or go away once
// the lock is released.
std::optional<SessionFacts> facts_to_read(daemon::Shared& s, const std::string& key) {
  auto it = s.live_sessions.find(key);
  if (it == s.live_sessions.end()) return std::nullopt;
  const daemon::LiveSession& ls = it->second;
  SessionFacts f;
  f.key = key;
  f.agent = ls.agent;
  f.transcript = ls.transcript;
  f.agent_session_id = ls.agent_session_id;
  f.pid = ls.pid;
  f.program_failed = ls.program_failed;
  return f;
}

// Each lookup runs only for the agent that needs it, and the other results keep their defaults.
// Any answer from is_busy other than busy counts as not busy.
void read_facts(SessionFacts& f) {
  daemon::expect_state_unlocked("reading a session's files");
  if (f.agent == "codex") f.codex_program = program_available(f.program_failed, "codex");
  if (f.agent == "sorvel") f.sorvel_program = program_available(f.program_failed, "sorvel");
  if (f.transcript) f.transcript_busy = agents::is_busy(*f.transcript) == agents::Busy::busy;
  if (f.agent == "claude-code" && !f.program_failed)
    f.claude_socket = sessions::claude_socket_for(f.agent_session_id, f.pid);
}

std::optional<SessionFacts> gather_session_facts(daemon::Shared& s, const std::string& key) {
  std::optional<SessionFacts> facts;
  {
    daemon::StateLock lock(s);
    facts = facts_to_read(s, key);
  }
  if (facts) read_facts(*facts);
  return facts;
}

void install_wake_delivery(daemon::Shared& s) {
  // The hook lives inside `s`, so the reference cannot outlive it.
  s.registry.deliver_wake = [&s](const std::string& key, const std::vector<store::Message>& wake) {
    // Facts come first because gathering takes the state lock itself and reads files; the lock is
    // then taken anew for the delivery.
    const auto facts = gather_session_facts(s, key);
    daemon::StateLock lock(s);
    (void)deliver_to_session(s.shared_from_this(), key, wake, true, facts);
  };
}

// The checks run from the cheapest answer to the dearest: not live, FYI mail, a session already
// waiting, a pending program retry, and only then a route.
DeliveryOutcome deliver_to_session(const daemon::SharedPtr& sp, const std::string& key,
                                   const std::vector<store::Message>& messages, bool wake,
                                   const std::optional<SessionFacts>& gathered) {
  daemon::Shared& s = *sp;
  store::Database& db = s.store->guarded.db;
  auto it = s.live_sessions.find(key);
  if (it == s.live_sessions.end()) {
    std::optional<store::SessionRow> row;
    try {
      // A database error must not fail the delivery, so the sender then gets the plain offline
      // note.
      row = store::session_by_key(db, key);
    } catch (const std::exception&) {
      // counts as no row
    }
    return {"queued", describe_offline_queue(row, util::now_ms())};
  }
  sessions::mark_attached(s, db, key);
  const daemon::LiveSession& ls = it->second;
  if (!wake) return {"queued", std::string(kFyiNote)};
  // Someone is already waiting on this inbox, so nothing is sent and no id is put in flight here.
  if (auto w = s.inbox_waiters.find(key); w != s.inbox_waiters.end() && w->second > 0)
    return {"delivered", std::string(kWaitingNote)};

  MailState& mail = sp->mail;
  // With a retry due at 5000 ms, a delivery at 4999 stays queued and one at 5000 goes on to choose
  // a route.
  if (ls.agent == "sorvel" && ls.program_retry && mono_ms(mail.clock()) < ls.program_retry->first)
    return {"queued", "queued: Sorvel didn't take the last delivery; it is retried shortly"};

  // Stale facts are replaced by empty ones, which close the program and socket routes; Push needs
  // no facts and stays open.
  const SessionFacts facts = gathered && gathered->applies_to(key, ls) ? *gathered : SessionFacts{};
  const bool busy = ls.agent == "codex" && !ls.program_failed && ls.transcript && facts.codex_program &&
                    facts.transcript_busy;

  Route route = Route::Pull;
  std::string program;
  std::vector<std::string> args;
  std::optional<agents::MessagingEndpoint> endpoint;
  // A lambda so that each case can return as soon as it has set the route. The order of the cases
  // is their priority.
  [&] {
    const bool hooked = ls.last_hook.has_value();
    if (ls.tier != ipc::DeliveryTier::Push) {
      route = hooked ? Route::WaitForIdle : Route::Pull;
      return;
    }
    if (ls.connection && ls.agent == "claude-code" && ls.push_ready) {
      route = Route::Push;
      return;
    }
    if (ls.agent_session_id) {
      // Must come before the Codex program case: busy implies that the program was found, so
      // otherwise the text would be queued into a running turn.
      if (busy) {
        route = Route::WaitForIdle;
        return;
      }
      if (ls.agent == "codex" && facts.codex_program) {
        route = Route::AgentProgram;
        program = "codex";
        // The list ends at the flag whose value is the message text, which is handed to
        // spawn_agent_program separately.
        args = {"queue", "--thread", *ls.agent_session_id, "--message"};
        return;
      }
      if (ls.agent == "sorvel" && facts.sorvel_program) {
        route = Route::AgentProgram;
        program = "sorvel";
        args = {"session", "send", *ls.agent_session_id, "--message"};
        return;
      }
    }
    // Without a socket this goes to Pull even if a hook has run; only a session marked
    // program_failed falls through to the last line.
    if (ls.agent == "claude-code" && !ls.program_failed) {
      endpoint = facts.claude_socket;
      route = endpoint ? Route::ClaudeSocket : Route::Pull;
      return;
    }
    route = hooked ? Route::WaitForIdle : Route::Pull;
  }();

  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);

  switch (route) {
    case Route::Push: {
      // Push is chosen only with a connection set, but that connection may already be gone from
      // the table; the mail then stays queued with nothing in flight.
      auto conn = s.connections.find(*ls.connection);
      if (conn == s.connections.end()) return {"queued", std::string(kPullNote)};
      const std::string text = envelope::message_envelope(messages, ls.agent, false);
      // Posted: the state lock is held here, and the connection's writer may run on this very thread.
      // Lost if the connection is closing.
      conn->second.send_posted(ipc::write_event(ipc::Deliver{key, ids, text}));
      put_in_flight(s, ids);
      return {"pushed", std::string(kPushedNote)};
    }
    case Route::AgentProgram: {
      const std::string text = envelope::message_envelope(messages, ls.agent, false);
      // Marked before the task starts and under the lock already held, so the task's own
      // bookkeeping, which needs the mutex, finds the ids in flight.
      put_in_flight(s, ids);
      const std::string note =
          fmt::format("queued into the {} session: it runs after the current turn, or now if idle", agent_label(ls.agent));
      spawn_agent_program(sp, program, args, text, ids, key);
      return {"pushed", note};
    }
    case Route::ClaudeSocket: {
      const std::string text = envelope::message_envelope(messages, ls.agent, true);
      put_in_flight(s, ids);
      // Returned as hold_check, so the caller can ask claude_holds_pushed_text once the mutex is
      // free.
      const auto session_id = ls.agent_session_id;
      spawn_claude_push(sp, *endpoint, text, ids, key);
      return {"pushed", std::string(kPushedNote), session_id};
    }
    case Route::WaitForIdle: {
      const std::string note(queued_note(ls.agent));
      // Only a Codex session in a running turn gets a watcher; sessions that came here because a
      // hook has run just get the note.
      if (busy) spawn_idle_watcher(sp, key);
      return {"queued", note};
    }
    case Route::Pull:
      break;
  }
  return {"queued", std::string(kPullNote)};
}

}  // namespace zn::mail
