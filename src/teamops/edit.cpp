#include "teamops/edit.hpp"

#include <map>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/state.hpp"
#include "net/relay_check.hpp"
#include "peer/loops.hpp"
#include "peer/network.hpp"
#include "render/program.hpp"
#include "store/kv.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/proof.hpp"
#include "text/unicode.hpp"

namespace zn::teamops {

namespace {

std::string program() { return render::program_command().text(); }

// Prunes `ledger` (so a remove or a leave is never refused for the ledger's size) and puts a copy in
// place only once it is saved: a failed save, or a ledger the team would refuse, leaves memory and
// store alike.
void install(store::Guarded& g, team::TeamState& ledger) {
  team::prune(ledger);
  store::kv_put(g.db, "team", shareable_ledger_text(ledger));
  g.team = ledger;
}

void forget(store::Guarded& g) {
  store::kv_delete(g.db, "team");
  g.team.reset();
}

void share(daemon::Shared& s, const team::TeamState& ledger) {
  if (auto net = daemon::read_network(s)) peer::broadcast(*net, net::Wire{net::wire::State{ledger}});
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

bool member_matches(const team::Member& m, std::string_view name) {
  if (auto slash = name.find('/'); slash != std::string_view::npos)
    return name.substr(0, slash) == m.person && name.substr(slash + 1) == m.machine;
  if (name == m.person || name == m.machine) return true;
  return name.size() >= 6 && team::key_hex(m.endpoint).starts_with(name);
}

std::string remove_member(daemon::Shared& s, const std::string& name) {
  std::vector<team::Member> matches;
  team::TeamState t;
  {
    daemon::StateLock lock(s);
    auto& g = s.store->guarded;
    if (!g.team) throw Error("not in a team", std::string(ipc::kNoTeam));
    t = *g.team;
    const auto admitted = team::active_member_endpoints(t);
    for (const auto& [_, m] : t.members)
      if (m.body.active && admitted.count(m.body.endpoint) && member_matches(m.body, name)) matches.push_back(m.body);
    if (matches.empty()) throw Error(fmt::format("no person or machine called '{}' in the team", name));
    std::set<std::string> people;
    for (const auto& m : matches) people.insert(m.person);
    const auto persons = team::list_people(t);
    if (people.size() > 1 && std::find(persons.begin(), persons.end(), name) == persons.end()) {
      std::string listed;
      for (const auto& m : matches) listed += (listed.empty() ? "" : ", ") + m.person + "/" + m.machine;
      throw Error(fmt::format("'{}' matches machines of several people; say which: {}", name, listed));
    }
    const auto me = s.store->machine_key.public_key();
    for (const auto& m : matches)
      if (m.endpoint == me) throw Error(fmt::format("that includes this machine; use `{} leave` instead", program()));
    const team::Context ctx = g.team.edit_context();
    for (const auto& m : matches) team::remove_member(t, s.store->machine_key, m.endpoint, m.person, m.machine, ctx);
    team::rotate_link(t, s.store->machine_key, ctx);
    install(g, t);
  }
  if (auto net = daemon::read_network(s)) {
    peer::broadcast(*net, net::Wire{net::wire::State{t}});
    for (const auto& m : matches) peer::spawn_peer_removal(net, quic::EndpointId{m.endpoint});
  }
  std::string who;
  for (const auto& m : matches) who += (who.empty() ? "" : ", ") + m.person + " on " + m.machine;
  return fmt::format("Removed {}. The team link changed too (`{} link` shows the new one).", who, program());
}

std::string set_proof(daemon::Shared& s, const std::string& proof) {
  const team::Context ctx;
  const auto me = s.store->machine_key.public_key();
  const team::ProofClaims claims =
      team::check_signin_proof(proof, me, std::max<std::int64_t>(ctx.now_seconds(), 0), ctx.trusted(), true);
  std::string person;
  team::TeamState t;
  {
    daemon::StateLock lock(s);
    auto& g = s.store->guarded;
    if (!g.team) throw Error(fmt::format("not in a team yet: run `{}`", program()), std::string(ipc::kNoTeam));
    t = *g.team;
    const auto* own = team::find_member(t, me);
    if (!own) throw Error("this machine isn't in its team");
    person = own->body.person;
    team::add_attestation(t, me, proof, ctx);
    install(g, t);
    store::kv_put(g.db, "own_proof", text::trim_white_space(proof));
  }
  share(s, t);
  const std::int64_t days = (claims.exp - std::max<std::int64_t>(ctx.now_seconds(), 0)) / 86'400;
  if (claims.name == person) return fmt::format("{} on {} is verified, for {} more days.", claims.name, s.machine, days);
  return fmt::format("{} on {} is signed in to zephanor as {}, for {} more days (not verified as {}: the names differ).",
                     person, s.machine, claims.name, days, person);
}

asio::awaitable<std::string> leave(daemon::SharedPtr s, bool force) {
  auto net = daemon::read_network(*s);
  // Just after a start no teammate is connected yet: the first dial round is awaited (a few seconds at
  // most) before this machine is found to have nobody to tell.
  if (net) co_await peer::wait_settled(*net);
  const auto others = peer_endpoints(*s);
  bool heard = false;
  if (net)
    for (const auto& p : others) heard = heard || peer::is_connected(*net, p);
  if (!heard && !others.empty() && !force)
    throw Error(fmt::format("no teammate is online to hear that this machine left. Try again when one is, or use "
                            "--force (they'll need to `{} remove` it then)",
                            program()));
  team::TeamState t;
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    if (!g.team) throw Error("not in a team", std::string(ipc::kNoTeam));
    t = *g.team;
    team::leave(t, s->store->machine_key, s->person, s->machine, g.team.edit_context());
    install(g, t);
    // From here a merge that finds this machine out does not forget the team and restart under the
    // wait below: the record would not go out, and this request would lose its daemon.
    s->leaving = true;
  }
  // The teammates the leave reached: their connection answers and has taken all that was queued on it,
  // or they closed it as their ledger counts this machine out (on its next frame once they took the
  // leave). This machine forgets its team and never dials them again, so the others hear of it only
  // from a `remove` (the leave was lost with the connection when a path was cut while it went out).
  // (A connection they closed is no longer listed: those the leave went out on are kept to ask.)
  std::vector<std::string> untold;
  std::map<quic::EndpointId, std::shared_ptr<peer::PeerLink>> sent_on;
  if (net) {
    peer::broadcast(*net, net::Wire{net::wire::State{t}});
    for (const auto& p : others)
      if (auto link = peer::reaching_link(*net, p); link && !link->is_closed()) sent_on.emplace(p, std::move(link));
    co_await sleep_for(std::chrono::milliseconds(1500));
  }
  for (const auto& p : others) {
    if (auto it = sent_on.find(p); it != sent_on.end() && it->second->turned_away()) continue;
    auto link = net ? peer::reaching_link(*net, p) : nullptr;
    const bool told = link && !link->is_closed() && link->unanswered_for() < net->silent_limit && !link->delivering();
    if (told) continue;
    const auto* m = team::find_member(t, p.bytes);
    untold.push_back(m ? m->body.person + "/" + m->body.machine : p.short_id());
  }
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    try {
      forget(g);
      store::kv_delete_prefix(g.db, "presence:");
      store::kv_put(g.db, "auto_join_off", "left");
    } catch (...) {
      // No restart then: a teammate's ledger that finds this machine out handles it as a removal again.
      s->leaving = false;
      throw;
    }
  }
  s->exit_soon();
  std::string answer = fmt::format("Left team {}.", team::blank_control_chars(t.meta.body.name));
  if (!untold.empty()) {
    std::string names;
    for (const auto& n : untold) names += (names.empty() ? "" : ", ") + n;
    answer += fmt::format(" {} did not hear of it and won't: they'll need to `{} remove {}/{}`.", names, program(),
                          s->person, s->machine);
  }
  co_return answer;
}

asio::awaitable<std::string> set_relay(daemon::SharedPtr s, std::optional<std::string> url) {
  // Without a team there is no relay to check for it: said at once, not after the check.
  std::optional<std::string> current;
  {
    daemon::StateLock lock(*s);
    if (!s->store->guarded.team) throw Error("not in a team", std::string(ipc::kNoTeam));
    current = s->store->guarded.team->meta.body.relay;
  }
  // The relay the team has already: nothing is signed, nothing restarts, and links still work.
  if (net::same_relay(current, url))
    co_return fmt::format("The team already uses relay {}: nothing changed.",
                          url ? *url : std::string("Sorvel's (the default)"));
  if (url) co_await net::check_relay(quic::SecretKey::from_seed(s->store->machine_key.seed()), *url);
  team::TeamState t;
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    if (!g.team) throw Error("not in a team", std::string(ipc::kNoTeam));
    t = *g.team;
    team::set_meta_relay(t, s->store->machine_key, url, g.team.edit_context());
    install(g, t);
  }
  auto net = daemon::read_network(*s);
  if (net) co_await peer::wait_settled(*net);
  std::vector<std::string> offline;
  const auto me = s->store->machine_key.public_key();
  const auto admitted = team::active_member_endpoints(t);
  for (const auto& [_, m] : t.members) {
    if (!m.body.active || !admitted.count(m.body.endpoint) || m.body.endpoint == me) continue;
    if (!net || !peer::is_connected(*net, quic::EndpointId{m.body.endpoint}))
      offline.push_back(m.body.person + "/" + m.body.machine);
  }
  if (net) {
    peer::broadcast(*net, net::Wire{net::wire::State{t}});
    co_await sleep_for(std::chrono::milliseconds(800));
  }
  s->exit_soon();
  const std::string cmd = program();
  const std::string sentence =
      url ? fmt::format("The team now uses relay {}: the default relays are not used any more.", *url)
          : "The team now uses relay Sorvel's (the default).";
  const std::string again = url ? fmt::format("{} relay {}", cmd, *url) : fmt::format("{} relay default", cmd);
  std::string answer =
      fmt::format("{} Team links from before stop working: `{} link` shows the new one.", sentence, cmd);
  if (!offline.empty()) {
    std::string names;
    for (const auto& n : offline) names += (names.empty() ? "" : ", ") + n;
    answer += fmt::format("\nOffline now: {}. When back, each needs `{}` too, unless it already uses that relay.",
                          names, again);
  }
  co_return answer;
}

}  // namespace zn::teamops
