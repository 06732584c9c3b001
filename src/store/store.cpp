#include "store/store.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "store/kv.hpp"
#include "team/carried.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"

namespace zn::store {

void drop_bad_member_names(team::TeamState& state) {
  std::erase_if(state.members, [](const auto& entry) {
    const auto& body = entry.second.body;
    return !team::is_member_name(body.person) || !team::is_member_name(body.machine);
  });
}

namespace {

void default_log(const std::string& text) { util::log_line(text); }

}  // namespace

std::shared_ptr<Store> open(crypto::SigningKey key, const LogFn& log) {
  config::Config config = config::load_config();
  const auto dir = util::state_dir();
  const auto path = dir / fmt::format("{}.db", util::db_base_name(dir));
  Database db = open_database(path, dir / "inbox");
  // A daemon that was killed left its write-ahead log at its largest: emptied now, not at the next
  // clean stop. The store works as well without it, so a failure is only logged.
  try {
    checkpoint_wal(db);
  } catch (const Error& e) {
    (log ? log : LogFn(default_log))("write-ahead log not emptied at start: " + e.short_form());
  }

  std::optional<team::TeamState> team;
  if (auto text = kv_get(db, "team")) {
    try {
      team = team::team_state_from_json(*text);
    } catch (const Error& e) {
      // The entry stays as it is; the machine runs as in no team until the ledger is saved again.
      (log ? log : LogFn(default_log))(fmt::format("the saved team doesn't read, so running without one: {}",
                                                   e.message()));
    }
  }
  if (team) drop_bad_member_names(*team);
  // A ledger written before the history gets its start on the founder's machine, saved before it is held:
  // one not saved is not signed (a start sent out and then signed again would give the team two).
  if (team && team::start_history(*team, key)) {
    try {
      team::check_ledger_size(*team);
      kv_put(db, "team", team::team_state_json(*team));
    } catch (const Error& e) {
      (log ? log : LogFn(default_log))("the team's history is not started: " + e.short_form());
      team->history.clear();
    }
  }

  std::string person;
  std::string machine;
  const team::Signed<team::Member>* own = team ? team::find_member(*team, key.public_key()) : nullptr;
  if (own) {
    person = own->body.person;
    machine = own->body.machine;
  } else {
    person = config::default_person(config.person);
    machine = util::machine_name();
  }

  const std::int64_t started_at = util::now_ms();
  return std::make_shared<Store>(std::move(person), std::move(machine), std::move(config), std::move(key),
                                 Guarded{std::move(db), team::HeldLedger(std::move(team)), {}}, started_at);
}

}  // namespace zn::store
