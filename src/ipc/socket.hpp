#pragma once
// The daemon's Unix socket: binding it in a folder only its user can enter, connecting to it only when
// it is a socket of ours, and the hello proof by which a program that can read ipc.key checks that the
// process behind the socket is the daemon that wrote the key.

#include <sys/un.h>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zn::ipc {

// The text put in front of the nonce before the keyed hash: 33 bytes, four words and a line feed. Every
// program that checks a proof must use the same bytes.
inline constexpr std::string_view kHelloContext = "zephanor-network daemon hello v1\n";

using Key = std::array<std::uint8_t, 32>;

// Sets the process's IPC key; only the first call has an effect (the key never changes afterwards).
void set_ipc_key(const Key& key);
bool has_ipc_key();

// HMAC-SHA256 of the context line and the nonce under `key`, as 64 lower-case hex characters.
std::string compute_proof(const Key& key, std::string_view nonce);
// The answer to `hello`: checks the nonce and proves with this process's key.
std::string hello_proof(std::string_view nonce);

// Creates the listening socket at util::socket_path() (mode 0600, plus the vantor.sock link), its
// descriptor close-on-exec, registered with `ex`.
asio::local::stream_protocol::acceptor bind(const asio::any_io_executor& ex);
// Removes the names bind() made (the socket and its vantor.sock link), for a start that goes no further.
void unbind();

// The owner checks made before connecting to `path` as `uid`: none when it may be connected to, else why
// not (a temporary folder around it that is not private, or something there that is not a socket of
// `uid`'s). A missing socket passes: the connect call reports it.
std::optional<std::string> refusal(const std::filesystem::path& path, unsigned uid);

// The address of the socket at `path`. Throws Error (ENAMETOOLONG) when the path does not fit.
sockaddr_un socket_address(const std::filesystem::path& path);

// Connects to the daemon's socket after the owner checks. The errors of the checks are
// "not connecting to the network daemon: ..."; the connect call's own errors are std::system_error
// (so a caller can tell a missing socket from a refused one).
asio::awaitable<asio::local::stream_protocol::socket> connect();

// The same without throwing: none when the checks or the connect call fail (a caller that only tells
// success from failure keeps exceptions off its awaits).
asio::awaitable<std::optional<asio::local::stream_protocol::socket>> try_connect();

// The same for an explicit socket path (used by tests and by the stop of another folder's daemon).
asio::awaitable<asio::local::stream_protocol::socket> connect_path(std::filesystem::path path);

}  // namespace zn::ipc
