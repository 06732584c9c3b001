#pragma once
// The texts that carry an invitation outside the network: the team link ("tl1-" and the base64url of
// a compact payload) and the one-time four-word codes, from which both machines derive the invite
// secret and the key of the inviting machine's temporary endpoint.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "crypto/ed25519.hpp"
#include "team/records.hpp"

namespace zn::team {

struct TeamLinkContents {
  std::string team_id;  // 32 lower-case hex characters
  std::string secret;   // 32 lower-case hex characters
  std::string name;
  std::optional<std::string> team_relay;
  std::optional<std::string> home_relay;  // of the machine that made the link
  std::vector<asio::ip::udp::endpoint> direct;
  std::vector<EndpointId> endpoints;  // the machine that made the link first
  bool operator==(const TeamLinkContents&) const = default;
};

// The link text. The name is cut to 60 characters, at most two direct addresses are written, and the
// URLs of the public relays are shortened to their label.
std::string encode_team_link(const TeamLinkContents& contents);

// One plain text field: a length byte, then the text cut to 250 bytes at a character boundary.
void write_link_field(std::string& payload, std::string_view text);

// The contents of a team link, also inside a longer text after its last "#". Fails with "not a
// zephanor-network invite" or "this invite is damaged (was it cut off?)".
team::TeamLinkContents parse_link(std::string_view text);

// One text field of either form at `pos`, moving `pos` past it; throws the damaged-link error when the
// field runs past the end.
std::string read_link_field(std::span<const std::uint8_t> payload, std::size_t& pos);

// The 1,295 code words in list order.
std::vector<std::string> word_list();
extern const std::string_view kWordListText;

// The next run of ASCII letters from `pos`, lower-cased; none when the text holds no more.
std::optional<std::string> next_word(std::string_view text, std::size_t& pos);

// A typed code in its canonical form (four listed words joined by "-"), whatever the case and the
// separators; none otherwise.
std::optional<std::string> parse_code(std::string_view text);

// The derivations from a canonical code: the seed of the inviting machine's temporary endpoint key,
// and the invite secret (32 lower-case hex characters).
inline constexpr std::string_view kCodeSecretContext = "zephanor 2026 code secret";
inline constexpr std::string_view kCodeEndpointContext = "zephanor 2026 code endpoint";
crypto::SigningKey code_endpoint_key(std::string_view code);
std::string code_secret(std::string_view code);

// "Join the zephanor-network: {url}": the line people paste to their coding agent to join.
std::string invite_line(std::string_view join_url);

// What a person runs on another machine to install the program and join with `code`: a shell line
// and a PowerShell line, both fetching the install script of the newest release.
struct InstallCommands {
  std::string shell;
  std::string powershell;
};
InstallCommands install_commands(std::string_view code);

}  // namespace zn::team
