/*
 * Takes a connected agent from its first frame to the close of its connection. greet_agent reads
 * that frame and hands over to pair, which parks a record in the shared state and waits for the
 * application's answer, or to serve_agent, which registers a link and loops over incoming frames.
 * On a link, frames up go through on_frame into the database, while frames down are queued on the
 * outbox and written by agent_writer in its own task. The maps and the database are used only with
 * s.mu held, and the mutex is released before each co_await.
 */
#include "dispatch/central/link.hpp"

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dispatch/central/db.hpp"
#include "dispatch/wire/frame.hpp"
#include "dispatch/wire/text.hpp"
#include "dispatch/wire/wait.hpp"
#include "json/writer.hpp"
#include "rt/notify.hpp"
#include "rt/task_set.hpp"

namespace zn::dispatch::central {

namespace {

using Lock = util::MutexLock;
using namespace std::chrono_literals;

// Measured on the compact JSON text: a result of exactly 65,536 bytes is stored, one of 65,537
// turns the order into a failed one.
constexpr size_t kMaxResultBytes = 65'536;

// Cleaning comes before the cut, so the 32 characters are counted on the cleaned text.
std::string clean_short(std::string_view text) { return wire::first_chars(wire::clean_label(text, "?"), 32); }

// The code's reason for refusal, or none when it is good (then it is marked used and its expiry given).
std::optional<std::string> take_code(CentralState& s, std::string_view secret, int64_t now, int64_t& expires_at)
    REQUIRES(s.mu) {
  // 32 lowercase hex digits are the 16 bytes that random_secret makes in ops.cpp; uppercase is
  // refused. The check must come first, because the decoded bytes are dereferenced below without a
  // test.
  bool hex = secret.size() == 32 &&
             std::all_of(secret.begin(), secret.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return "unknown_code";
  auto bytes = crypto::unhex(secret, true);
  // The map is keyed by the hex of the secret's BLAKE3 hash, exactly as pair_code writes it; both
  // sides must hash the 16 raw bytes, not their hex text.
  auto it = s.codes.find(crypto::hex(crypto::blake3(*bytes)));
  if (it == s.codes.end()) return "unknown_code";
  if (it->second.used) return "used_code";
  // The expiry moment itself is already too late: a code with expires_at 1000 is refused when now
  // is 1000.
  if (it->second.expires_at <= now) return "expired_code";
  // Marked before anything else happens: a code is presented once, whatever comes of it.
  it->second.used = true;
  expires_at = it->second.expires_at;
  return std::nullopt;
}

// Holds the receiver by reference, so it must stay alive in the calling coroutine until the wait
// is over.
asio::awaitable<std::optional<bool>> next_answer(rt::Receiver<bool>& rx) { co_return co_await rx.recv(); }
asio::awaitable<void> until_closed(quic::Connection conn) { co_await conn.closed(); }

// The application's answer: allow, deny, or none when the code expires or the agent leaves first.
asio::awaitable<std::optional<bool>> wait_answer(rt::Receiver<bool>& rx, quic::Connection conn, int64_t wait_ms) {
  auto ex = co_await asio::this_coro::executor;
  // The remaining time can be negative if the code ran out since it was taken; it is clamped to 0,
  // so the timer fires at once.
  asio::steady_timer timer(ex, std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0)));
  // The first of the three to finish cancels the other two. order[0] is the index of that first
  // one: 0 for the answer, 1 for the timer, 2 for the closed connection.
  auto [order, answer_error, answer, timer_error, closed_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, next_answer(rx), asio::experimental::deferred), timer.async_wait(asio::experimental::deferred),
          asio::co_spawn(ex, until_closed(conn), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  (void)closed_error;
  if (order[0] != 0 || answer_error) co_return std::nullopt;
  co_return answer;
}

// Works in two locked sections with the wait between them, so whatever the first one read may have
// changed by the second. The arguments are taken by value because they must outlive the
// suspensions.
asio::awaitable<void> pair(std::shared_ptr<CentralState> state, quic::Connection conn, quic::SendStream send,
                           AgentKey key, wire::Up::Pair p) {
  auto& s = *state;
  int64_t now = s.now();
  std::optional<std::string> reason;
  std::optional<PendingPairing> replaced;  // dropped only once the mutex is released
  rt::Receiver<bool> answers;
  int64_t expires_at = 0;
  {
    Lock lock(s.mu);
    // The key is looked up before the code, so an agent that is already paired or revoked does not
    // use up a code.
    switch (agent_state(s.db, key)) {
      case AgentState::Active: reason = "already_paired"; break;
      case AgentState::Revoked: reason = "revoked_key"; break;
      case AgentState::None: reason = take_code(s, p.secret, now, expires_at); break;
    }
    if (reason) {
      audit_throttled(s.throttle, s.db, key, std::nullopt, "pair.refused", Json{{"reason", *reason}}, now);
    } else {
      // The sender goes into the pending record and the receiver stays here. The answer operation
      // in ops.cpp takes the record out of the map and sends the decision through it.
      auto [tx, rx] = rt::channel<bool>(conn.executor());
      answers = std::move(rx);
      PendingPairing rec{std::move(tx), wire::clean_label(p.name, "에이전트"), clean_short(p.os),
                         clean_short(p.version), now, expires_at};
      insert_audit(s.db, key, std::nullopt, "pair.asked", Json{{"name", rec.name}, {"os", rec.os}});
      if (auto it = s.pending.find(key); it != s.pending.end()) {
        replaced = std::move(it->second);
        it->second = std::move(rec);
      } else {
        s.pending.emplace(key, std::move(rec));
      }
    }
  }
  replaced.reset();
  if (reason) {
    co_await refuse_and_close(conn, send, *reason, wire::kCloseRefused);
    co_return;
  }

  // Waits only for what is left of the code's life: a code made for 600,000 ms and presented after
  // 200,000 ms leaves at most 400,000 ms to answer.
  auto answer = co_await wait_answer(answers, conn, expires_at - s.now());

  std::optional<PendingPairing> removed;
  bool paired = false;
  {
    Lock lock(s.mu);
    if (auto it = s.pending.find(key); it != s.pending.end()) {
      removed = std::move(it->second);
      s.pending.erase(it);
    }
    if (answer == true) {
      // Read again because the mutex was free during the wait; the row is inserted only if the key
      // still has none.
      if (agent_state(s.db, key) == AgentState::None) {
        // An answered record has normally been taken out of the map by the answer operation, so
        // the same cleaning is applied to the frame's own fields again.
        std::string name = removed ? removed->name : wire::clean_label(p.name, "에이전트");
        std::string os = removed ? removed->os : clean_short(p.os);
        std::string version = removed ? removed->version : clean_short(p.version);
        auto st = s.db.cached("INSERT INTO agents (id, name, os, version, state, paired_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5)");
        st.bind(1, key_hex(key)).bind(2, name).bind(3, os).bind(4, version).bind(5, s.now()).run();
        insert_audit(s.db, key, std::nullopt, "paired", Json::object());
        paired = true;
      }
    }
    // Written for an expired wait or an agent that left as well, not just for an explicit no.
    if (!paired) insert_audit(s.db, key, std::nullopt, "pair.denied", Json::object());
  }
  removed.reset();
  if (!paired) {
    co_await refuse_and_close(conn, send, answer == false ? "denied" : "no_answer", wire::kCloseRefused);
    co_return;
  }
  // The agent's row is stored before this frame is written. If the write throws, the agent stays
  // paired, and a new pairing attempt is refused as already_paired.
  co_await wire::write_down_frame(send, wire::Down{wire::Down::Paired{wire::fingerprint(s.own_key())}});
  co_await send.finish();
  // The agent closes once it has stored the pairing.
  co_await wire::within(5s, until_closed(conn));
}

// One frame of a link, under the central mutex.
void on_frame(CentralState& s, const AgentKey& key, uint64_t link, const wire::Up& up) {
  Lock lock(s.mu);
  bool current = false;
  try {
    auto it = s.links.find(key);
    // The link number tells this connection from a later one with the same key: once link 8 has
    // replaced link 7 in the map, frames still arriving on 7 are late.
    current = agent_state(s.db, key) == AgentState::Active && it != s.links.end() && it->second.link == link;
  } catch (const std::exception&) {
    // The agent's state cannot be read: the frame is dropped as a late one.
  }
  int64_t now = s.now();
  if (!current) {
    // Late beats are dropped without a trace, since they come repeatedly and carry no order's
    // outcome.
    if (!std::holds_alternative<wire::Up::Beat>(up.kind))
      audit_throttled(s.throttle, s.db, key, std::nullopt, "late.dropped", Json{{"link", link}}, now);
    return;
  }
  std::string hex = key_hex(key);
  try {
    if (auto* beat = std::get_if<wire::Up::Beat>(&up.kind)) {
      // The status is rebuilt field by field rather than stored as received, so its lists and
      // texts are bounded: at most the first 64 actions are kept, each cut by clean_short.
      wire::Status st;
      st.off = beat->status.off;
      for (const auto& a : beat->status.actions) {
        if (st.actions.size() >= 64) break;
        st.actions.push_back(clean_short(a));
      }
      st.choices.hosts = wire::keep_valid_names(beat->status.choices.hosts, 64);
      st.choices.services = wire::keep_valid_names(beat->status.choices.services, 64);
      st.choices.apps = wire::keep_valid_names(beat->status.choices.apps, 64);
      if (beat->status.allow_error) st.allow_error = wire::truncate_text(*beat->status.allow_error, 300);
      // make_order in ops.cpp checks new orders against this stored status, so a beat also decides
      // what the agent can be asked to do.
      auto q = s.db.cached("UPDATE agents SET last_seen = ?2, status = ?3 WHERE id = ?1");
      q.bind(1, hex).bind(2, now).bind(3, wire::status_text(st)).run();
    } else if (auto* ack = std::get_if<wire::Up::Ack>(&up.kind)) {
      // Only a 'sent' order of this very agent moves on. A repeated ack, or one that arrives after
      // the report or the expiry, matches no row.
      auto q = s.db.cached("UPDATE orders SET state = 'received', updated = ?3 WHERE id = ?1 AND agent = ?2 AND state = 'sent'");
      q.bind(1, ack->order).bind(2, hex).bind(3, now).run();
    }
  } catch (const std::exception&) {
    // A beat or ack that cannot be stored is dropped; the next one tries again.
  }
  if (auto* r = std::get_if<wire::Up::Report>(&up.kind)) {
    // Starts as failed; only an ok report with a result within the size limit becomes reported. An
    // ok report without a result is stored as failed with error no_result.
    std::string state = "failed";
    std::optional<std::string> result, error;
    if (!r->ok) {
      error = wire::first_chars(r->error.value_or(""), 1000);
    } else if (!r->result) {
      error = "no_result";
    } else {
      std::string text = json::compact(*r->result);
      if (text.size() > kMaxResultBytes) {
        error = "result_too_large";
      } else {
        state = "reported";
        result = std::move(text);
      }
    }
    bool stored = false;
    try {
      // The state condition lets only the first report count: a second one, or one for an expired
      // or cancelled order, changes 0 rows and is audited as dropped. 'sent' is accepted too, as
      // the ack may never have been stored.
      auto q = s.db.cached(R"(UPDATE orders SET state = ?3, result = ?4, error = ?5, updated = ?6
                         WHERE id = ?1 AND agent = ?2 AND state IN ('sent', 'received'))");
      q.bind(1, r->order).bind(2, hex).bind(3, state).bind(4, result).bind(5, error).bind(6, now).run();
      stored = s.db.changes() == 1;
    } catch (const std::exception&) {
      // Not stored: audited below as a dropped report.
    }
    // The audited ok is the agent's own word: a report whose result was too large is logged with
    // ok true although its order is stored as failed.
    if (stored)
      insert_audit(s.db, key, r->order, "report", Json{{"ok", r->ok}});
    else
      audit_throttled(s.throttle, s.db, key, r->order, "report.dropped", Json{{"ok", r->ok}}, now);
  }
}

}  // namespace

asio::awaitable<void> Proto::accept(quic::Connection conn) { co_await accept_agent(state_, std::move(conn)); }

asio::awaitable<void> accept_agent(std::weak_ptr<CentralState> weak, quic::Connection conn) {
  // The handler holds only a weak reference; from here on the shared one keeps the state alive
  // until this connection has been served.
  auto state = weak.lock();
  if (!state) {
    conn.close(0, "");
    co_return;
  }
  std::optional<Error> failed;
  try {
    co_await greet_agent(state, conn);
  } catch (...) {
    failed = Error::from_current_exception();
  }
  if (failed) state->log(fmt::format("dispatch: {}: {}", short_key(conn.remote_id().bytes), failed->short_form()));
  // Whatever ended the greeting, the connection goes with it.
  conn.close(0, "");
}

asio::awaitable<void> greet_agent(std::shared_ptr<CentralState> state, quic::Connection conn) {
  // The stream and the first frame each get the full limit, so a slow agent can take nearly twice
  // kGreetingLimit before it is known.
  auto bi = co_await wire::within(state->wait_out(kGreetingLimit), conn.accept_bi());
  if (!bi) throw Error("no stream within 10 s");
  auto first = co_await wire::within(state->wait_out(kGreetingLimit), wire::read_up_frame(bi->recv));
  if (!first) throw Error("no first frame within 10 s");
  AgentKey key = conn.remote_id().bytes;
  if (auto* p = std::get_if<wire::Up::Pair>(&first->kind)) {
    // Checked before pair is entered, so an agent with another version does not use up its code.
    if (p->v != 1) {
      co_await refuse_and_close(conn, bi->send, "version", wire::kCloseVersion);
      co_return;
    }
    co_await pair(state, conn, bi->send, key, *p);
  } else if (auto* h = std::get_if<wire::Up::Hello>(&first->kind)) {
    if (h->v != 1) {
      co_await refuse_and_close(conn, bi->send, "version", wire::kCloseVersion);
      co_return;
    }
    co_await serve_agent(state, conn, bi->send, bi->recv, key, h->os, h->version);
  } else {
    co_await refuse_and_close(conn, bi->send, "expected pair or hello", wire::kCloseRefused);
  }
}

asio::awaitable<void> serve_agent(std::shared_ptr<CentralState> state, quic::Connection conn, quic::SendStream send,
                                  quic::RecvStream recv, AgentKey key, std::string os, std::string version) {
  auto& s = *state;
  // Welcome is queued before the link enters the map, so it precedes the replayed orders and those
  // that make_order adds later. On a refusal the queue is dropped with Welcome unsent.
  auto [outbox, queue] = rt::channel<wire::Down>(conn.executor());
  // Nobody reads the queue yet, so these sends wake no one.
  outbox.send(wire::Down{wire::Down::Welcome{1}});
  std::optional<std::pair<std::string, uint32_t>> refusal;
  std::optional<AgentLink> older;
  uint64_t link = 0;
  {
    Lock lock(s.mu);
    // A database error ends the greeting with that error (logged; the agent tries again later): only a
    // missing row is "unknown", on which an agent gives up for good.
    AgentState st = agent_state(s.db, key);
    if (st == AgentState::None) {
      refusal = {"unknown", wire::kCloseRefused};
    } else if (st == AgentState::Revoked) {
      audit_throttled(s.throttle, s.db, key, std::nullopt, "hello.revoked", Json::object(), s.now());
      refusal = {"revoked", wire::kCloseRevoked};
    } else {
      // Numbers are handed out under the mutex, so no two links share one. An older link is moved
      // out here and closed after the unlock.
      link = s.next_link++;
      if (auto it = s.links.find(key); it != s.links.end()) {
        older = std::move(it->second);
        it->second = AgentLink{conn, outbox, link};
      } else {
        s.links.emplace(key, AgentLink{conn, outbox, link});
      }
      std::string hex = key_hex(key);
      try {
        auto q = s.db.cached("UPDATE agents SET last_seen = ?2, os = ?3, version = ?4 WHERE id = ?1");
        q.bind(1, hex).bind(2, s.now()).bind(3, clean_short(os)).bind(4, clean_short(version)).run();
      } catch (const std::exception&) {
        // The link stands: every beat writes last_seen again, the next hello os and version.
      }
      try {
        // Done under the same mutex that registered the link: an order made earlier is among these
        // rows, a later one finds the new outbox, so none falls between. Orders already 'received'
        // are sent again, so an agent can see the same id twice.
        for (auto& o : open_order_rows(s.db, hex)) {
          Json args = json_or_null(o.args);
          // json_or_null gives null both for unreadable text and for a stored JSON null; comparing
          // the text keeps a real null and turns the unreadable one into an empty object.
          if (args.is_null() && o.args != "null") args = Json::object();
          outbox.send(wire::Down{wire::Down::Order{std::move(o.id), std::move(o.action), std::move(args)}});
        }
      } catch (const std::exception&) {
        // Unsent now, the open orders go out on the agent's next link or expire.
      }
      insert_audit(s.db, key, std::nullopt, "connected", Json{{"link", link}});
    }
  }
  if (refusal) {
    outbox.reset();
    co_await refuse_and_close(conn, send, refusal->first, refusal->second);
    co_return;
  }
  if (older) {
    // Closing makes the older connection's read loop end; its cleanup then finds another link
    // number in the map and leaves the new entry alone.
    older->connection.close(wire::kCloseReplaced, "replaced");
    older.reset();
  }
  // From here on only this task writes to the stream, which keeps frames from mixing. It ends by
  // itself when the last sender of the outbox is gone.
  auto writer =
      rt::AbortHandle::spawn(conn.executor(), "agent writer", agent_writer(conn, send, std::move(queue), s.wait_out));
  outbox.reset();  // the link in the map keeps the queue open

  for (;;) {
    std::optional<wire::Up> up;
    try {
      // The limit starts anew for every frame, so any frame, not just a beat, keeps the link open.
      // An exception means the stream ended or broke; an empty result means the time ran out.
      up = co_await wire::within(s.wait_out(kIdleLimit), wire::read_up_frame(recv));
    } catch (const std::exception&) {
      break;
    }
    if (!up) {
      conn.close(wire::kCloseIdle, "idle");
      break;
    }
    on_frame(s, key, link, *up);
  }

  std::optional<AgentLink> mine;
  {
    Lock lock(s.mu);
    // A link that was replaced or revoked is no longer in the map under this number, so it erases
    // nothing and writes no disconnected row.
    if (auto it = s.links.find(key); it != s.links.end() && it->second.link == link) {
      mine = std::move(it->second);
      s.links.erase(it);
      insert_audit(s.db, key, std::nullopt, "disconnected", Json{{"link", link}});
    }
  }
  mine.reset();
  writer.abort();
}

asio::awaitable<void> agent_writer(quic::Connection conn, quic::SendStream send, rt::Receiver<wire::Down> queue,
                                   std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait_out) {
  for (;;) {
    auto frame = co_await queue.recv();
    if (!frame) co_return;
    try {
      co_await wire::write_down_frame(send, *frame);
    } catch (const std::exception&) {
      co_return;
    }
    // Nothing queued behind Revoked is written. The stream is finished and given kRevokeGrace, so
    // that the agent can read the frame before the connection closes.
    if (std::holds_alternative<wire::Down::Revoked>(frame->kind)) {
      try {
        co_await send.finish();
      } catch (const std::exception&) {
        // The close below ends the link all the same.
      }
      co_await wait_out(kRevokeGrace);
      conn.close(wire::kCloseRevoked, "revoked");
      co_return;
    }
  }
}

asio::awaitable<void> close_revoked(quic::Connection conn) {
  // Runs apart from agent_writer, so the connection is closed even when the writer is stuck on a
  // stream that no longer moves.
  co_await rt::sleep_for(500ms);
  conn.close(wire::kCloseRevoked, "revoked");
}

// The stream is a reference, so callers must await this to the end; the reason is a copy because
// it is used again after the suspensions.
asio::awaitable<void> refuse_and_close(quic::Connection conn, quic::SendStream& send, std::string reason, uint32_t code) {
  try {
    co_await wire::write_down_frame(send, wire::Down{wire::Down::Refused{reason}});
  } catch (const std::exception&) {
    // The agent may be gone already; the close below carries the reason too.
  }
  try {
    co_await send.finish();
  } catch (const std::exception&) {
    // As above: the close follows.
  }
  // Closing a QUIC connection discards data not yet delivered, so the frame gets a moment to
  // arrive first.
  co_await rt::sleep_for(100ms);
  conn.close(code, reason);
}

}  // namespace zn::dispatch::central
