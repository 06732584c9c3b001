#pragma once
// MCP protocol versions and what they change: the initialize negotiation of the older versions, the
// per-request "_meta" of the stateless version, and the answers a server that offers only tools gives
// to the methods it does not implement.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"

namespace zn::mcp {

// Every version served, oldest first (the order server/discover lists them in).
inline constexpr std::array<std::string_view, 5> supported_versions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
// The version without initialize: each request names it in "_meta".
inline constexpr std::string_view stateless_version = "2026-07-28";
// What initialize settles on when the client asks for a version it cannot have there.
inline constexpr std::string_view fallback_version = "2025-11-25";

namespace meta_key {
inline constexpr std::string_view protocol_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view client_capabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view client_info = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view server_info = "io.modelcontextprotocol/serverInfo";
}  // namespace meta_key

bool is_supported(std::string_view version);

// The version an initialize answer names: the asked one when initialize can settle it, else the
// fallback (the stateless version is never settled by initialize).
std::string negotiate_version(const Json& asked);

// The protocol version a request's "_meta" names, or none when it names none (a request of an older
// version, or a notification). Throws RpcError: -32022 for a version not served (data: supported and
// requested), -32602 when the stateless version's required fields are missing or malformed.
std::optional<std::string> meta_version(const Json& meta);

// The "_meta" object of a request's params, or null.
const Json& request_meta(const Json& params);

// The library's answer to a method the handler leaves alone, under `version` (empty when unknown).
// Throws RpcError (-32601 with the method's name) for methods a tools-only server does not offer.
Json default_answer(std::string_view method, std::string_view version);

}  // namespace zn::mcp
