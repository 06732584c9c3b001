#pragma once
// Who a send reaches: the candidates a send could reach, the forms of the `to` text and their
// precedence, the choice among sessions of one name, display addresses, and the loop guard between two
// session addresses. Everything here runs under the state mutex.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/state/state.hpp"
#include "daemon/state/state.hpp"

namespace zn::mail {

// One session a send could reach.
struct RecipientCandidate {
  std::string person;
  std::string name;
  std::string machine;
  std::optional<std::string> repo;
  // This machine: the session key (none for a session known only from its row).
  std::optional<std::string> key;
  // Another machine: the peer's endpoint id and whether a connection to it is up.
  std::optional<std::array<std::uint8_t, 32>> endpoint;
  bool connected = false;
  bool live = false;
  bool local() const { return !endpoint; }
};

// One chosen recipient.
struct SendTarget {
  std::string address;                 // "{person}/{name}"
  std::optional<std::string> key;      // local: the live session's key
  bool remote = false;
  std::string machine;                 // remote: the machine's name
  std::array<std::uint8_t, 32> endpoint{};
  bool connected = false;
};

inline constexpr std::string_view kLoopText =
    "refused: these two agents have exchanged a lot of messages in the last few minutes, which looks like a "
    "loop. Check with your user before continuing.";

// The text up to the first "@" is "*", begins with "repo:" (5 bytes at least) or ends with "/*".
bool is_group_address(std::string_view to);

// Splits at the first "@" when it is neither the first nor the last character.
struct NamePart {
  std::string name;
  std::optional<std::string> machine;
};
NamePart split_name_part(std::string_view to);

// What reading a `to` text needs besides the candidates.
struct ResolveContext {
  std::string person;               // this machine's person
  std::vector<std::string> people;  // the people list (this machine's person last when not listed)
  std::string program;              // the program's command as hints show it
  std::optional<std::string> sender_key;
  // Without a team, when this machine was removed from one: its sentence, said in place of a recipient
  // not found (the teammates it names are no longer reachable from here).
  std::optional<std::string> removed;
};

// Reads the (trimmed) `to` text into targets, or throws the refusal text.
std::vector<SendTarget> resolve_targets(std::vector<RecipientCandidate> candidates, std::string_view to,
                                        const ResolveContext& ctx);

// Chooses among the candidates a name means; `text` is the name as the sender wrote it.
std::vector<SendTarget> resolve_session_name(const std::vector<RecipientCandidate>& candidates, std::string_view text,
                                             const ResolveContext& ctx);

// True when the message may go on, and then records it. A sender ending "/terminal" is never limited.
bool allow_by_loop_guard(MailState& mail, const std::string& from, const std::string& to, Instant now) REQUIRES(util::state_mutex);
// Takes back the last message the guard let through from `from` to `to` (it was not stored after all).
void take_back_loop_guard(MailState& mail, const std::string& from, const std::string& to) REQUIRES(util::state_mutex);

// An address whose part before "@" ends "/terminal" shown with "@{machine}"; others unchanged.
std::string recipient_display_address(std::string_view address, std::string_view machine);

// "{person}/{name}" of the live session under `key`, or "a session that has gone".
std::string session_address_of_key(const daemon::Shared& s, std::string_view key) REQUIRES(util::state_mutex);

// The first live session named `name`, or none.
std::optional<std::string> find_session_entry(const daemon::Shared& s, std::string_view name)
    REQUIRES(util::state_mutex);

// The candidates of this machine: live sessions, then stored rows.
std::vector<RecipientCandidate> local_candidates(daemon::Shared& s) REQUIRES(util::state_mutex);

// The people of the team's active admitted machines (sorted), this machine's person added.
std::vector<std::string> people_list(const daemon::Shared& s) REQUIRES(util::state_mutex);

}  // namespace zn::mail
