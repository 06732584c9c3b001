#pragma once
// Making a team, showing its link, and joining one: the asking side (join) and the admitting side
// (serve_join, admit).

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "teamops/join_protocol.hpp"
#include "team/edit.hpp"
#include "team/invite.hpp"

namespace zn::teamops {

// The admission checks and steps for joiner `joiner` against `ledger` (none: not in a team): the
// ledger with the admission, or the refusal. The caller saves it and puts it in place.
struct AdmitResult {
  std::optional<team::TeamState> state;
  std::string refusal;
};
AdmitResult admit(const std::optional<team::TeamState>& ledger, const crypto::SigningKey& key,
                  const teamops::JoinRequest& request, const team::EndpointId& joiner, const team::Context& ctx = {});

// One address per endpoint the link names, in its order.
std::vector<quic::EndpointAddr> endpoint_addrs_from_link(const team::TeamLinkContents& link);

// What a link made by this machine carries, with `secret` as its secret.
team::TeamLinkContents team_link_contents(daemon::Shared& s, const team::TeamState& ledger, const std::string& secret);

asio::awaitable<ipc::TeamInfo> create_team(daemon::SharedPtr s, ipc::req::CreateTeam req);
asio::awaitable<ipc::LinkInfo> link(daemon::SharedPtr s, ipc::req::Link req);
// A one-time four-word code; hours limited to 1..720.
std::string draw_code();
asio::awaitable<ipc::InviteInfo> invite(daemon::SharedPtr s, ipc::req::Invite req);
// `invited_person`: `person` is only a default (no `--as`); an invite for one person's own machines
// joins as that person.
asio::awaitable<ipc::TeamInfo> join(daemon::SharedPtr s, std::string invite, std::string person,
                                    std::optional<std::string> proof, std::optional<std::string> account,
                                    bool invited_person = false);

// The links an automatic join tries, in order: those that parse, each cut to its first machine, the
// ones that named the most machines first (ties keep the given order).
std::vector<std::string> auto_join_candidates(const std::vector<std::string>& links);
// Joins the first offered team that lets this machine in on its sign-in proof; a failed join is an
// answer, not an error. A join schedules the restart.
asio::awaitable<ipc::AutoJoinResult> auto_join(daemon::SharedPtr s, ipc::req::AutoJoin req);

// Writes the person name into config.toml.
void save_person_in_config(const std::string& person);
// What follows a saved team ledger (a join, a new team), after the reply: the person name goes into
// config.toml, then the restart, whose next daemon reads it. A failed write is only logged: the
// team stands, and the reply does not wait for a file that cannot change it.
void finish_team_change(daemon::SharedPtr s, std::string person);
// Deletes kv "auto_join_off" and the kept removal ("removed_from"): the machine is in a team again.
void clear_auto_join_off(daemon::Shared& s);

// One join exchange; `listener` is the code endpoint it came in on, stopped after an admission.
asio::awaitable<void> serve_join(daemon::SharedPtr s, quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                 quic::EndpointId peer, std::optional<quic::EndpointId> listener);

}  // namespace zn::teamops
