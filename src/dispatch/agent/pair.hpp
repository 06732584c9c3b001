#pragma once
// Pairing from the PC: reading the central's one-time code, a fresh key, and the one exchange in
// which the central's person compares fingerprints and approves.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "crypto/ed25519.hpp"
#include "dispatch/agent/files.hpp"
#include "quic/endpoint.hpp"

namespace zn::dispatch::agent {

struct PairCode {
  quic::EndpointId central;
  std::array<uint8_t, 16> secret{};
  std::optional<std::string> relay;
};

// The code's checks in order; throws the first failure's text.
PairCode parse_pair_code(std::string_view text);

// Refuses while central.json exists; wipes the old agent.key and writes a new one (exclusive, 0600,
// synced).
crypto::SigningKey prepare_pairing_key(const fs::path& folder);

struct PairLimits {
  std::chrono::milliseconds dial{std::chrono::seconds(30)};
  std::chrono::milliseconds answer{std::chrono::seconds(660)};
};

// Dials the central, presents the secret and the name, and on its `paired` answer writes
// central.json and audits "paired". Throws the failure.
asio::awaitable<void> pair_exchange(quic::Endpoint endpoint, PairCode code, std::string name, AgentHome home,
                                    PairLimits limits = {});

// `agent pair CODE [--name NAME]`, after the folder exists.
asio::awaitable<void> run_pair(AgentHome home, std::string code_text, std::optional<std::string> name);

// The central's address from a pairing: its id, and the relay as its only known way when there is one.
quic::EndpointAddr central_address(const quic::EndpointId& central, const std::optional<std::string>& relay);

// Prints one line on standard output at once.
void print_line(std::string_view text);
// Prints one line on standard error at once.
void print_error_line(std::string_view text);

}  // namespace zn::dispatch::agent
