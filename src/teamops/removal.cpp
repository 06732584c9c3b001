/*
 * Keeps what is known of this machine's removal once the ledger itself is dropped. removal_of
 * draws the names from the ledger, so forget_team calls it before it resets the team, and
 * serialize_removal makes the JSON text to be stored. Later removal_notice reads that text back
 * through saved_removal, under the state lock, and removal_text words it.
 */
#include "teamops/removal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/program.hpp"
#include "store/kv.hpp"
#include "team/edit.hpp"

namespace zn::teamops {

Removal Removal::from_json(const json::Value& v) {
  auto o = v.record("struct Removal", 4);
  Removal r;
  r.team = o.req<std::string>("team");
  r.machine = o.req<std::string>("machine");
  r.by_person = o.opt<std::string>("by_person");
  r.by_machine = o.opt<std::string>("by_machine");
  o.finish();
  return r;
}

std::string serialize_removal(const Removal& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["team"] = r.team;
  o["machine"] = r.machine;
  if (r.by_person) o["by_person"] = *r.by_person;
  if (r.by_machine) o["by_machine"] = *r.by_machine;
  // Bytes that are not UTF-8 are replaced, where the default handler would throw: forget_team
  // calls this outside its try blocks, before it drops the team.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Removal removal_of(const team::TeamState& ledger, const team::EndpointId& me) {
  Removal r;
  r.team = team::blank_control_chars(ledger.meta.body.name);
  const auto* mine = team::find_member(ledger, me);
  if (!mine) return r;
  r.machine = team::blank_control_chars(mine->body.machine);
  // A record still active, or one this machine signed itself by leaving, has no remover to name.
  if (mine->body.active || mine->by == me) return r;
  if (const auto* remover = team::find_member(ledger, mine->by)) {
    r.by_person = team::blank_control_chars(remover->body.person);
    r.by_machine = team::blank_control_chars(remover->body.machine);
  }
  return r;
}

std::optional<Removal> saved_removal(daemon::Shared& s) {
  std::optional<std::string> text;
  try {
    text = store::kv_get(s.store->guarded.db, kRemovedFromKey);
    if (!text) return std::nullopt;
    return json::read<Removal>(*text);
  } catch (const std::exception&) {
    // A note that cannot be read leaves the plain "not in a team" words: nothing depends on it.
    return std::nullopt;
  }
}

std::string removal_text(const Removal& r) {
  const std::string cmd = render::program_command().text();
  std::string what = r.machine.empty() ? std::string("this machine") : fmt::format("this machine ({})", r.machine);
  what += fmt::format(" was removed from the team '{}'", r.team);
  // The remover is named only when both halves are known, as in "this machine (m1) was removed
  // from the team 'ops' by ann on m2".
  if (r.by_person && r.by_machine) what += fmt::format(" by {} on {}", *r.by_person, *r.by_machine);
  return fmt::format("{}; to come back, ask a teammate for a new invite and run `{} join <invite>`, or start a "
                     "team of your own with `{} init <team>`",
                     what, cmd, cmd);
}

std::optional<std::string> removal_notice(daemon::Shared& s) {
  // One hold of the lock covers the team check and the read, so a join cannot fall between them.
  daemon::StateLock lock(s);
  if (s.store->guarded.team) return std::nullopt;
  auto r = saved_removal(s);
  if (!r) return std::nullopt;
  return removal_text(*r);
}

}  // namespace zn::teamops
