#pragma once
// The `send` command and what it shares with `listen`: registering the command line's own sessions,
// the group check for a terminal sender, and the send request.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "files/attachment.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"

namespace zn::cmd {

// What the command line parsed for `send`.
using SendOptions = cli::CliCommand::Send;

// Refuses a group recipient when standard error is not a terminal.
void check_recipient(std::string_view to);
// The same decision with the terminal test given.
void check_recipient(std::string_view to, bool stderr_is_terminal);

// Registers (or refreshes) the command line's session `name` through the hook op.
asio::awaitable<ipc::HookReply> register_cli_session(client::ClientPtr client, std::string name, std::string event);

ipc::req::Send build_send_request(const std::string& to, const std::string& body,
                                  const std::optional<std::string>& reply_to, bool fyi, bool notify,
                                  const std::vector<files::Attachment>& files, std::string sender_key);

// The body of `send`: MESSAGE's words joined by one space; none or "-" means standard input.
std::string send_body(const std::vector<std::string>& words);

// Sends and prints one line per recipient (and the message id when there is one).
asio::awaitable<void> run_send(SendOptions options);

}  // namespace zn::cmd
