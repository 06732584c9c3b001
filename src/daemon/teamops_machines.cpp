/*
 * Builds the answers about the team's machines and message counts from short reads of the shared
 * state. The ledger is copied by team_snapshot and the network handle is taken by read_network, so
 * the rows are put together without the state mutex. team_info joins the machine rows, the relay
 * state and the day counts into one record. The functions here take the state mutex themselves, so
 * call them with it released.
 */
#include "daemon/teamops_machines.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "daemon/team_snapshot.hpp"
#include "peer/network.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"

#include <set>

#include <algorithm>
#include <tuple>
#include "render/program.hpp"
#include "rt/error.hpp"
#include "util/time.hpp"

namespace zn::daemon::teamops {

std::vector<ipc::MachineInfo> machine_infos(Shared& s) {
  // The store must be open by now: it is read here without a check, ahead of the team lookup.
  const quic::EndpointId own{s.store->machine_key.public_key()};
  ipc::MachineInfo me;
  me.person = s.person;
  me.machine = s.machine;
  me.endpoint = own.hex();
  me.is_me = true;
  me.online = true;
  auto ledger = team_snapshot(s);
  auto net = read_network(s);
  if (!ledger) return {me};
  const auto admitted = team::admitted_endpoints(*ledger);
  // A person is verified when one of their active admitted machines holds a valid proof in their name.
  std::set<std::string> verified;
  {
    // next_active_member moves the cursor itself, which is what ends the loop.
    auto cursor = ledger->members.cbegin();
    while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), admitted))
      if (auto claims = team::valid_attestation(ledger->attestations, m->body.endpoint);
          claims && claims->name == m->body.person)
        verified.insert(m->body.person);
  }
  std::vector<ipc::MachineInfo> rows{me};
  // The first flag belongs to the person, so another machine's proof can set it; has_proof looks
  // at this machine's own endpoint.
  rows[0].verified = verified.count(s.person) > 0;
  rows[0].has_proof = team::has_valid_proof(*ledger, own.bytes);
  std::map<quic::EndpointId, net::PeerEntry> peers;
  if (net) peers = net::snapshot_peers(*net);
  auto cursor = ledger->members.cbegin();
  while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), admitted)) {
    const quic::EndpointId id{m->body.endpoint};
    if (id == own) continue;
    ipc::MachineInfo row;
    row.person = m->body.person;
    row.machine = m->body.machine;
    row.endpoint = id.hex();
    if (net) {
      std::shared_ptr<net::PeerLink> link;
      {
        // The lock covers only the copy of the handle; the shared pointer keeps the link alive
        // while its paths are read below.
        std::lock_guard lock(net->conns_mu);
        if (auto it = net->conns.find(id); it != net->conns.end()) link = it->second.connection;
      }
      if (link) {
        const quic::PathSnapshot paths = link->paths();
        for (const auto& p : paths.paths) {
          // Only the selected path is reported; with none selected, link and rtt_ms stay unset.
          if (!paths.selected || p.id != *paths.selected) continue;
          row.link = p.relay ? "relay" : "direct";
          row.rtt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(p.rtt).count());
        }
      }
      row.online = net::is_connected(*net, id);
    }
    // A last_seen below 1 counts as never seen and leaves the field unset.
    if (auto it = peers.find(id); it != peers.end() && it->second.last_seen >= 1) row.last_seen = it->second.last_seen;
    row.verified = verified.count(row.person) > 0;
    row.has_proof = team::has_valid_proof(*ledger, id.bytes);
    rows.push_back(std::move(row));
  }
  // The sort starts after this machine's row, which keeps it first.
  std::stable_sort(rows.begin() + 1, rows.end(), [](const ipc::MachineInfo& a, const ipc::MachineInfo& b) {
    return std::tie(a.person, a.machine) < std::tie(b.person, b.machine);
  });
  return rows;
}

ipc::TeamInfo team_info(Shared& s) {
  auto team = team_snapshot(s);
  if (!team) {
    const std::string cmd = main::program_command().text();
    throw Error(fmt::format("not in a team yet: `{} init <team>` or `{} join <invite>`", cmd, cmd));
  }
  ipc::TeamInfo info;
  info.team_id = team->id;
  info.name = team::blank_control_chars(team->meta.body.name);
  info.team_name = info.name;
  info.relay = team->meta.body.relay;
  if (auto net = read_network(s)) {
    bool on = false;
    // One connected relay is enough, whatever the others report.
    for (const auto& st : net->endpoint.relay_status()) on = on || st.state == quic::RelayState::connected;
    info.relay_connected = on;
  }
  info.person = s.person;
  info.machine = s.machine;
  info.machines = machine_infos(s);
  info.features = {"files"};
  info.messages = day_counts(s);
  if (auto net = read_network(s)) info.udp = ipc::UdpPort{net->udp.port, net->udp.fixed, net->udp.fell_back};
  return info;
}

// Negative counts become 0, since the cast to unsigned would turn -1 into 18446744073709551615.
ipc::DayCount day_count_from_row(const store::Statement& row) {
  return ipc::DayCount{row.text(0), static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(1), 0)),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(2), 0))};
}

std::vector<ipc::DayCount> day_counts(Shared& s) {
  std::vector<ipc::DayCount> out;
  std::lock_guard lock(s.mu());
  try {
    auto st = s.store->guarded.db.connection.prepare(
        "SELECT day, sent, received FROM counts WHERE day BETWEEN date(?1 / 1000, 'unixepoch', ?2) "
        "AND date(?1 / 1000, 'unixepoch', ?3) ORDER BY day");
    // Both ends of the range are included and the dates are UTC: on 10 March it covers 4 to 11
    // March.
    st.bind(1, util::now_ms()).bind(2, "-6 days").bind(3, "+1 day");
    while (st.step()) out.push_back(day_count_from_row(st));
  } catch (const std::exception&) {
    // A failure partway drops the rows already read, so a partial list is not returned.
    out.clear();
  }
  return out;
}

}  // namespace zn::daemon::teamops
