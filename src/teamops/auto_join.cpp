#include <algorithm>

#include <fmt/format.h>

#include "daemon/state/log.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/join.hpp"
#include "store/kv.hpp"
#include "team/proof.hpp"
#include "text/unicode.hpp"

namespace zn::teamops {

std::vector<std::string> auto_join_candidates(const std::vector<std::string>& links) {
  std::vector<std::pair<std::size_t, std::string>> counted;
  for (const auto& text : links) {
    team::TeamLinkContents link;
    try {
      link = team::parse_link(text);
    } catch (const std::exception&) {
      continue;  // not a team link: nothing to offer
    }
    const std::size_t machines = link.endpoints.size();
    if (machines > 1) link.endpoints.resize(1);
    counted.emplace_back(machines, team::encode_team_link(link));
  }
  // A team with more machines on its link is the likelier one to be this person's own.
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [_, link] : counted) out.push_back(std::move(link));
  return out;
}

asio::awaitable<ipc::AutoJoinResult> auto_join(daemon::SharedPtr s, ipc::req::AutoJoin req) {
  ipc::AutoJoinResult result;
  std::optional<std::string> off;
  {
    daemon::StateLock lock(*s);
    off = store::kv_get(s->store->guarded.db, "auto_join_off");
  }
  if (off) {
    result.said = fmt::format("off: this machine {} its team; join one by hand to turn it back on", *off);
    co_return result;
  }
  const std::string proof(text::trim_white_space(req.proof));
  const team::Context ctx;
  const team::ProofClaims claims =
      team::check_signin_proof(proof, s->store->machine_key.public_key(),
                               std::max<std::int64_t>(ctx.now_seconds(), 0), ctx.trusted(), true);
  if (team_snapshot(*s)) {
    result.said = "already in a team";
    co_return result;
  }
  const std::vector<std::string> candidates = auto_join_candidates(req.links);
  if (candidates.empty()) {
    result.said = "no other team to join";
    co_return result;
  }
  std::string last_failure;
  for (const auto& link : candidates) {
    ipc::TeamInfo info;
    try {
      // The admitting machine must be signed in to the account this machine's proof names.
      info = co_await join(s, link, "", proof, claims.sub);
    } catch (const std::exception&) {
      last_failure = Error::from_current_exception().short_form();
      continue;
    }
    // The join is saved: from here on it stands, and the restart follows whatever else fails.
    try {
      daemon::StateLock lock(*s);
      store::kv_put(s->store->guarded.db, "own_proof", proof);
    } catch (const std::exception&) {
      daemon::log("couldn't keep this machine's sign-in proof: " + Error::from_current_exception().short_form());
    }
    daemon::log(fmt::format("joined team {} on this machine's sign-in", info.name));
    finish_team_change(s, info.person);
    result.joined = true;
    result.team = info.name;
    result.said = "joined";
    co_return result;
  }
  result.said = "couldn't join: " + last_failure;
  co_return result;
}

}  // namespace zn::teamops
