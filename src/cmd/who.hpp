#pragma once
// The `who` command: who is working on what across the team, as text or as one JSON document.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ipc/records.hpp"

namespace zn::cmd {

// The `who --json` document: the Directory with an indent of two spaces, keys in record order.
std::string serialize_status(const ipc::Directory& directory);

// Sends `who` (with the calling agent session's key as `me`) and prints the answer.
asio::awaitable<void> run_who(std::optional<std::string> filter, bool all, bool json);

}  // namespace zn::cmd
