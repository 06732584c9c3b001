#pragma once
// The `held`, `approve` and `reject` commands: mail the inbound policy holds, listed, let through or
// dropped.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

namespace zn::cmd {

asio::awaitable<void> run_held();
// `release` true for approve, false for reject.
asio::awaitable<void> run_settle(std::vector<std::string> ids, bool all, bool release);

}  // namespace zn::cmd
