/*
 * Carries out the application's requests about agents, pairings and orders. read_line turns a JSON
 * text into a Line or a BadRequest, handle_op runs the matching operation and appends its result
 * as JSON, and the reply functions wrap that result or an error. Operations take s.mu themselves,
 * while make_order expects it held and collects frames in an Outgoing that the caller flushes
 * after the unlock. A refused operation throws Error. Beside the requests, expire_orders
 * periodically marks overdue orders as expired, which is the state that resend and alerts look
 * for.
 */
#include "dispatch/central/ops.hpp"


#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/ulid.hpp"
#include "dispatch/central/db.hpp"
#include "dispatch/central/link.hpp"
#include "dispatch/wire/actions.hpp"
#include "dispatch/wire/text.hpp"
#include "json/writer.hpp"
#include "os/os.hpp"
#include "rt/spawn.hpp"
#include "store/database.hpp"
#include "team/records.hpp"
#include "text/unicode.hpp"

namespace zn::dispatch::central {

namespace {

// The position of a name is its case number in parse_op, with alerts as the default there;
// reordering or adding names means changing that switch too.
constexpr std::array<std::string_view, 8> kOpNames = {"list", "pair_code", "answer", "revoke",
                                                      "order", "settle", "resend", "alerts"};
// In milliseconds, ten minutes: an order created at 1,000,000 has its deadline at 1,600,000.
constexpr int64_t kOrderLifetime = 600'000;

using Lock = util::MutexLock;

// The target an action names in the agent's allow list, and which of the agent's lists holds it.
struct Target {
  // The pointer reaches into the status given to target_of, so that status must outlive the
  // Target. It is null when no status is known, which is not the same as an empty list.
  std::string name;
  const std::vector<std::string>* allowed = nullptr;
};

std::optional<Target> target_of(const wire::Action& a, const std::optional<wire::Status>& status) {
  auto list = [&](auto member) -> const std::vector<std::string>* {
    // Each action with a target names the member of Choices to look in; the pointer to member lets
    // one lambda serve all three lists.
    return status ? &(status->choices.*member) : nullptr;
  };
  if (auto* n = std::get_if<wire::NetworkCheck>(&a)) return Target{n->host, list(&wire::Choices::hosts)};
  if (auto* s = std::get_if<wire::ServicesStatus>(&a)) return Target{s->name, list(&wire::Choices::services)};
  if (auto* l = std::get_if<wire::AppLogs>(&a)) return Target{l->app, list(&wire::Choices::apps)};
  // Actions without a target are not held against any allow list.
  return std::nullopt;
}

bool contains(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The agent's last status, when its column holds text that reads as one.
std::optional<wire::Status> stored_status(store::Connection& db, std::string_view agent_hex) {
  auto st = db.cached("SELECT status FROM agents WHERE id = ?1");
  st.bind(1, agent_hex);
  // A missing agent, a NULL column and unreadable text all come out as no status, and make_order
  // treats them alike.
  if (!st.step() || st.is_null(0)) return std::nullopt;
  try {
    return wire::parse_status(st.text(0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::array<uint8_t, 16> random_secret() {
  std::array<uint8_t, 16> out{};
  // A failure throws instead of going on with the zeroed array, which would give a code that can
  // be guessed.
  if (!os::random_bytes(out.data(), out.size())) throw Error("no randomness: " + errno_text(errno));
  return out;
}

// Reads the rows to the end before returning, so that alerts does not update the orders table
// while still stepping through a select on it.
std::vector<std::string> id_rows(store::Statement& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

Json pending_json(const AgentKey& key, const PendingPairing& p) {
  Json o = Json::object();
  o["id"] = key_hex(key);
  o["fingerprint"] = wire::fingerprint(key);
  o["name"] = p.name;
  o["os"] = p.os;
  o["version"] = p.version;
  o["at"] = p.at;
  o["expires_at"] = p.expires_at;
  return o;
}

// Writes the comma before the key, so the first key of an object must say so: append_key(out,
// "os") adds ,"os": to what is there.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_opt_int(std::string& out, const store::Statement& st, int col) {
  out += st.is_null(col) ? std::string("null") : std::to_string(st.integer(col));
}

// Written straight from the rows: building the ~130 KB answer for 200 agents as a tree of JSON objects,
// and then writing that, took most of the op's time.
void list(CentralState& s, std::string& out) {
  // The buffer may already hold the start of a reply; remembering the length limits the UTF-8
  // check at the end to what this call added.
  size_t start = out.size();
  {
    Lock lock(s.mu);
    // One read transaction: one shared lock and one look at the file for both reads, not one each.
    store::Savepoint snapshot(s.db, "list");
    auto own = s.own_key();
    out += "{\"central\":{\"id\":\"" + key_hex(own) + "\",\"fingerprint\":\"" + wire::fingerprint(own) + "\"}";
    out += ",\"agents\":[";
    auto agents = s.db.cached(
        "SELECT id, name, os, version, state, paired_at, revoked_at, last_seen, status FROM agents ORDER BY paired_at "
        "DESC");
    for (bool first = true; agents.step(); first = false) {
      if (!first) out += ',';
      std::string id = agents.text(0);
      // Parsed ids are cached across calls. A fresh entry starts empty and stays so when parsing
      // fails, so a bad id is not parsed again on the next list.
      auto [known, fresh] = s.listed_ids.try_emplace(id);
      if (fresh) {
        try {
          known->second = parse_agent_id(id);
        } catch (const Error&) {
          // A row whose id is not a key (the file edited by hand) is listed without fingerprint.
        }
      }
      const std::optional<AgentKey>& key = known->second;
      out += '{';
      append_key(out, "name", true);
      json::append_string(out, agents.text(1));
      append_key(out, "os");
      json::append_string(out, agents.text(2));
      append_key(out, "version");
      json::append_string(out, agents.text(3));
      append_key(out, "state");
      json::append_string(out, agents.text(4));
      append_key(out, "paired_at");
      out += std::to_string(agents.integer(5));
      append_key(out, "revoked_at");
      append_opt_int(out, agents, 6);
      append_key(out, "last_seen");
      append_opt_int(out, agents, 7);
      append_key(out, "status");
      append_stored_json(out, agents.opt_text(8));
      append_key(out, "id");
      json::append_string(out, id);
      append_key(out, "fingerprint");
      out += key ? "\"" + wire::fingerprint(*key) + "\"" : std::string("null");
      append_key(out, "online");
      // Online means that a link is registered at this moment; a row without a readable key cannot
      // be looked up and counts as offline.
      out += key && s.links.count(*key) > 0 ? "true" : "false";
      out += '}';
    }
    out += "],\"pending\":[";
    int64_t now = s.now();
    bool first = true;
    for (const auto& [key, p] : s.pending) {
      // Only hidden, not removed: the waiting greeting erases its record itself once its timer has
      // run out.
      if (p.expires_at <= now) continue;
      if (!first) out += ',';
      first = false;
      out += json::compact(pending_json(key, p));
    }
    out += "],\"orders\":[";
    // The id breaks ties between orders created in the same millisecond, so the 100 rows come in a
    // stable order. The text is built once, on the first call.
    static const std::string recent =
        fmt::format("SELECT {} FROM orders ORDER BY created DESC, id DESC LIMIT 100", kOrderColumns);
    auto orders = s.db.cached(recent);
    for (first = true; orders.step(); first = false) {
      if (!first) out += ',';
      append_order(out, orders);
    }
    out += "]}";
    snapshot.commit();
  }
  // A stored text that is not UTF-8 (the file edited by hand) would make the reply unreadable.
  if (!zn::text::is_valid_utf8(std::string_view(out).substr(start)))
    throw Error("cannot write JSON", std::vector<std::string>{"a stored text is not UTF-8"});
}

Json pair_code(CentralState& s, std::optional<uint64_t> minutes) {
  uint64_t m = minutes.value_or(10);
  // No minutes gives 600,000 ms, 0 gives 60,000, 3 gives 180,000 and 45 is cut to 600,000. The cut
  // comes before the multiplication, so a huge number cannot overflow.
  int64_t lifetime = m == 0 ? 60'000 : static_cast<int64_t>(std::min<uint64_t>(m, 10)) * 60'000;
  auto secret = random_secret();
  // The relay the code names: the endpoint's first, when it is in the form every reader accepts. A
  // URL over 200 bytes would make a code no reader takes, so it counts as refused too.
  std::optional<std::string> relay;
  auto addr = s.endpoint.addr();
  if (!addr.relays.empty() && addr.relays.front().text().size() <= 200)
    relay = wire::parse_relay_url(addr.relays.front().text());

  Lock lock(s.mu);
  int64_t now = s.now();
  // Expired codes are swept only when a new one is made. An agent that presents a swept code is
  // told unknown_code rather than expired_code.
  std::erase_if(s.codes, [&](const auto& e) { return e.second.expires_at <= now; });
  int64_t expires_at = now + lifetime;
  // The state keeps only the hash; the secret itself leaves in the returned code and cannot be
  // shown again.
  s.codes[crypto::hex(crypto::blake3(secret))] = CodeEntry{expires_at, false};
  insert_audit(s.db, std::nullopt, std::nullopt, "code.made", Json{{"expires", expires_at}});
  auto own = s.own_key();
  // The relay goes last and without a length field: a reader takes whatever follows the key and
  // the 16 secret bytes as the relay, and nothing there means no relay.
  crypto::ByteVec payload(own.begin(), own.end());
  payload.insert(payload.end(), secret.begin(), secret.end());
  if (relay) payload.insert(payload.end(), relay->begin(), relay->end());
  Json out = Json::object();
  out["code"] = "pc1-" + zn::text::ascii_lower(crypto::base32(payload));
  out["expires_at"] = expires_at;
  out["central"] = wire::fingerprint(own);
  return out;
}

Json answer(CentralState& s, const op::Answer& a) {
  auto key = parse_agent_id(a.agent);
  PendingPairing record;
  {
    Lock lock(s.mu);
    auto it = s.pending.find(key);
    if (it == s.pending.end()) throw Error("no pairing waits for that agent");
    // Taking the record out under the mutex makes the answer final: a second answer for the same
    // agent finds nothing and throws. The send itself happens after the unlock.
    record = std::move(it->second);
    s.pending.erase(it);
  }
  // A greeting that has already ended has dropped its receiver: the answer goes nowhere.
  record.waiter.send(a.allow);
  return nullptr;
}

Json revoke(CentralState& s, const op::Revoke& r) {
  auto key = parse_agent_id(r.agent);
  std::optional<AgentLink> link;
  {
    Lock lock(s.mu);
    switch (agent_state(s.db, key)) {
      case AgentState::None: throw Error("no such agent");
      // Revoking twice succeeds quietly, with no second audit row and the first revoked_at kept.
      case AgentState::Revoked: return nullptr;
      case AgentState::Active: break;
    }
    int64_t now = s.now();
    std::string hex = key_hex(key);
    int64_t cancelled = 0;
    {
      // The agent's state and its open orders change together: if cancelling throws, the savepoint
      // is left uncommitted and the agent stays active.
      store::Savepoint tx(s.db, "revoke");
      auto st = s.db.cached("UPDATE agents SET state = 'revoked', revoked_at = ?2 WHERE id = ?1");
      st.bind(1, hex).bind(2, now).run();
      cancelled = cancel_agent_orders(s.db, hex, now);
      tx.commit();
    }
    insert_audit(s.db, key, std::nullopt, "revoked", Json{{"cancelled", cancelled}});
    // With the link out of the map, no new order can reach its outbox, and on_frame treats
    // whatever the connection still sends as late.
    if (auto it = s.links.find(key); it != s.links.end()) {
      link = std::move(it->second);
      s.links.erase(it);
    }
  }
  if (link) {
    // Revoked queues behind frames already waiting, and agent_writer closes the connection after
    // writing it. The detached close covers a writer that cannot get that far.
    link->outbox.send(wire::Down{wire::Down::Revoked{}});
    rt::spawn_detached(link->connection.executor(), "dispatch close_revoked", close_revoked(link->connection));
  }
  s.log("dispatch: revoked " + short_key(key));
  return nullptr;
}

Json order(CentralState& s, const op::Order& o) {
  auto key = parse_agent_id(o.agent);
  // Declared outside the locked block so that the frames outlive it; sending wakes the agent's
  // writer, which should not happen while the mutex is held.
  Outgoing out;
  Json row;
  {
    Lock lock(s.mu);
    auto id = make_order(s, key, o.action, o.args, std::nullopt, out);
    // Read back before the unlock and before the frame is sent, so the reply shows the order as it
    // was made, not as a quick ack left it.
    row = load_order(s.db, id);
  }
  out.flush();
  return row;
}

Json settle(CentralState& s, const op::Settle& r) {
  if (r.to != "confirmed" && r.to != "closed") throw Error("an order can only be confirmed or closed");
  Lock lock(s.mu);
  std::string state;
  {
    auto st = s.db.cached("SELECT state FROM orders WHERE id = ?1");
    st.bind(1, r.order);
    if (!st.step()) throw Error("no such order");
    state = st.text(0);
  }
  // Only a reported order can be confirmed, while closing also takes confirmed, failed, cancelled
  // and expired ones. Orders still sent or received cannot be settled, and closed is final:
  // closing a closed order throws.
  bool ok = r.to == "confirmed" ? state == "reported"
                                : (state == "reported" || state == "confirmed" || state == "failed" ||
                                   state == "cancelled" || state == "expired");
  if (!ok) throw Error(fmt::format("a {} order can't become {}", state, r.to));
  auto st = s.db.cached("UPDATE orders SET state = ?2, updated = ?3 WHERE id = ?1");
  st.bind(1, r.order).bind(2, r.to).bind(3, s.now()).run();
  return load_order(s.db, r.order);
}

Json resend(CentralState& s, const op::Resend& r) {
  Outgoing out;
  Json row;
  {
    // The checks and the insert share one lock, so two resends of the same order cannot both pass.
    Lock lock(s.mu);
    std::string agent, action, args, state;
    int64_t attempt = 0;
    {
      auto st = s.db.cached("SELECT agent, action, args, state, attempt FROM orders WHERE id = ?1");
      st.bind(1, r.order);
      if (!st.step()) throw Error("no such order");
      agent = st.text(0);
      action = st.text(1);
      args = st.text(2);
      state = st.text(3);
      attempt = st.integer(4);
    }
    if (state != "expired")
      throw Error(fmt::format("refused: only an order past its deadline is sent again (this one is {})", state));
    // A first order has attempt 1 and its resend attempt 2, so a chain stops at two: if A expires
    // and is resent as B, an expired B is refused here and a second resend of A by the query
    // below.
    if (attempt != 1) throw Error("refused: this order was itself a second try");
    {
      auto st = s.db.cached("SELECT id FROM orders WHERE retry_of = ?1");
      st.bind(1, r.order);
      if (st.step()) throw Error("refused: already sent again as " + st.text(0));
    }
    auto key = parse_agent_id(agent);
    // make_order runs all its checks again on the agent's present state, so a resend is refused if
    // the agent has been revoked or no longer allows the target.
    auto id = make_order(s, key, action, json_or_null(args), r.order, out);
    row = load_order(s.db, id);
  }
  out.flush();
  return row;
}

Json alerts(CentralState& s) {
  Lock lock(s.mu);
  // Marked and read in one transaction, kept only once the whole answer is built: an order is never
  // marked as told without being handed out.
  store::Savepoint tx(s.db, "alerts");
  // Oldest first and at most 20 a call: 45 expired orders come out as 20, 20 and 5 over three
  // calls.
  auto ids_st = s.db.cached("SELECT id FROM orders WHERE state = 'expired' AND alerted = 0 ORDER BY created LIMIT 20");
  auto ids = id_rows(ids_st);
  Json list = Json::array();
  for (const auto& id : ids) {
    auto mark = s.db.cached("UPDATE orders SET alerted = 1 WHERE id = ?1");
    mark.bind(1, id).run();
    Json row = load_order(s.db, id);
    std::string agent = row["agent"].is_string() ? row["agent"].get<std::string>() : std::string();
    auto st = s.db.cached("SELECT name, state FROM agents WHERE id = ?1");
    st.bind(1, agent);
    if (st.step()) {
      row["agent_name"] = st.text(0);
      row["agent_state"] = st.text(1);
    } else {
      // An order whose agent has no row is still handed out, with both fields null.
      row["agent_name"] = nullptr;
      row["agent_state"] = nullptr;
    }
    list.push_back(std::move(row));
  }
  tx.commit();
  return Json{{"alerts", std::move(list)}};
}

}  // namespace

void Outgoing::flush() {
  // Must run without the mutex. Clearing afterwards makes a second flush send nothing.
  for (auto& [outbox, frame] : frames) outbox.send(std::move(frame));  // a closed outbox is ignored
  frames.clear();
}

AgentKey parse_agent_id(std::string_view text) {
  try {
    return team::parse_key_text(text);
  } catch (const Error&) {
    // Replaces the parser's own message with one that quotes the text; list relies on the type
    // being Error to go on past a bad row.
    throw Error(fmt::format("not an agent id: {}", text));
  }
}

Op parse_op(json::Object& o) {
  Op op;
  switch (o.tag("op", std::span<const std::string_view>(kOpNames.data(), kOpNames.size()), true)) {
    case 0: op.kind = Op::List{}; break;
    case 1: op.kind = Op::PairCode{o.opt<uint64_t>("minutes")}; break;
    case 2: {
      Op::Answer a;
      a.agent = o.req<std::string>("agent");
      a.allow = o.req<bool>("allow");
      op.kind = std::move(a);
      break;
    }
    case 3: op.kind = Op::Revoke{o.req<std::string>("agent")}; break;
    case 4: {
      Op::Order r;
      r.agent = o.req<std::string>("agent");
      r.action = o.req<std::string>("action");
      auto args = o.raw("args");
      // Missing args become an empty object. Whether they suit the action is decided later, in
      // make_order.
      r.args = args ? args->to_json() : Json::object();
      op.kind = std::move(r);
      break;
    }
    case 5: {
      Op::Settle r;
      r.order = o.req<std::string>("order");
      r.to = o.req<std::string>("to");
      op.kind = std::move(r);
      break;
    }
    case 6: op.kind = Op::Resend{o.req<std::string>("order")}; break;
    default: op.kind = Op::Alerts{};
  }
  return op;
}

std::variant<Line, BadRequest> read_line(std::string_view text) {
  try {
    auto doc = json::Document::parse(text);
    auto o = doc.root().object("struct Line");
    Line line;
    line.id = o.req<uint64_t>("id");
    line.op = parse_op(o);
    o.finish();
    return line;
  } catch (const json::ParseError& e) {
    // The id is looked for in the raw text, so the error can still be matched to its request; 0
    // stands in when none can be read. Other exceptions than ParseError pass through.
    return BadRequest{json::top_level_u64(text, "id").value_or(0), "bad request: " + e.message()};
  }
}

std::string reply_ok(uint64_t id, std::string_view result) {
  std::string out;
  append_reply_start(out, id);
  // The result must already be JSON text, as it is inserted without escaping.
  out += result;
  out += '}';
  return out;
}

std::string reply_error(uint64_t id, std::string_view error) {
  std::string out = fmt::format("{{\"id\":{},\"ok\":false,\"error\":", id);
  json::append_string(out, error);
  out += '}';
  return out;
}

void handle_op(CentralState& s, const Line& line, std::string& out) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // list appends straight to the buffer, so if it throws, part of its text is left in out.
        // The other operations build their whole value first and append nothing on a throw; answer
        // and revoke yield null.
        if constexpr (std::is_same_v<K, Op::List>) list(s, out);
        else if constexpr (std::is_same_v<K, Op::PairCode>) out += json::compact(pair_code(s, k.minutes));
        else if constexpr (std::is_same_v<K, Op::Answer>) out += json::compact(answer(s, k));
        else if constexpr (std::is_same_v<K, Op::Revoke>) out += json::compact(revoke(s, k));
        else if constexpr (std::is_same_v<K, Op::Order>) out += json::compact(order(s, k));
        else if constexpr (std::is_same_v<K, Op::Settle>) out += json::compact(settle(s, k));
        else if constexpr (std::is_same_v<K, Op::Resend>) out += json::compact(resend(s, k));
        else out += json::compact(alerts(s));
      },
      line.op.kind);
}

std::string handle_op(CentralState& s, const Line& line) {
  std::string out;
  handle_op(s, line, out);
  return out;
}

// Leaves the object open: id 7 gives {"id":7,"ok":true,"result": and the caller must add the
// result and the closing brace.
void append_reply_start(std::string& out, uint64_t id) { out += fmt::format("{{\"id\":{},\"ok\":true,\"result\":", id); }

std::string make_order(CentralState& s, const AgentKey& agent, std::string_view action, Json args,
                       const std::optional<std::string>& retry_of, Outgoing& out) REQUIRES(s.mu) {
  // Every check comes before the insert, so a refused order leaves neither a row nor an audit
  // entry.
  auto checked = wire::check_args(action, args);
  if (auto* e = std::get_if<wire::ActionError>(&checked)) throw Error("refused: " + e->display());
  const wire::Action& a = std::get<wire::Action>(checked);
  switch (agent_state(s.db, agent)) {
    case AgentState::None: throw Error("refused: no such agent");
    case AgentState::Revoked: throw Error("refused: that agent was revoked");
    case AgentState::Active: break;
  }
  std::string hex = key_hex(agent);
  auto status = stored_status(s.db, hex);
  auto target = target_of(a, status);
  // An agent that has never sent a readable status skips this check: an action without a target is
  // accepted for it, while one with a target is refused below.
  if (status && !contains(status->actions, action))
    throw Error(fmt::format("refused: that agent does not do {} (update it)", action));
  // Without a known status no target can be in the agent's list.
  if (target && (!target->allowed || !contains(*target->allowed, target->name)))
    throw Error(fmt::format("refused: '{}' is not in that agent's allow.toml", target->name));

  int64_t created = s.now();
  // The id is generated from the same millisecond as created, so ids and creation times sort alike
  // across milliseconds.
  std::string id = crypto::Ulid::generate(static_cast<uint64_t>(created)).text();
  auto st = s.db.cached(R"(INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, retry_of, attempt)
             VALUES (?1, ?2, ?3, ?4, 'sent', ?5, ?5, ?6, ?7, ?8))");
  // ?5 fills both created and updated. The compact args are the text that serve_agent parses again
  // when it replays the order.
  st.bind(1, id).bind(2, hex).bind(3, action).bind(4, json::compact(args)).bind(5, created);
  st.bind(6, created + kOrderLifetime).bind(7, retry_of).bind(8, int64_t{retry_of ? 2 : 1});
  st.run();
  insert_audit(s.db, agent, id, "order.made",
               Json{{"action", action}, {"retry_of", retry_of ? Json(*retry_of) : Json(nullptr)}});
  // An agent without a link gets no frame now: its row stays 'sent', and serve_agent sends it on
  // the next hello unless the order has expired by then. The outbox is copied, so flushing works
  // even after the link has left the map.
  if (auto it = s.links.find(agent); it != s.links.end())
    out.frames.emplace_back(it->second.outbox, wire::Down{wire::Down::Order{id, std::string(action), std::move(args)}});
  return id;
}

void expire_pass(CentralState& s) {
  Lock lock(s.mu);
  try {
    // The deadline counts as passed at its own millisecond. Once expired, an order is out of reach
    // for a late ack or report, since on_frame updates open orders only.
    auto st = s.db.cached(
        "UPDATE orders SET state = 'expired', updated = ?1 WHERE state IN ('sent', 'received') AND deadline <= ?1");
    st.bind(1, s.now()).run();
  } catch (const std::exception&) {
    // The next pass tries again.
  }
}

asio::awaitable<void> expire_orders(std::weak_ptr<CentralState> weak) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::chrono::milliseconds period;
    {
      // The shared reference is let go before the timer starts, so this loop does not keep the
      // state alive while it sleeps; it ends at the first wake after the state is gone. The period
      // is read anew each round.
      auto s = weak.lock();
      if (!s) co_return;
      period = s->expiry_period;
    }
    asio::steady_timer timer(ex, period);
    co_await timer.async_wait(asio::use_awaitable);
    auto s = weak.lock();
    if (!s) co_return;
    // The first pass comes one period after the start, and an order can stay open for about a
    // period beyond its deadline.
    expire_pass(*s);
  }
}

}  // namespace zn::dispatch::central
