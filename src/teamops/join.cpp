#include "teamops/join.hpp"

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "config/config.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "daemon/state/log.hpp"
#include "teamops/merge.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/network.hpp"
#include "teamops/removal.hpp"
#include "teamops/state.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/log.hpp"
#include "net/relay_check.hpp"
#include "net/wire.hpp"
#include "services/services.hpp"
#include "peer/connection.hpp"
#include "peer/invite_listener.hpp"
#include "peer/loops.hpp"
#include "peer/network.hpp"
#include "render/program.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "team/carried.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/proof.hpp"
#include "team/sign.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"

namespace zn::teamops {

using namespace asio::experimental::awaitable_operators;

namespace {

// Puts `ledger` in place only once it is saved: a failed save, or a ledger the team would refuse,
// leaves memory and store alike. Gives the ledger's JSON text as saved, for a caller that sends it on.
std::string save_and_install(store::Guarded& g, team::TeamState ledger) {
  team::prune(ledger);
  std::string text = shareable_ledger_text(ledger);
  store::kv_put(g.db, "team", text);
  g.team = std::move(ledger);
  return text;
}

std::string program_text() { return render::program_command().text(); }

bool is_private(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

ipc::TeamInfo fresh_info(const team::TeamState& ledger, std::string person, std::string machine) {
  ipc::TeamInfo info;
  info.team_id = ledger.id;
  info.name = team::blank_control_chars(ledger.meta.body.name);
  info.team_name = info.name;
  info.relay = ledger.meta.body.relay;
  info.person = std::move(person);
  info.machine = std::move(machine);
  info.features = {"files"};
  return info;
}

}  // namespace

AdmitResult admit(const std::optional<team::TeamState>& ledger, const crypto::SigningKey& key,
                  const teamops::JoinRequest& req, const team::EndpointId& joiner, const team::Context& ctx) {
  auto refuse = [](std::string text) { return AdmitResult{std::nullopt, std::move(text)}; };
  std::optional<team::ProofClaims> claims;
  std::string person;
  if (req.proof) {
    try {
      claims = team::check_signin_proof(*req.proof, joiner, std::max<std::int64_t>(ctx.now_seconds(), 0),
                                        ctx.trusted(), false);
    } catch (...) {
      return refuse(Error::from_current_exception().short_form());
    }
    person = claims->name;
  } else {
    person = util::slug(req.person);
  }
  const std::string machine = util::slug(req.machine);
  if (person.empty() || machine.empty()) return refuse("a name needs letters or digits");
  if (!ledger) return refuse("this machine is not in a team any more");
  team::TeamState t = *ledger;
  if (!req.team.empty() && req.team != t.id) return refuse("this invite is for a different team");
  const std::string hash = team::invite_hash(req.secret);
  auto it = t.invites.find(hash);
  if (it == t.invites.end()) return refuse("unknown invite");
  const team::Invite inv = it->second.body;
  if (!team::is_active_member(t, it->second.by))
    return refuse("this invite was made by a machine that has left the team; ask for a new one");
  // A machine may repeat its own admission: only the expiry and the re-marking are skipped, the
  // name checks still hold.
  bool repeat = false;
  if (inv.used_by) {
    if (*inv.used_by == joiner && team::is_active_member(t, joiner)) repeat = true;
    else return refuse("this invite was already used; ask for a new one");
  }
  const std::int64_t now = std::max<std::int64_t>(ctx.now(), 0);
  if (!repeat && now >= inv.expires)
    return refuse(inv.reusable ? "this team link was replaced; ask for the new one"
                               : "this invite expired; ask for a new one");
  // A machine another member removed comes back only through an invite made after its removal.
  if (const auto* held = team::find_member(t, joiner);
      held && !held->body.active && held->by != joiner && it->second.body.ts <= held->body.ts)
    return refuse("this machine was removed from the team after this invite was made; ask for a new one");
  team::prune(t, ctx);
  if (!t.admissions.contains(team::key_hex(joiner))) {
    const auto me = key.public_key();
    const auto mine = std::count_if(t.admissions.begin(), t.admissions.end(),
                                    [&](const auto& e) { return e.second.by == me && e.second.body.endpoint != me; });
    if (static_cast<std::size_t>(mine) >= team::kAdmissionShare)
      return refuse(fmt::format(
          "the machine that answered has let in as many machines as one member may ({}); ask another member for an invite",
          team::kAdmissionShare));
    if (t.admissions.size() >= team::kMaxLedgerEntries)
      return refuse(fmt::format("the team is full: it holds {} machines, as many as a team may", t.admissions.size()));
  }
  const auto* own = team::find_member(t, key.public_key());
  if (inv.person) {
    const std::string& invited = *inv.person;
    // One of the person's own machines, asking under no name of its own, joins as that person.
    if (person != invited && req.invited_person && !claims) person = invited;
    if (person != invited)
      return refuse(fmt::format("this invite is for {}'s own machines; join with --as {}", invited, invited));
    if (!own || own->body.person != invited)
      return refuse(
          fmt::format("only one of {}'s machines can let this one in; try again while one is online", invited));
  } else if (claims && team::same_account_as_person(t, person, *claims, joiner, ctx)) {
    if (req.owner_only && (!own || own->body.person != person))
      return refuse(fmt::format("only one of {}'s own computers lets this one in as {} ({})", person, person,
                                "same_account_needs_owner"));
  } else {
    const auto admitted = team::active_member_endpoints(t);
    for (const auto& [_, m] : t.members) {
      if (m.body.active && admitted.count(m.body.endpoint) && m.body.endpoint != joiner && m.body.person == person)
        return refuse(name_taken_text(person, "zephanor-network"));
    }
  }
  // Checked before admitting: a joiner that refuses afterwards would leave a member that never joined.
  if (req.same_account) {
    const auto mine = team::attestation_claims(t.attestations, key.public_key(), ctx);
    if (!claims || !mine || mine->sub != claims->sub)
      return refuse("the machine that let this one in is not signed in to this zephanor account");
  }
  if (!inv.reusable && !repeat) {
    team::Invite used = inv;
    used.used_by = joiner;
    const std::int64_t bumped =
        inv.ts == std::numeric_limits<std::int64_t>::max() ? inv.ts : inv.ts + 1;
    used.ts = std::max(ctx.now(), bumped);
    team::put_invite(t, key, std::move(used), ctx);
  }
  if (req.proof) team::add_attestation(t, joiner, *req.proof, ctx);
  team::put_member(t, key, joiner, person, machine, true, ctx);
  return AdmitResult{std::move(t), {}};
}

team::TeamLinkContents team_link_contents(daemon::Shared& s, const team::TeamState& ledger, const std::string& secret) {
  const auto me = s.store->machine_key.public_key();
  auto net = daemon::read_network(s);
  // Each machine's connected flag is read once: a sort reading live state could see it change.
  std::vector<std::pair<bool, team::EndpointId>> others;
  for (const auto& id : active_endpoints(ledger)) {
    if (id.bytes == me) continue;
    others.emplace_back(net && peer::is_connected(*net, id), id.bytes);
  }
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first && !b.first; });
  team::TeamLinkContents c;
  c.team_id = ledger.id;
  c.name = ledger.meta.body.name;
  c.secret = secret;
  c.team_relay = ledger.meta.body.relay;
  c.endpoints.push_back(me);
  for (std::size_t i = 0; i < others.size() && i < 2; ++i) c.endpoints.push_back(others[i].second);
  if (net) {
    const quic::EndpointAddr addr = net->endpoint.addr();
    if (!addr.relays.empty()) c.home_relay = addr.relays.front().text();
    for (const auto& d : addr.direct)
      if (is_private(d.address())) c.direct.push_back(d);
  }
  return c;
}

std::vector<quic::EndpointAddr> endpoint_addrs_from_link(const team::TeamLinkContents& link) {
  std::vector<quic::EndpointAddr> out;
  auto relay_of = [](const std::optional<std::string>& text) -> std::optional<quic::RelayUrl> {
    if (!text) return std::nullopt;
    return quic::RelayUrl::parse(*text);
  };
  const auto team_relay = relay_of(link.team_relay);
  const auto home_relay = relay_of(link.home_relay);
  for (std::size_t i = 0; i < link.endpoints.size(); ++i) {
    quic::EndpointAddr a{quic::EndpointId{link.endpoints[i]}, {}, {}};
    if (link.team_relay) {
      if (team_relay) a.relays.push_back(*team_relay);
    } else if (i == 0 && home_relay) {
      a.relays.push_back(*home_relay);
    }
    if (i == 0) a.direct = link.direct;
    out.push_back(std::move(a));
  }
  return out;
}

void save_person_in_config(const std::string& person) {
  config::update_config([&](config::Config& c) {
    c.person = person;
    return true;
  });
}

void finish_team_change(daemon::SharedPtr s, std::string person) {
  auto finish = [](daemon::SharedPtr s, std::string person) -> asio::awaitable<void> {
    try {
      co_await rt::spawn_blocking([&person] { save_person_in_config(person); });
    } catch (...) {
      daemon::log("couldn't write the person name into config.toml: " + Error::from_current_exception().short_form());
    }
    s->exit_soon();
  };
  rt::spawn_detached(rt::new_strand(rt::Runtime::current().executor()), "finish_team_change",
                     finish(std::move(s), std::move(person)));
}

void clear_auto_join_off(daemon::Shared& s) {
  daemon::StateLock lock(s);
  store::kv_delete(s.store->guarded.db, "auto_join_off");
  // A machine in a team again is no longer one that was removed.
  store::kv_delete(s.store->guarded.db, kRemovedFromKey);
  s.removed_from.reset();
}

asio::awaitable<ipc::TeamInfo> create_team(daemon::SharedPtr s, ipc::req::CreateTeam req) {
  if (auto held = team_snapshot(*s))
    throw Error(fmt::format("already in team '{}'; run `{} leave` first", team::blank_control_chars(held->meta.body.name),
                            program_text()));
  const team::Context ctx;
  const crypto::SigningKey& key = s->store->machine_key;
  std::optional<team::ProofClaims> claims;
  if (req.proof)
    claims = team::check_signin_proof(*req.proof, key.public_key(), std::max<std::int64_t>(ctx.now_seconds(), 0),
                                      ctx.trusted(), true);
  auto trim = [](std::string_view t) {
    const auto b = t.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::string();
    return std::string(t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1));
  };
  const std::string name = trim(req.name);
  const std::string person = claims ? claims->name : util::slug(req.person);
  if (name.empty() || person.empty()) throw Error("the team and your name need letters or digits");
  std::array<std::uint8_t, 16> raw{};
  crypto::random_fill(raw);
  team::TeamState t;
  t.id = crypto::hex(raw);
  t.founder = key.public_key();
  t.meta = team::sign_meta(team::Meta{name, std::nullopt, ctx.now()}, key, t.id);
  // The founder's own admission starts the team's history; the name follows it.
  team::put_member(t, key, key.public_key(), person, s->store->machine, true, ctx);
  team::record_edit(t, key, team::RecordKind::kMeta, key.public_key(), {}, team::signed_json(t.meta), ctx,
                    t.meta.body.ts);
  team::rotate_link(t, key, ctx);
  if (req.proof) team::add_attestation(t, key.public_key(), *req.proof, ctx);
  if (req.relay) {
    co_await net::check_relay(quic::SecretKey::from_seed(key.seed()), *req.relay);
    team::set_meta_relay(t, key, req.relay, ctx);
  }
  {
    daemon::StateLock lock(*s);
    if (s->store->guarded.team) throw Error("this machine joined a team meanwhile");
    save_and_install(s->store->guarded, t);
  }
  // The ledger is saved: what follows cannot undo the team.
  try {
    clear_auto_join_off(*s);
  } catch (...) {
    daemon::log("couldn't clear auto_join_off: " + Error::from_current_exception().short_form());
  }
  finish_team_change(s, person);
  ipc::TeamInfo info = fresh_info(t, person, s->store->machine);
  info.relay = req.relay;
  co_return info;
}

asio::awaitable<ipc::LinkInfo> link(daemon::SharedPtr s, ipc::req::Link req) {
  auto net = daemon::read_network(*s);
  // The link names the relay this machine is on: a relay link still being made is waited for, one that
  // failed is not (the link then goes without it, and `link` says the relay is out of reach).
  if (net) co_await peer::wait_relay(*net, zn::net::lengthened(std::chrono::seconds(5)));
  team::TeamState t;
  bool rotated = false;
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    if (!g.team) throw Error(fmt::format("not in a team yet: run `{}`", program_text()), std::string(ipc::kNoTeam));
    t = *g.team;
    // A link whose invite a departed machine made lets nobody in: it is replaced, never shown.
    rotated = req.new_link || !team::link_works(t);
    if (rotated) team::rotate_link(t, s->store->machine_key, g.team.edit_context());
    save_and_install(g, t);
  }
  if (rotated && net) peer::broadcast(*net, net::Wire{net::wire::State{t}});
  ipc::LinkInfo info;
  info.ticket = team::encode_team_link(team_link_contents(*s, t, t.link->body.secret));
  info.team = team::blank_control_chars(t.meta.body.name);
  info.url = services::join_page_url(info.ticket);
  co_return info;
}

std::string draw_code() {
  static const std::vector<std::string> words = team::word_list();
  const std::uint32_t n = static_cast<std::uint32_t>(words.size());
  // Rejection sampling keeps every word equally likely.
  const std::uint32_t limit = 0xffffffffu - (0xffffffffu % n);
  std::string code;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t r = 0;
    do {
      std::array<std::uint8_t, 4> b{};
      crypto::random_fill(b);
      r = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    } while (r >= limit);
    code += (code.empty() ? "" : "-") + words[r % n];
  }
  return code;
}

asio::awaitable<ipc::InviteInfo> invite(daemon::SharedPtr s, ipc::req::Invite req) {
  auto guard = co_await s->invite_lock.lock();
  auto net = daemon::read_network(*s);
  if (!net) {
    // Without a team it is the no-team refusal every team op gives (a removed machine's says so).
    throw Error(fmt::format("not connected to a team yet (run `{} init` or `{} join`)", program_text(), program_text()),
                in_team(*s) ? std::string() : std::string(ipc::kNoTeam));
  }
  // As for a link: a relay link still being made is waited for, one that failed is not (the client then
  // says what that means for the code).
  co_await peer::wait_relay(*net, zn::net::lengthened(std::chrono::seconds(5)));
  const std::uint64_t hours = std::clamp<std::uint64_t>(req.hours, 1, 720);
  const std::string code = draw_code();
  const std::string secret = team::code_secret(code);
  const std::int64_t expires = util::now_ms() + static_cast<std::int64_t>(hours) * 3'600'000;
  team::TeamState t;
  team::TeamLinkContents contents;
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    if (!g.team) throw Error("not in a team", std::string(ipc::kNoTeam));
    t = *g.team;
    std::optional<std::string> person;
    if (req.me) person = s->person;
    team::Invite inv{team::invite_hash(secret), expires, person, std::nullopt,
                     team::signer_ts(t, s->store->machine_key, 0, {}), false};
    team::put_invite(t, s->store->machine_key, inv, g.team.edit_context());
    team::prune(t);
    contents = team_link_contents(*s, t, secret);
    // The ledger and the code's entry land together or not at all, and memory follows only once they
    // have: a restart never brings back an invite that failed.
    const std::string text = shareable_ledger_text(t);
    store::Savepoint both(g.db.connection, "invite");
    store::kv_put(g.db, "team", text);
    if (!t.meta.body.relay) store::kv_put(g.db, std::string(kCodePrefix) + code, std::to_string(expires));
    both.commit();
    g.team = t;
  }
  peer::broadcast(*net, net::Wire{net::wire::State{t}});
  if (!t.meta.body.relay)
    co_await peer::start_invite_listener(net, quic::SecretKey::from_seed(team::code_endpoint_key(code).seed()),
                                        std::nullopt, net::mdns_enabled(s->store->config.lan), expires);
  ipc::InviteInfo info;
  info.ticket = team::encode_team_link(contents);
  info.code = t.meta.body.relay ? info.ticket : code;
  info.hours = hours;
  co_return info;
}

namespace {

// The ledger a member machine sent, merged into an empty one of the same team so that only what passes
// the merge's rules stays; fails when its founding entry or its metadata does not verify.
team::TeamState verified_ledger(const team::TeamState& received, const team::Context& given) {
  // The merge checks every signature it takes once; the meta checked again below is found among them.
  team::CheckedSignatures checked;
  team::Context ctx = given;
  ctx.checked = &checked;
  team::TeamState merged;
  merged.id = received.id;
  merged.founder = received.founder;
  merged.meta = received.meta;
  team::merge_state(merged, received, ctx);
  const auto admitted = team::admitted_endpoints(merged);
  if (!admitted.count(merged.founder)) throw Error("the team's founding entry does not verify");
  if (!admitted.count(merged.meta.by) || !team::verify_meta(merged.meta, merged.id, &checked))
    throw Error("team metadata does not verify");
  return merged;
}

asio::awaitable<ipc::TeamInfo> join_with_invite(daemon::SharedPtr s, const std::string& invite,
                                                const std::string& person, const std::optional<std::string>& proof,
                                                const std::optional<std::string>& account,
                                                const std::optional<std::string>& team_seen, bool invited_person) {
  const team::Context ctx;
  const std::string name = util::slug(person);
  if (name.empty()) throw Error("your name needs letters or digits");
  std::string secret, team_id;
  std::vector<quic::EndpointAddr> machines;
  std::optional<std::string> relay;
  if (auto code = team::parse_code(invite)) {
    secret = team::code_secret(*code);
    machines.push_back(quic::EndpointAddr{quic::EndpointId{team::code_endpoint_key(*code).public_key()}, {}, {}});
  } else if (invite.find("tl1-") != std::string::npos || invite.find("vantor1") != std::string::npos) {
    const team::TeamLinkContents link = team::parse_link(invite);
    machines = endpoint_addrs_from_link(link);
    team_id = link.team_id;
    secret = link.secret;
    relay = link.team_relay;
  } else {
    throw Error("that's not an invite code (four words, like plum-tiger-lake-orbit)");
  }
  const crypto::SigningKey& key = s->store->machine_key;
  net::FallbackEndpoint bound = co_await net::bind_with_fallback(quic::SecretKey::from_seed(key.seed()), relay,
                                                                 net::mdns_enabled(s->store->config.lan));
  teamops::JoinRequest request{team_id, secret, name, s->store->machine, proof, proof.has_value(), proof && account,
                               invited_person};
  teamops::JoinOutcome outcome;
  std::optional<Error> failure;
  try {
    outcome = co_await teamops::join_via_link(bound.endpoint, bound.relays, machines, request);
    if (!outcome.state && outcome.error->code() == ipc::kSameAccountNeedsOwner) {
      const Error first = *outcome.error;
      if (outcome.unreached) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await pause.async_wait(asio::use_awaitable);
        outcome = co_await teamops::join_via_link(bound.endpoint, bound.relays, machines, request);
      }
      if (!outcome.state) {
        request.owner_only = false;
        outcome = co_await teamops::join_via_link(bound.endpoint, bound.relays, machines, request);
        if (!outcome.state && outcome.error->code() == ipc::kNameTaken)
          outcome.error = first;
      }
    }
  } catch (...) {
    failure = Error::from_current_exception();
  }
  co_await bound.endpoint.close();
  if (failure) throw *failure;
  // The answering machine's words name its own command; these name this machine's.
  if (!outcome.state && outcome.error->code() == ipc::kNameTaken)
    throw Error(name_taken_text(name, render::program_command().text()), std::string(ipc::kNameTaken));
  if (!outcome.state) throw *outcome.error;

  team::TeamState merged = verified_ledger(*outcome.state, ctx);
  std::string label;
  if (const auto* m = team::find_member(merged, outcome.answered.bytes))
    label = fmt::format("{} on {}", m->body.person, m->body.machine);
  else
    label = outcome.answered.hex().substr(0, 10);
  if ((!team_id.empty() && team_id != merged.id) || !team::is_active_member(merged, key.public_key()))
    throw Error("the team did not add this machine");
  if (account) {
    auto claims = team::attestation_claims(merged.attestations, outcome.answered.bytes, ctx);
    if (!team::is_active_member(merged, outcome.answered.bytes) || !claims || claims->sub != *account)
      throw Error("the machine that let this one in is not signed in to this zephanor account");
  }
  if (proof) team::add_attestation(merged, key.public_key(), *proof, ctx);
  // The name the team admitted this machine under: an invite for one person's own machines gives its own.
  const std::string admitted_as = team::find_member(merged, key.public_key())->body.person;
  ipc::TeamInfo info = fresh_info(merged, admitted_as, s->store->machine);
  // Put together before the lock: its history's engine is a whole history taken, every record judged.
  team::prune(merged);
  const std::string text = shareable_ledger_text(merged);
  team::HeldLedger ready(std::move(merged));
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    // A successful join is never silently replaced by another one that ran meanwhile.
    const std::optional<std::string> now_id = g.team ? std::optional(g.team->id) : std::nullopt;
    if (now_id != team_seen) throw Error("this machine joined a team meanwhile");
    store::kv_put(g.db, "team", text);
    g.team = std::move(ready);
  }
  daemon::log(fmt::format("joined team {} as {}: let in by {}", info.name, admitted_as, label));
  co_return info;
}

// How long the machine that made a link of this machine's own team has to say whether it still counts
// this one in.
constexpr std::chrono::seconds kAskInviterLimit{10};

// The link of `invite` when it is one of team `held` made by a machine `held` counts in; none for a code,
// another team's link, or one naming another maker. Anyone who has seen a link of the team can write one
// naming its own endpoint: only a member is asked.
std::optional<team::TeamLinkContents> link_of_team(const std::string& invite, const team::TeamState& held) {
  if (team::parse_code(invite) ||
      (invite.find("tl1-") == std::string::npos && invite.find("vantor1") == std::string::npos))
    return std::nullopt;
  try {
    team::TeamLinkContents link = team::parse_link(invite);
    if (link.team_id != held.id || link.endpoints.empty()) return std::nullopt;
    if (team::is_active_member(held, link.endpoints.front())) return link;
    daemon::log(fmt::format("not asking {} whether this machine is still in the team: not a member of it",
                            peer::short_id(quic::EndpointId{link.endpoints.front()})));
  } catch (...) {
    // The join that follows reads the link again and says what is wrong with it.
  }
  return std::nullopt;
}

// What `inviter` tells this machine on the team protocol, as a daemon dialling a teammate opens: a
// member answers with its hello (none), a machine that holds this one out sends the ledger a former
// member gets (its removal or leave and what checks them) and turns it away. A failure is no answer.
// Only the hello goes out: the link names whom to ask, and anyone can write a link of a team whose id it
// has seen, so the question carries nothing of the ledger.
asio::awaitable<std::optional<team::TeamState>> inviters_word(const quic::Endpoint& endpoint, quic::EndpointAddr inviter,
                                                              std::string team_id) {
  const quic::EndpointId id = inviter.id;
  try {
    // The dial proves the answering key is the inviter's.
    quic::Connection conn = co_await endpoint.connect(std::move(inviter), std::string(peer::kTeamAlpn));
    std::optional<team::TeamState> told;
    try {
      quic::BiStream stream = co_await conn.open_bi();
      co_await net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{std::move(team_id), net::kProtocolVersion}}));
      // A former member's exchange sends its ledger first; a member's connection its hello.
      for (int frames = 0; frames < 3 && !told; ++frames) {
        net::Wire frame = net::read_wire(co_await net::read_frame_text(stream.recv));
        if (std::holds_alternative<net::wire::Hello>(frame.kind)) break;
        if (auto* st = std::get_if<net::wire::State>(&frame.kind)) told = std::move(st->state);
      }
    } catch (...) {
      conn.close(0, "bye");
      throw;
    }
    conn.close(0, "bye");
    co_return told;
  } catch (...) {
    daemon::log(fmt::format("couldn't ask {} whether this machine is still in the team: {}", peer::short_id(id),
                            current_error_text()));
  }
  co_return std::nullopt;
}

// Asks the machine that made `link`, of the team this machine holds, whether it still counts this one
// in, with the team network stopped (the machine's key is on one endpoint at a time). Where its ledger
// takes this machine out, the team is forgotten as any removal is, and true comes back: the join goes
// on as a machine in no team. A removed machine invited back before the news reached it was refused
// until it did.
asio::awaitable<bool> heard_own_removal(daemon::SharedPtr s, const team::TeamLinkContents& link,
                                        team::TeamState held) {
  const crypto::SigningKey& key = s->store->machine_key;
  std::vector<quic::EndpointAddr> machines = endpoint_addrs_from_link(link);
  if (machines.front().id.bytes == key.public_key()) co_return false;
  net::FallbackEndpoint bound = co_await net::bind_with_fallback(quic::SecretKey::from_seed(key.seed()), link.team_relay,
                                                                 net::mdns_enabled(s->store->config.lan));
  std::optional<team::TeamState> told;
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, zn::net::lengthened(kAskInviterLimit));
    auto raced = co_await (inviters_word(bound.endpoint, std::move(machines.front()), held.id) ||
                           limit.async_wait(asio::use_awaitable));
    if (raced.index() == 0) told = std::get<0>(std::move(raced));
  }
  co_await bound.endpoint.close();
  if (!told) co_return false;
  // Only a ledger that takes this machine out is taken: a refused join changes nothing here.
  try {
    team::merge_state(held, *told);
  } catch (...) {
    daemon::log("ignoring the team state of the machine that made the invite: " + current_error_text());
    co_return false;
  }
  if (team::is_active_member(held, key.public_key())) co_return false;
  const peer::MergeOutcome merged = merge_state(*s, std::move(*told));
  if (merged.kind == peer::MergeOutcome::Kind::failed)
    daemon::log("ignoring the team state of the machine that made the invite: " + merged.error);
  if (merged.kind != peer::MergeOutcome::Kind::changed || merged.still_in) co_return false;
  daemon::log("this machine was removed from the team");
  // An unsaved removal is saved again until it lands; the join's ledger, once saved, takes its place.
  forget_team(s);
  co_return true;
}

}  // namespace

asio::awaitable<ipc::TeamInfo> join(daemon::SharedPtr s, std::string invite, std::string person,
                                    std::optional<std::string> proof, std::optional<std::string> account,
                                    bool invited_person) {
  const team::Context ctx;
  const auto me = s->store->machine_key.public_key();
  if (proof) {
    auto claims = team::check_signin_proof(*proof, me, std::max<std::int64_t>(ctx.now_seconds(), 0), ctx.trusted(), true);
    person = claims.name;
    if (team::parse_code(invite))
      throw Error("signing in joins a team with its link, not a four-word code: ask for the team link");
  }
  auto held = team_snapshot(*s);
  bool stopped = false, removal_heard = false;
  if (held) {
    std::vector<std::string> names;
    const auto admitted = team::active_member_endpoints(*held);
    for (const auto& [_, m] : held->members) {
      if (!m.body.active || !admitted.count(m.body.endpoint) || m.body.endpoint == me) continue;
      if (names.empty() || names.back() != m.body.person) names.push_back(m.body.person);
    }
    std::optional<Error> in_team;
    std::optional<team::TeamLinkContents> own_link;
    if (!names.empty()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      in_team = Error(fmt::format("already in team '{}' (with {}). To switch, run `{} leave`, then join again",
                                  team::blank_control_chars(held->meta.body.name), joined, program_text()));
      // A link of this very team may come from a member that removed this machine: it says so.
      own_link = link_of_team(invite, *held);
      // A four-word code names no team: it may be for this one, from a member that removed this machine
      // while the news has not come. `leave` would then only say the removal; the team's link finds it out.
      if (!own_link && team::parse_code(invite))
        throw Error(fmt::format("already in team '{}' (with {}) as far as this machine knows. If it was removed from "
                                "that team, join with the team's link instead (`{} link` on a teammate's machine "
                                "shows it): joining by it finds that out. To switch teams, run `{} leave`, then join "
                                "again",
                                team::blank_control_chars(held->meta.body.name), joined, program_text(),
                                program_text()));
      if (!own_link) throw *in_team;
    }
    {
      auto guard = co_await s->network_start_lock.lock();
      co_await stop_team_network(s);
      stopped = true;
    }
    if (own_link) {
      bool removed = false;
      try {
        removed = co_await heard_own_removal(s, *own_link, *held);
      } catch (...) {
        daemon::log("couldn't ask the machine that made the invite: " + current_error_text());
      }
      if (!removed) {
        try {
          co_await start_team_network_locked(s);
        } catch (...) {
          daemon::log("network not started again after the refused join: " + current_error_text());
        }
        throw *in_team;
      }
      held.reset();
      removal_heard = true;
    }
  }
  std::optional<std::string> seen = held ? std::optional(held->id) : std::nullopt;
  std::optional<Error> failure;
  ipc::TeamInfo info;
  try {
    info = co_await join_with_invite(s, invite, person, proof, account, seen, invited_person);
  } catch (...) {
    failure = Error::from_current_exception();
  }
  if (failure) {
    daemon::log("couldn't join: " + failure->short_form());
    // Out of the team now: the daemon starts again without one, as after any removal.
    if (removal_heard) s->exit_soon();
    else if (stopped) {
      try {
        co_await start_team_network_locked(s);
      } catch (...) {
        daemon::log("network not started again after the failed join: " + current_error_text());
      }
    }
    throw *failure;
  }
  co_return info;
}

namespace {

// How long a joiner has to send its request once connected: it has it ready before it dials.
constexpr std::chrono::seconds kJoinRequestLimit{10};

struct Opened {
  quic::BiStream stream;
  std::optional<teamops::JoinRequest> request;
  std::exception_ptr failure;
};

// The joiner's stream and request, or why none came; a failure is a result, so the race with the
// limit below ends at once.
asio::awaitable<Opened> read_join_request(quic::Connection conn) {
  Opened o;
  try {
    o.stream = co_await conn.accept_bi();
    o.request = co_await net::read_frame<teamops::JoinRequest>(o.stream.recv);
  } catch (...) {
    o.failure = std::current_exception();
  }
  co_return o;
}

}  // namespace

asio::awaitable<void> serve_join(daemon::SharedPtr s, quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                 quic::EndpointId peer, std::optional<quic::EndpointId> listener) {
  // A connection that never sends its request is closed at the limit rather than held open.
  asio::steady_timer request_limit(co_await asio::this_coro::executor, zn::net::lengthened(kJoinRequestLimit));
  auto raced = co_await (read_join_request(conn) || request_limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    conn.close(0, "no join request in time");
    throw Error("sent no join request in time; closed");
  }
  Opened opened = std::move(std::get<0>(raced));
  if (opened.failure) std::rethrow_exception(opened.failure);
  auto& stream = opened.stream;
  const teamops::JoinRequest request = std::move(*opened.request);
  teamops::JoinReply reply;
  std::string state_text;  // the ledger as saved: the reply carries the same text
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    AdmitResult r = admit(g.team.ledger(), s->store->machine_key, request, peer.bytes, g.team.edit_context());
    if (r.state) {
      try {
        state_text = save_and_install(g, *r.state);
        reply.state = std::move(r.state);
      } catch (...) {
        // The joiner gets a sentence of its own; the cause stays in this machine's log.
        net::log(fmt::format("couldn't let {} in: {}", peer::short_id(peer), current_error_text()));
        reply.error = "the machine that answered could not add this one to the team; ask a teammate to look at its log";
      }
    } else {
      reply.error = std::move(r.refusal);
    }
  }
  std::exception_ptr delivery;
  try {
    if (reply.state) {
      if (auto net = daemon::read_network(*s)) peer::broadcast(*net, net::Wire{net::wire::State{*reply.state}});
      // The joiner's own texts, blanked: they must not forge log lines.
      net::log(fmt::format("{} joined as {} on {}", peer::short_id(peer), team::blank_control_chars(request.person),
                           team::blank_control_chars(request.machine)));
    }
    co_await net::write_frame(stream.send,
                              reply.state ? teamops::join_reply_ok_json(state_text) : teamops::join_reply_json(reply));
    co_await stream.send.finish();
    asio::steady_timer limit(co_await asio::this_coro::executor, zn::net::lengthened(std::chrono::seconds(5)));
    co_await (conn.closed() || limit.async_wait(asio::use_awaitable));
  } catch (...) {
    delivery = std::current_exception();
  }
  // A code's endpoint lets in one machine only, whatever came after the admission: a joiner that read
  // the reply and closed at once makes the last steps above fail.
  if (reply.state && listener && network) peer::stop_invite_listener(*network, *listener);
  if (delivery) std::rethrow_exception(delivery);
}

}  // namespace zn::teamops
