#include "sessions/sessions.hpp"
#include "teamops/snapshot.hpp"
#include "peer/network.hpp"
#include "team/members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "config/folders.hpp"
#include "daemon/state/log.hpp"
#include "sessions/claude.hpp"
#include "ipc/protocol.hpp"
#include "rt/error.hpp"
#include "store/messages.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"

namespace zn::sessions {

namespace {


std::int64_t now_ms() { return util::now_ms(); }

}  // namespace


std::string address_of(const daemon::Shared& s, std::string_view name) { return fmt::format("{}/{}", s.person, name); }


store::SessionRow session_row(const daemon::LiveSession& ls, std::int64_t last_seen) {
  store::SessionRow row;
  row.name = ls.name;
  row.key = ls.key;
  row.agent = ls.agent;
  row.cwd = ls.cwd;
  row.repo = ls.repo;
  row.branch = ls.branch;
  row.doing = ls.doing;
  row.tier = ls.tier;
  row.last_seen = last_seen;
  row.attached = ls.attached;
  row.mailbox = ls.mailbox;
  return row;
}

ipc::DeliveryTier hook_tier(std::string_view agent, bool program_failed, bool codex_found) {
  if (agent == "pi" || agent == "opencode" || agent == "sorvel") return ipc::DeliveryTier::Push;
  if (agent == "codex" && !program_failed && codex_found) return ipc::DeliveryTier::Push;
  return ipc::DeliveryTier::Turn;
}

bool codex_program_found(std::string_view agent) {
  return agent == "codex" && agents::find_agent_program("codex").has_value();
}

PeerNames peer_sessions(daemon::Shared& s, std::int64_t now) {
  auto net = daemon::read_network(s);
  const team::HeldLedger ledger = teamops::held_snapshot(s);
  if (!net || !ledger) return {};
  const auto peers = peer::snapshot_peers(*net);
  const quic::EndpointId me{s.store->machine_key.public_key()};
  PeerNames out;
  out.all_terminals = true;
  auto cursor = ledger->members.cbegin();
  while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), ledger.active_set())) {
    const quic::EndpointId id{m->body.endpoint};
    if (id == me) continue;
    auto it = peers.find(id);
    if (it == peers.end()) {
      out.all_terminals = false;
      continue;
    }
    const net::Presence& p = it->second.presence;
    if (std::find(p.features.begin(), p.features.end(), "terminals") == p.features.end()) out.all_terminals = false;
    if (m->body.person != s.person) continue;
    for (const auto& session : p.sessions) out.live.insert(session.name);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, it->second.last_seen, &age)) age = INT64_MAX;
    if (it->second.online || age <= 86'400'000)
      for (const auto& k : p.known) out.offline.insert(k);
  }
  return out;
}

bool name_listed(std::string_view person, const LiveMap& live, std::string_view key,
                 const std::set<std::string>& peer_live, std::string_view name) {
  if (name == person) return true;
  for (const auto& [k, ls] : live)
    if (ls.name == name && k != key) return true;
  return peer_live.count(std::string(name)) > 0;
}

bool row_holds_name(const store::SessionRow& row, std::string_view key, std::int64_t now, std::int64_t started_at) {
  if (row.key == key || !row.attached || row.key.starts_with("proc:")) return false;
  return row.mailbox || now - row.last_seen <= kRowAgeMs || now - started_at <= kStartGraceMs;
}

bool name_available(store::Database& db, std::string_view key, std::int64_t now, std::int64_t started_at,
                    std::string_view person, const LiveMap& live, const std::set<std::string>& peer_live,
                    const std::set<std::string>& peer_offline, std::string_view name) {
  auto row = store::session_by_name(db, name);
  if (row && row_holds_name(*row, key, now, started_at)) return false;
  if (name_listed(person, live, key, peer_live, name)) return false;
  return peer_offline.count(std::string(name)) == 0;
}

void lapse_name(daemon::Shared& s, store::Database& db, std::string_view name, std::string_view key) {
  auto row = store::session_by_name(db, name);
  if (!row || row->key == key || !row->attached || row->key.starts_with("proc:")) return;
  daemon::log(fmt::format("{} lapsed: a new session takes the name", address_of(s, row->name)));
  store::delete_session(db, *row, s.person);
}

std::string pick_name(daemon::Shared& s, store::Database& db, std::string_view key, std::string_view agent,
                      std::string_view cwd, const std::optional<std::string>& requested, const util::GitInfo& git,
                      const PeerNames& peers, std::int64_t now) {
  static const std::set<std::string> kNone;
  const bool ignore_peers = key == "cli:terminal" && peers.all_terminals;
  const auto& peer_live = ignore_peers ? kNone : peers.live;
  const auto& peer_offline = ignore_peers ? kNone : peers.offline;
  auto available = [&](std::string_view name) REQUIRES(util::state_mutex) {
    return name_available(db, key, now, s.started_at, s.person, s.live_sessions, peer_live, peer_offline, name);
  };

  std::optional<std::string> wanted;
  if (requested) {
    std::string slug = util::slug(*requested);
    if (!slug.empty()) wanted = std::move(slug);
  }
  if (key.starts_with("cli:") && wanted && available(*wanted)) return *wanted;

  if (auto row = store::session_by_key(db, key); row && !name_listed(s.person, s.live_sessions, key, peer_live, row->name))
    return row->name;

  std::string candidate = wanted ? *wanted
                                 : agents::default_session_name(agent, std::filesystem::path(std::string(cwd)),
                                                              git.top ? std::optional<std::filesystem::path>(*git.top)
                                                                      : std::nullopt);
  if (available(candidate)) return candidate;
  for (std::uint64_t n = 2;; ++n) {
    std::string next = util::slug_join(candidate, std::to_string(n));
    if (available(next)) return next;
  }
}

bool end_live_session(daemon::Shared& s, const std::string& key, std::int64_t now, std::string_view why) {
  auto it = s.live_sessions.find(key);
  if (it == s.live_sessions.end()) return false;
  const std::string name = it->second.name;
  s.live_sessions.erase(it);
  if (s.store) {
    try {
      store::touch_session(s.store->guarded.db, name, now);
    } catch (const std::exception&) {
      daemon::log(fmt::format("session {} last seen not saved: {}", address_of(s, name), current_error_text()));
    }
  }
  if (!why.empty()) daemon::log(fmt::format("session {} {}", address_of(s, name), why));
  daemon::sessions_changed_after_unlock(s);
  return true;
}

void end_moved_sessions(daemon::Shared& s, const std::vector<std::string>& keys, std::int64_t now) {
  for (const auto& key : keys) end_live_session(s, key, now, "ended: its agent went on to another conversation");
}

bool one_session_host(std::string_view agent) { return !agents::serves_many_sessions(agent); }

std::optional<std::string> hooked_session(const LiveMap& live, std::string_view agent, std::uint32_t pid) {
  const std::pair<const std::string, daemon::LiveSession>* best = nullptr;
  for (const auto& entry : live) {
    const daemon::LiveSession& ls = entry.second;
    if (ls.agent != agent || ls.pid != pid || !ls.last_hook || entry.first.starts_with("proc:")) continue;
    if (!best || *ls.last_hook > *best->second.last_hook) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

namespace {

// One host process of a one-session host can come in twice: its hooks name the session by the host's
// own session id, while its MCP server, told no id, names it by its process ("proc:"). Both give the
// host's process id, so whichever registers second joins the session of the first. An MCP server's
// process key gives way to the hooks' session (returned: the registration to make instead); a hook's
// key takes over the session of the MCP server that came first, which keeps its name and connection.
ipc::SessionReg join_same_host(daemon::Shared& s, std::optional<std::uint64_t> connection, const ipc::SessionReg& reg)
    REQUIRES(util::state_mutex) {
  if (!reg.pid || !one_session_host(reg.agent) || s.live_sessions.count(reg.key)) return reg;
  if (connection && reg.key.starts_with("proc:")) {
    auto hooked = hooked_session(s.live_sessions, reg.agent, *reg.pid);
    if (!hooked) return reg;
    ipc::SessionReg joined = reg;
    joined.key = *hooked;
    joined.agent_session_id = s.live_sessions.at(*hooked).agent_session_id;
    return joined;
  }
  if (connection || reg.key.starts_with("proc:")) return reg;
  auto it = std::find_if(s.live_sessions.begin(), s.live_sessions.end(), [&](const auto& entry) {
    const daemon::LiveSession& ls = entry.second;
    return entry.first.starts_with("proc:") && ls.connection && ls.agent == reg.agent && ls.pid == reg.pid;
  });
  if (it == s.live_sessions.end()) return reg;
  const std::string old_key = it->first;
  auto node = s.live_sessions.extract(it);
  node.key() = reg.key;
  node.mapped().key = reg.key;
  node.mapped().agent_session_id = reg.agent_session_id;
  const std::string address = address_of(s, node.mapped().name);
  s.live_sessions.insert(std::move(node));
  // An inbox read waiting under the old key goes on under the new one.
  if (auto waiter = s.inbox_waiters.extract(old_key)) {
    waiter.key() = reg.key;
    s.inbox_waiters.insert(std::move(waiter));
  }
  daemon::log(fmt::format("session {} is {} now, the key its host's hooks give it", address, reg.key));
  return reg;
}

}  // namespace

Registration register_session(daemon::Shared& s, std::optional<std::uint64_t> connection, const ipc::SessionReg& asked,
                              const util::GitInfo& git, std::optional<std::int64_t> hook_at) {
  if (config::folder_is_off(s.store->config, asked.cwd)) throw Error(std::string(kOffHere));
  const std::int64_t now = now_ms();
  const PeerNames peers = peer_sessions(s, now);
  // Searched before the lock: a hook's registration of a codex session may push through its program.
  const bool codex_found = !connection && codex_program_found(asked.agent);

  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  if (s.registry.off_folder.count(asked.key)) throw Error(std::string(kOffHere));
  const ipc::SessionReg reg = join_same_host(s, connection, asked);

  if (connection && one_session_host(reg.agent)) {
    std::vector<std::string> moved;
    for (const auto& [k, ls] : s.live_sessions)
      if (ls.connection == connection && ls.agent == reg.agent && k != reg.key) moved.push_back(k);
    end_moved_sessions(s, moved, now);
  }

  if (auto it = s.live_sessions.find(reg.key); it != s.live_sessions.end()) {
    daemon::LiveSession& ls = it->second;
    if (connection) {
      ls.connection = connection;
      ls.attached = true;
      ls.push_ready = reg.tier == ipc::DeliveryTier::Push;
      ls.hidden = reg.hidden;
    }
    if (ls.program_failed) {
      if (ls.tier != ipc::DeliveryTier::Pull && ls.tier != ipc::DeliveryTier::None) ls.tier = ipc::DeliveryTier::Turn;
    } else {
      ls.tier = ipc::better_tier(ls.tier, reg.tier);
    }
    if (ls.tier == ipc::DeliveryTier::Push) ls.attached = true;
    if (!ls.last_hook) {
      ls.cwd = reg.cwd;
      ls.repo_root = git.top;
      ls.repo = git.repo;
      ls.branch = git.branch;
    }
    if (reg.pid) ls.pid = reg.pid;
  } else {
    ipc::DeliveryTier tier = reg.tier;
    if (!connection) tier = ipc::better_tier(tier, hook_tier(reg.agent, false, codex_found));
    std::string name = pick_name(s, db, reg.key, reg.agent, reg.cwd, reg.name, git, peers, now);
    lapse_name(s, db, name, reg.key);
    daemon::LiveSession ls;
    ls.connection = connection;
    ls.key = reg.key;
    ls.agent = reg.agent;
    ls.cwd = reg.cwd;
    ls.agent_session_id = reg.agent_session_id;
    ls.requested_name = reg.name;
    ls.pid = reg.pid;
    ls.hidden = reg.hidden;
    ls.tier = tier;
    ls.name = std::move(name);
    ls.repo_root = git.top;
    ls.repo = git.repo;
    ls.branch = git.branch;
    ls.status_since = now;
    ls.registered_at = now;
    if (hook_at) ls.last_hook = hook_at;
    ls.push_ready = connection && tier == ipc::DeliveryTier::Push;
    ls.mailbox = reg.key == "cli:terminal";
    ls.attached = connection || tier == ipc::DeliveryTier::Push || reg.agent == "cli";
    s.live_sessions.emplace(reg.key, std::move(ls));
    daemon::sessions_changed(s);
  }

  const daemon::LiveSession& ls = s.live_sessions.at(reg.key);
  store::upsert_session(db, session_row(ls, now), s.person);
  Registration out;
  out.name = ls.name;
  out.key = ls.key;
  out.address = address_of(s, ls.name);
  auto unread = store::unread_messages(db, out.address, s.store->guarded.shown);
  out.unread = static_cast<std::uint32_t>(unread.size());
  for (auto& m : unread)
    if (m.wake) out.wake.push_back(std::move(m));
  daemon::log(fmt::format("session {} registered", out.address));
  return out;
}

ipc::Registered register_and_deliver(const daemon::SharedPtr& sp, std::optional<std::uint64_t> connection,
                                     const ipc::SessionReg& reg, const util::GitInfo& git) {
  Registration r = register_session(*sp, connection, reg, git);
  if (!r.wake.empty()) {
    // Every state is built with it (daemon::new_state): without it, wake mail would wait unseen.
    if (!sp->registry.deliver_wake) throw Error("this daemon state delivers no wake mail (it was built without its hooks)");
    sp->registry.deliver_wake(r.key, r.wake);
  }
  return ipc::Registered{r.name, r.address, r.unread};
}

ipc::Registered register_and_deliver(daemon::Shared& s, std::optional<std::uint64_t> connection,
                                     const ipc::SessionReg& reg, const util::GitInfo& git) {
  Registration r = register_session(s, connection, reg, git);
  return ipc::Registered{r.name, r.address, r.unread};
}

std::optional<std::string> attach(daemon::Shared& s, std::string_view agent, std::string_view cwd,
                                  std::optional<std::uint32_t> pid) {
  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  const std::int64_t now = now_ms();
  prune_stale_sessions(s, db, now);
  // The host process is known: no other session of the agent can be taken for it.
  if (pid) {
    auto key = hooked_session(s.live_sessions, agent, *pid);
    if (key) mark_attached(s, db, *key);
    return key;
  }
  const std::string prefix = std::string(agent) + ":";
  for (const auto& [k, off] : s.registry.off_folder)
    if (k.starts_with(prefix) && off.busy && now - off.at_ms < 600'000)
      throw Error(
          "zephanor-network can't tell which session this call comes from while another session of this agent "
          "works in a folder where it is off; try again in a few minutes",
          std::string(ipc::kAttachUnsure));
  std::vector<daemon::LiveSession*> busy;
  std::vector<daemon::LiveSession*> here;
  for (auto& [k, ls] : s.live_sessions) {
    if (ls.agent != agent || !ls.last_hook || ls.status != std::optional<std::string>("busy")) continue;
    busy.push_back(&ls);
    if (ls.cwd == cwd) here.push_back(&ls);
  }
  daemon::LiveSession* chosen = nullptr;
  if (here.size() == 1)
    chosen = here.front();
  else if (here.empty() && busy.size() == 1)
    chosen = busy.front();
  if (!chosen) return std::nullopt;
  if (!chosen->attached) {
    chosen->attached = true;
    store::upsert_session(db, session_row(*chosen, now), s.person);
  }
  return chosen->key;
}

ipc::Unread unread_summary(daemon::Shared& s, std::string_view key) {
  daemon::StateLock lock(s);
  auto it = s.live_sessions.find(std::string(key));
  if (it == s.live_sessions.end()) return {};
  auto senders = store::unread_senders(s.store->guarded.db, address_of(s, it->second.name), s.store->guarded.shown);
  ipc::Unread out;
  out.count = static_cast<std::uint32_t>(senders.size());
  std::set<std::string> seen;
  for (auto& from : senders)
    if (seen.insert(from).second) out.from.push_back(std::move(from));
  return out;
}

void mark_attached(daemon::Shared& s, store::Database& db, std::string_view key) {
  auto it = s.live_sessions.find(std::string(key));
  if (it == s.live_sessions.end() || it->second.attached) return;
  it->second.attached = true;
  try {
    store::upsert_session(db, session_row(it->second, now_ms()), s.person);
  } catch (const std::exception& e) {
    daemon::log(fmt::format("remembering {}: {}", address_of(s, it->second.name), error_text(e)));
  }
}

ipc::Registered set_status(daemon::Shared& s, std::string_view key, const std::optional<std::string>& doing,
                           const std::optional<std::string>& name) {
  const std::int64_t now = now_ms();
  const PeerNames peers = peer_sessions(s, now);
  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  const std::string k(key);

  std::optional<std::string> slug;
  if (name) {
    slug = util::slug(*name);
    if (slug->empty()) throw Error("a name needs letters or digits");
    bool taken = peers.live.count(*slug) > 0;
    for (const auto& [other, ls] : s.live_sessions)
      if (other != k && ls.name == *slug) taken = true;
    if (taken) throw Error(fmt::format("'{}' is taken by a live session", *slug));
    if (*slug == s.person) throw Error(fmt::format("'{}' is your person name; pick another session name", *slug));
    if (auto row = store::session_by_name(db, *slug); row && row_holds_name(*row, key, now, s.started_at))
      throw Error(fmt::format("'{}' belongs to a session that is offline (last seen {} ago); pick another name", *slug,
                              util::elapsed_text(row->last_seen, now)));
    if (peers.offline.count(*slug))
      throw Error(fmt::format(
          "'{}' belongs to a session on another of your machines that is offline; pick another name", *slug));
    if (auto it = s.live_sessions.find(k); it != s.live_sessions.end() && it->second.name != *slug)
      lapse_name(s, db, *slug, key);
  }

  auto it = s.live_sessions.find(k);
  if (it == s.live_sessions.end()) throw Error("this session is not registered");
  daemon::LiveSession& ls = it->second;
  if (doing) {
    std::string_view trimmed = text::trim_white_space(*doing);
    if (trimmed.empty())
      ls.doing.reset();
    else
      ls.doing = std::string(text::take_scalars(trimmed, 200));
  }
  if (slug && *slug != ls.name) {
    store::rename_session(db, ls.name, *slug, address_of(s, ls.name), address_of(s, *slug));
    ls.name = *slug;
  }
  store::upsert_session(db, session_row(ls, now), s.person);
  const std::string address = address_of(s, ls.name);
  return ipc::Registered{ls.name, address, store::count_unread(db, address)};
}

}  // namespace zn::sessions
