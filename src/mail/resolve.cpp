/*
 * Turns the recipient text of a send into concrete targets. local_candidates lists this machine's
 * sessions, the caller appends those of the peers, and resolve_targets filters the list before
 * reading the text in a fixed precedence. Group forms end in group and single names in
 * resolve_session_name; both build their results with target_of. A text that reaches nobody leaves
 * as a thrown Error worded for the sender, so a returned list is never empty. The loop guard
 * stands apart: the send asks it per target while storing, and its counts live in MailState.
 */
#include "mail/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ipc/protocol.hpp"
#include "rt/error.hpp"
#include "store/sessions.hpp"
#include "team/members.hpp"
#include "text/unicode.hpp"

namespace zn::mail {

namespace {

using namespace std::chrono_literals;

constexpr auto kLoopWindow = 600s;
// The count is per direction: with 12 sends from one address to another still in the window, the
// 13th is refused, while replies the other way have their own 12.
constexpr std::size_t kLoopLimit = 12;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

SendTarget target_of(const RecipientCandidate& c, const ResolveContext& ctx) {
  SendTarget t;
  // local() is false exactly when an endpoint is set, which is what makes the dereference below
  // valid. A local target may still have no key; its mail is then stored without being delivered
  // to a session.
  if (c.local()) {
    t.address = ctx.person + "/" + c.name;
    t.key = c.key;
  } else {
    t.address = c.person + "/" + c.name;
    t.remote = true;
    t.machine = c.machine;
    t.endpoint = *c.endpoint;
    t.connected = c.connected;
  }
  return t;
}

// A recipient not found: `text`, or on a machine removed from its team, why.
[[noreturn]] void not_found(const ResolveContext& ctx, std::string text) {
  // The second argument is an error code, so the caller can tell a removed machine from a mistyped
  // name.
  if (ctx.removed) throw Error(*ctx.removed, std::string(ipc::kRemoved));
  throw Error(std::move(text));
}

std::vector<SendTarget> group(const std::vector<RecipientCandidate>& chosen, std::string_view to,
                              const ResolveContext& ctx) {
  if (chosen.empty())
    not_found(ctx, fmt::format("nobody matches '{}' right now; run list_team (or `{} who`) to see who is around", to,
                            ctx.program));
  std::vector<SendTarget> out;
  for (const auto& c : chosen) out.push_back(target_of(c, ctx));
  return out;
}

// Only the stored name is lowered here, so the caller must pass `wanted_lower` in lower case.
// "Acme/Tools" matches "tools" and "acme/tools" but not "ools", because a partial match has to
// start after a slash.
bool repo_matches(const std::optional<std::string>& repo, const std::string& wanted_lower) {
  if (!repo) return false;
  const std::string have = text::to_lower(*repo);
  return have == wanted_lower || have.ends_with("/" + wanted_lower);
}

}  // namespace

bool is_group_address(std::string_view to) {
  const std::string_view head = to.substr(0, to.find('@'));
  return head == "*" || (head.size() >= 5 && head.starts_with("repo:")) ||
         (head.size() >= 2 && head.ends_with("/*"));
}

NamePart split_name_part(std::string_view to) {
  const auto at = to.find('@');
  // "build@desk" gives "build" and "desk"; "@desk" and "build@" stay whole as names, so a machine
  // is never an empty string.
  if (at == std::string_view::npos || at == 0 || at + 1 == to.size()) return {std::string(to), std::nullopt};
  return {std::string(to.substr(0, at)), std::string(to.substr(at + 1))};
}

std::vector<SendTarget> resolve_session_name(const std::vector<RecipientCandidate>& candidates, std::string_view text,
                                             const ResolveContext& ctx) {
  std::vector<RecipientCandidate> pool;
  for (const auto& c : candidates)
    if (c.live) pool.push_back(c);
  // Sessions that are not live count only when no live one has the name, so an old row can't make
  // a live session ambiguous, yet mail can still be queued for it.
  if (pool.empty()) pool = candidates;
  if (pool.empty())
    not_found(ctx, fmt::format(
        "no session called '{}'. Run list_team (or `{} who`) to see who is around (sessions without "
        "zephanor-network can't receive).",
        text, ctx.program));
  if (pool.size() > 1) {
    const std::string& person = pool.front().person;
    // `person` refers into the pool, so it must not be used after the erase below moves the
    // elements.
    const bool terminals = std::all_of(pool.begin(), pool.end(), [&](const RecipientCandidate& c) {
      return c.name == "terminal" && c.person == person;
    });
    const bool here = std::any_of(pool.begin(), pool.end(), [](const RecipientCandidate& c) { return c.local(); });
    // One person's terminals on several machines narrow to the one here. Without a local one, or
    // with two left, the name stays ambiguous and the sender must add "@machine".
    if (terminals && here) std::erase_if(pool, [](const RecipientCandidate& c) { return !c.local(); });
  }
  if (pool.size() == 1) return {target_of(pool.front(), ctx)};
  std::vector<std::string> names;
  for (const auto& c : pool) names.push_back(fmt::format("{}/{}@{}", c.person, c.name, c.machine));
  throw Error(fmt::format("'{}' is ambiguous: {}", text, join(names, ", ")));
}

std::vector<SendTarget> resolve_targets(std::vector<RecipientCandidate> candidates, std::string_view to,
                                        const ResolveContext& ctx) {
  const NamePart part = split_name_part(to);
  // Filtering comes before any form is read, so the machine part and the exclusion of the sender's
  // own session hold for groups and single names alike.
  std::erase_if(candidates, [&](const RecipientCandidate& c) {
    if (part.machine && c.machine != *part.machine) return true;
    if (c.local() && c.key && ctx.sender_key && *c.key == *ctx.sender_key) return true;
    return c.person == ctx.person && c.name == "*";
  });
  const std::string& name = part.name;
  std::vector<RecipientCandidate> chosen;

  if (name == "*") {
    for (const auto& c : candidates)
      if (c.live) chosen.push_back(c);
    return group(chosen, to, ctx);
  }
  // Tested before the slash form: "repo:acme/tools" would otherwise be read as a session "tools"
  // of a person "repo:acme".
  if (name.size() >= 5 && name.starts_with("repo:")) {
    const std::string wanted = text::to_lower(std::string_view(name).substr(5));
    for (const auto& c : candidates)
      if (c.live && repo_matches(c.repo, wanted)) chosen.push_back(c);
    return group(chosen, to, ctx);
  }
  const auto in_people = [&](std::string_view p) {
    return std::find(ctx.people.begin(), ctx.people.end(), p) != ctx.people.end();
  };
  if (const auto slash = name.find('/'); slash != std::string::npos) {
    const std::string person = name.substr(0, slash);
    const std::string rest = name.substr(slash + 1);
    if (!in_people(person))
      not_found(ctx, fmt::format("nobody called '{}' in the team (people: {})", person, join(ctx.people, ", ")));
    if (rest == "*") {
      for (const auto& c : candidates)
        if (c.live && c.person == person) chosen.push_back(c);
      return group(chosen, to, ctx);
    }
    // Unlike the group forms, this also takes sessions that are not live; resolve_session_name
    // prefers the live ones.
    for (const auto& c : candidates)
      if (c.person == person && c.name == rest) chosen.push_back(c);
    return resolve_session_name(chosen, name, ctx);
  }
  const bool named = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const RecipientCandidate& c) { return c.name == name; });
  // A session that has the same name as a person wins. Otherwise a bare person's name always
  // throws, listing that person's live sessions to choose from.
  if (in_people(name) && !named) {
    std::vector<std::string> addresses;
    for (const auto& c : candidates)
      if (c.live && c.person == name) addresses.push_back(c.person + "/" + c.name);
    std::sort(addresses.begin(), addresses.end());
    // The same session name on two machines gives the same address twice; unique needs the sort
    // above to see them as neighbours.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.empty())
      throw Error(fmt::format("messages go to agent sessions, and {} has none on zephanor-network right now", name));
    throw Error(fmt::format("messages go to agent sessions; {}'s are: {}", name, join(addresses, ", ")));
  }
  for (const auto& c : candidates)
    if (c.name == name) chosen.push_back(c);
  return resolve_session_name(chosen, name, ctx);
}

bool allow_by_loop_guard(MailState& mail, const std::string& from, const std::string& to, Instant now) {
  if (from.ends_with("/terminal")) return true;
  // Trimming comes first so that old sends no longer count, and before `queue` is taken, so the
  // reference is to the entry as it stands afterwards.
  trim_window_map(mail.loop_guard, now, kLoopWindow, [](Instant i) { return i; });
  auto& queue = mail.loop_guard[{from, to}];
  // A refused send is not recorded, so repeated tries don't prolong the refusal.
  if (queue.size() >= kLoopLimit) return false;
  queue.push_back(now);
  return true;
}

void take_back_loop_guard(MailState& mail, const std::string& from, const std::string& to) {
  auto it = mail.loop_guard.find({from, to});
  // Senders ending "/terminal" are never recorded, so for them there is nothing to take back.
  if (it == mail.loop_guard.end() || it->second.empty()) return;
  it->second.pop_back();
  if (it->second.empty()) mail.loop_guard.erase(it);
}

std::string recipient_display_address(std::string_view address, std::string_view machine) {
  const std::string_view head = address.substr(0, address.find('@'));
  if (head.ends_with("/terminal")) return fmt::format("{}@{}", address, machine);
  return std::string(address);
}

std::string session_address_of_key(const daemon::Shared& s, std::string_view key) {
  auto it = s.live_sessions.find(std::string(key));
  if (it == s.live_sessions.end()) return "a session that has gone";
  return s.person + "/" + it->second.name;
}

std::optional<std::string> find_session_entry(const daemon::Shared& s, std::string_view name) {
  for (const auto& [key, ls] : s.live_sessions)
    if (ls.name == name) return key;
  return std::nullopt;
}

std::vector<RecipientCandidate> local_candidates(daemon::Shared& s) {
  std::vector<RecipientCandidate> out;
  for (const auto& [key, ls] : s.live_sessions) {
    RecipientCandidate c;
    c.person = s.person;
    c.name = ls.name;
    c.machine = s.machine;
    c.repo = ls.repo;
    c.key = key;
    c.live = true;
    out.push_back(std::move(c));
  }
  // Stored rows keep `live` false and have no key: group sends pass over them, while a send by
  // name can still queue mail for them.
  for (auto& row : store::all_sessions(s.store->guarded.db, s.live_sessions, s.store->config)) {
    RecipientCandidate c;
    c.person = s.person;
    c.name = std::move(row.name);
    c.machine = s.machine;
    c.repo = std::move(row.repo);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> people_list(const daemon::Shared& s) {
  std::vector<std::string> out;
  if (s.store && s.store->guarded.team) out = team::list_people(*s.store->guarded.team, s.store->guarded.team.active_set());
  // Without a team the list is just this person, so "person/name" addresses still work for the
  // sessions here.
  if (std::find(out.begin(), out.end(), s.person) == out.end()) out.push_back(s.person);
  return out;
}

}  // namespace zn::mail
