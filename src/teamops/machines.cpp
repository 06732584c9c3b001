/*
 * Gathers what the daemon reports about its team: the machine rows, the team's own details and the
 * daily message counts. team_info takes one snapshot of the ledger and hands it to machine_infos,
 * so the name and the rows describe the same ledger. Live connection details come from the
 * network, which may be absent; the fields that depend on it then keep their defaults. The state
 * lock is taken here only around the query for the counts.
 */
#include "teamops/machines.hpp"

#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "net/relay_check.hpp"
#include "crypto/encoding.hpp"
#include "teamops/snapshot.hpp"
#include "peer/network.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"

#include <set>

#include <algorithm>
#include <chrono>
#include <tuple>
#include "render/program.hpp"
#include "rt/error.hpp"
#include "store/kv.hpp"
#include "util/time.hpp"

namespace zn::teamops {

std::vector<ipc::MachineInfo> machine_infos(daemon::Shared& s) { return machine_infos(s, held_snapshot(s)); }

// The first row is this machine, filled from the daemon's own state rather than its ledger entry,
// and it is the only row when there is no ledger.
std::vector<ipc::MachineInfo> machine_infos(daemon::Shared& s, const team::HeldLedger& ledger) {
  const quic::EndpointId own{s.store->machine_key.public_key()};
  ipc::MachineInfo me;
  me.person = s.person;
  me.machine = s.machine;
  me.endpoint = own.hex();
  me.is_me = true;
  me.online = true;
  auto net = daemon::read_network(s);
  if (!ledger) return {me};
  const auto& admitted = ledger.active_set();
  // A person is verified when one of their active admitted machines holds a valid proof in their name.
  // Each proof is checked once: the machines that hold one are kept for their own rows.
  std::set<std::string> verified;
  // Holds machines, while verified holds persons. If one person has two machines and only one has
  // a proof in that name, both rows are verified but only one has has_proof. A proof in another
  // name counts for neither.
  std::set<team::EndpointId> proven;
  {
    auto cursor = ledger->members.cbegin();
    while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), admitted))
      if (auto claims = team::valid_attestation(ledger->attestations, m->body.endpoint);
          claims && claims->name == m->body.person) {
        verified.insert(m->body.person);
        proven.insert(m->body.endpoint);
      }
  }
  std::vector<ipc::MachineInfo> rows{me};
  rows.reserve(ledger->members.size() + 1);
  rows[0].verified = verified.count(s.person) > 0;
  rows[0].has_proof = team::has_valid_proof(*ledger, own.bytes);
  std::map<quic::EndpointId, peer::PeerEntry> peers;
  std::set<quic::EndpointId> reaching;
  if (net) {
    peers = peer::snapshot_peers(*net);
    reaching = peer::first_round_waiting(*net);
  }
  auto cursor = ledger->members.cbegin();
  while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), admitted)) {
    const quic::EndpointId id{m->body.endpoint};
    // This machine already has the first row.
    if (id == own) continue;
    ipc::MachineInfo row;
    row.person = m->body.person;
    row.machine = m->body.machine;
    row.endpoint = id.hex();
    if (net) {
      const std::shared_ptr<peer::PeerLink> link = peer::reaching_link(*net, id);
      if (link) {
        const quic::PathSnapshot paths = link->paths();
        for (const auto& p : paths.paths) {
          // Only the selected path describes the link; with none selected, link and rtt_ms stay
          // unset. The round trip is cut to whole milliseconds, so 1.9 ms shows as 1.
          if (!paths.selected || p.id != *paths.selected) continue;
          row.link = p.relay ? "relay" : "direct";
          row.rtt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(p.rtt).count());
        }
      }
      // A link alone is not enough: one unanswered for silent_limit or longer counts as offline,
      // though its path details stay in the row. reaching is set only for a machine that is not
      // online, so the two never hold together.
      row.online = link && link->unanswered_for() < net->silent_limit;
      row.reaching = !row.online && reaching.count(id) > 0;
    }
    // A last_seen below 1 is treated as no time at all and left out.
    if (auto it = peers.find(id); it != peers.end() && it->second.last_seen >= 1) row.last_seen = it->second.last_seen;
    row.verified = verified.count(row.person) > 0;
    row.has_proof = proven.count(m->body.endpoint) > 0;
    rows.push_back(std::move(row));
  }
  // Sorting starts after the first row to keep this machine in front. Rows with equal person and
  // machine names stay in ledger order.
  std::stable_sort(rows.begin() + 1, rows.end(), [](const ipc::MachineInfo& a, const ipc::MachineInfo& b) {
    return std::tie(a.person, a.machine) < std::tie(b.person, b.machine);
  });
  return rows;
}

ipc::TeamInfo team_info(daemon::Shared& s) {
  const team::HeldLedger team = held_snapshot(s);
  if (!team) {
    const std::string cmd = render::program_command().text();
    throw Error(fmt::format("not in a team yet: `{} init <team>` or `{} join <invite>`", cmd, cmd),
                std::string(ipc::kNoTeam));
  }
  ipc::TeamInfo info;
  info.team_id = team->id;
  info.name = team::blank_control_chars(team->meta.body.name);
  info.team_name = info.name;
  info.relay = team->meta.body.relay;
  const auto net = daemon::read_network(s);
  if (net) {
    bool on = false;
    for (const auto& st : net->endpoint.relay_status()) {
      on = on || st.state == quic::RelayState::connected;
      // The connected state is noted before this skip, so every relay counts towards it, while
      // only the first refusal found is reported.
      if (!st.refusal || info.relay_refusal) continue;
      // A relay that goes by another address than the team names it by: what the team can type.
      if (st.refusal->code == quic::kRefusedOtherUrl && st.refusal->answers_as) {
        // The typed form is used because the text ends up in a command for the user to enter.
        const std::string as = st.refusal->answers_as->typed();
        info.relay_refusal =
            fmt::format("{}: `{} relay {}` names it so for the team", zn::net::goes_by_another_url(st.url.typed(), as),
                        render::program_command().text(), as);
      } else {
        info.relay_refusal = fmt::format("the relay {} turns this machine away: {}", st.url.text(), st.refusal->reason);
      }
    }
    info.relay_connected = on;
  }
  info.person = s.person;
  info.machine = s.machine;
  // The one copy of the ledger serves the machine rows too.
  info.machines = machine_infos(s, team);
  info.features = {"files"};
  info.messages = day_counts(s);
  if (net) info.udp = ipc::UdpPort{net->udp.port, net->udp.fixed, net->udp.fell_back};
  return info;
}

namespace {

// The UTC day `days` after the day of `at_ms`, as the counts table writes it (YYYY-MM-DD).
std::string utc_day(std::int64_t at_ms, int days) {
  using namespace std::chrono;
  // Rounds down to the UTC day before adding. 90,000,000 ms is one day and one hour after the
  // epoch, so it falls on day 1, and days = -6 gives day -5. The zero padding makes text order
  // match date order.
  const auto day = floor<std::chrono::days>(sys_time<milliseconds>(milliseconds(at_ms))) + std::chrono::days(days);
  const year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::vector<ipc::DayCount> day_counts(daemon::Shared& s) {
  // The bounds are worked out here, so that the window of rows can be kept between requests.
  const std::int64_t now = util::now_ms();
  // The bounds run from six days back to tomorrow: on the 10th they are the 4th and the 11th.
  const std::string first = utc_day(now, -6), last = utc_day(now, 1);
  std::vector<store::DayCountRow> rows;
  try {
    daemon::StateLock lock(s);
    rows = store::counts_between(s.store->guarded.db, first, last);
  } catch (const std::exception&) {
    // A failed read gives an empty list, so team_info still answers without its counts.
    return {};
  }
  std::vector<ipc::DayCount> out;
  // Negative counts become 0 before the cast; -1 would otherwise turn into a huge unsigned number.
  for (const auto& r : rows)
    out.push_back(ipc::DayCount{r.day, static_cast<std::uint64_t>(std::max<std::int64_t>(r.sent, 0)),
                                static_cast<std::uint64_t>(std::max<std::int64_t>(r.received, 0))});
  return out;
}

}  // namespace zn::teamops
