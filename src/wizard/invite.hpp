#pragma once
// The interactive form of `invite`: friends get the team link; another machine of the person's own gets
// a one-time four-word code with the lines that install the program there and join with it.

#include <asio/awaitable.hpp>

#include "prompt/prompt.hpp"
#include "wizard/team.hpp"

namespace zn::wizard {

// A cancel ends with the cancel outro and success; other errors are thrown.
asio::awaitable<void> run_invite_wizard(prompt::Prompter& p, const TeamDeps& deps);

}  // namespace zn::wizard
