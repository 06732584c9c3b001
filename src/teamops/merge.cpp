// A teammate's ledger merged here, and this machine's removal when one finds it out.
#include "teamops/merge.hpp"

#include "daemon/state/log.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "store/kv.hpp"
#include "team/carried.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "teamops/removal.hpp"
#include "teamops/state.hpp"

namespace zn::teamops {

peer::MergeOutcome merge_state(daemon::Shared& s, team::TeamState received) {
  // The merge runs on a copy outside the state lock, which is held only to take the copy and to put
  // the result in its place; should the ledger change meanwhile, the merge runs again on the new one.
  // The result takes the ledger's place only once it is saved: a failed save leaves memory as it was,
  // so nothing is broadcast that this machine did not keep.
  peer::MergeOutcome out;
  const quic::EndpointId me{s.store->machine_key.public_key()};
  for (;;) {
    std::optional<team::TeamState> base;
    std::shared_ptr<const team::History> held_history, united;
    {
      daemon::StateLock lock(s);
      base = s.store->guarded.team.ledger();
      held_history = s.store->guarded.team.history();
    }
    if (!base) return out;
    team::TeamState merged = *base;
    try {
      team::Context ctx;
      ctx.held_history = held_history.get();
      ctx.united_history = &united;
      const bool changed = team::merge_state(merged, received, ctx);
      // A departed machine's leave that counts is witnessed here, while this machine stands, with what
      // of its key this machine holds: the team then weighs that key's later records by its members'
      // word, not the departed key's own. The ledger goes out as a merge's does.
      const bool witnessed = team::witness_leaves(merged, s.store->machine_key);
      // A ledger written before the history gets its start here on the founder's machine, should the
      // store's opening not have given it one (the founder was out then, or it merged first).
      const bool started = team::start_history(merged, s.store->machine_key);
      if (!changed && !witnessed && !started) {
        out.kind = peer::MergeOutcome::Kind::unchanged;
        return out;
      }
    } catch (...) {
      out.kind = peer::MergeOutcome::Kind::failed;
      out.error = Error::from_current_exception().short_form();
      return out;
    }
    const auto before = active_endpoints(*base);
    // Worked out here, off the lock: the ledger put in place keeps it for every frame's question.
    team::AdmittedSet active = team::active_member_endpoints(merged);
    std::set<quic::EndpointId> after;
    for (const auto& e : active) after.insert(quic::EndpointId{e});
    // What a removed or departed machine signed that its removal or leave now voids: no signed record
    // says so, so the log does.
    const std::vector<std::string> aside = team::set_aside(merged, {&*base, &received});
    // The machine that made the team link's invite has gone: a member that notices replaces the link
    // (two that do so at once agree on the newer one).
    if (after.count(me) && base->link && !team::link_works(merged)) {
      team::Context ctx;
      ctx.held_history = united ? united.get() : held_history.get();
      team::rotate_link(merged, s.store->machine_key, ctx);
    }
    // Off the lock too, on the engine held: only the records the merge brought are judged.
    std::shared_ptr<const team::History> history = team::engine_of(merged, united ? united : held_history);
    // Checked before it is saved or sent, off the lock: a member never makes a ledger its teammates would
    // refuse. (One that counts this machine out is not saved: the team is forgotten.)
    std::string text;
    if (after.count(me)) {
      try {
        text = ledger_text(merged);
      } catch (...) {
        out.kind = peer::MergeOutcome::Kind::failed;
        out.error = Error::from_current_exception().context("the merged ledger is not kept").short_form();
        return out;
      }
    }
    daemon::StateLock lock(s);
    auto& current = s.store->guarded.team;
    if (current.ledger() != base) continue;
    out.still_in = after.count(me) > 0;
    out.leaving = !out.still_in && s.leaving;
    out.relay_changed = merged.meta.body.relay != base->meta.body.relay;
    for (const auto& id : before)
      if (!after.count(id)) out.gone.push_back(id);
    if (out.still_in) {
      try {
        store::kv_put(s.store->guarded.db, "team", text);
      } catch (...) {
        out.kind = peer::MergeOutcome::Kind::failed;
        out.error = Error::from_current_exception().context("the merged ledger could not be saved").short_form();
        out.gone.clear();
        return out;
      }
    }
    current = team::HeldLedger(merged, std::move(active), std::move(history));
    out.kind = peer::MergeOutcome::Kind::changed;
    out.merged = std::move(merged);
    lock.unlock();
    for (const auto& line : aside) daemon::log(line);
    return out;
  }
}

namespace {

constexpr auto kRemovalRetry = std::chrono::seconds(2);

// Saves a removal whose save failed until it lands, then restarts as a removal does. A ledger in
// memory again (a join meanwhile) has taken the removal's place: nothing is left to save then. The
// failures are not logged again: forget_team said it once, and this runs every 2 s.
asio::awaitable<void> keep_removal(daemon::SharedPtr s) {
  for (;;) {
    co_await rt::sleep_for(kRemovalRetry);
    {
      daemon::StateLock lock(*s);
      if (!s->removal_unsaved) co_return;
      if (s->store->guarded.team) {
        s->removal_unsaved = false;
        co_return;
      }
      try {
        s->save_removal();
      } catch (...) {
        continue;  // the first failure was logged; the next try comes in kRemovalRetry
      }
      s->removal_unsaved = false;
    }
    daemon::log("this machine's removal from the team is saved now; restarting");
    s->exit_soon();
    co_return;
  }
}

}  // namespace

bool forget_team(const daemon::SharedPtr& s) {
  {
    daemon::StateLock lock(*s);
    auto& g = s->store->guarded;
    // Out of the team from now on for this process, saved or not.
    if (g.team)
      s->removed_from = serialize_removal(removal_of(*g.team, s->store->machine_key.public_key()));
    g.team.reset();
    try {
      s->save_removal();
      s->removal_unsaved = false;
    } catch (...) {
      s->removal_unsaved = true;
      daemon::log("this machine's removal from the team is not saved (it is saved again every 2 s, and the "
                  "daemon restarts once it is): " + current_error_text());
    }
    try {
      store::kv_delete_prefix(g.db, "presence:");
    } catch (const std::exception&) {
      daemon::log("the former teammates' presence is not deleted: " + current_error_text());
    }
    try {
      g.db.connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
      // It only empties the write-ahead log, which the stop's checkpoint does as well.
    }
    if (!s->removal_unsaved) return true;
  }
  rt::spawn_detached(rt::Runtime::current().executor(), "keep_removal", keep_removal(s));
  return false;
}

}  // namespace zn::teamops
