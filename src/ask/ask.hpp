#pragma once
// The op `ask`: an agent session asks its person a yes/no question in a pop-up and waits for the
// answer; the pop-up task that runs the pop-up's program, signs an answer about a teammate's message
// and hands the answer over; late answers delivered to the session as mail.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ask/state/state.hpp"
#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"
#include "store/message.hpp"

namespace zn::ask {

// The reply text, or an error with the text the agent is shown.
asio::awaitable<std::string> handle_ask(daemon::SharedPtr s, std::string key, std::string question,
                                        std::optional<std::string> about);
asio::awaitable<ipc::Value> op_ask(daemon::SharedPtr s, ipc::req::Ask r);

// The answer's text; a Failed answer throws the failure's text.
std::string describe_answer(std::string_view person, const PopUpAnswer& answer);
// Gives back one waiter registration of `key`; delivers the answer late when it was the last and nobody read it.
void drop_ask_waiter(const daemon::SharedPtr& s, const std::string& key);
// Stores an approve or deny nobody waits for as a message from the person's terminal, and delivers it.
void deliver_late_answer(const daemon::SharedPtr& s, const std::string& key, std::string_view question,
                         const PopUpAnswer& answer);

// The pop-up task: runs `command`, signs and sends the answer about `about` (its body as shown), hands over.
asio::awaitable<void> run_pop_up(daemon::SharedPtr s, std::string key, std::string question, PopUpCommand command,
                                 std::optional<store::Message> about);
// Runs the pop-up's program within `limit` and reads its answer; the request and question counts it
// reports go to `r` and `q`. Never throws.
asio::awaitable<PopUpAnswer> show_pop_up(AskState& state, const PopUpCommand& command,
                                         std::chrono::steady_clock::duration limit, std::uint64_t& r,
                                         std::uint64_t& q);
// The four-line answer form.
PopUpAnswer parse_pop_up_output(std::string_view out, std::uint64_t& r, std::uint64_t& q);

// Text cleaning for everything a pop-up shows.
std::string strip_invisible(std::string_view text);
std::string cut_text(std::string_view text, std::size_t n);

// The pop-up command: the desktop registration's "ask" command, else osascript when `osascript`
// exists, else none. The osascript form writes the icon into `state_dir` first when it is missing or
// of another size.
std::optional<PopUpCommand> choose_pop_up_command(const std::filesystem::path& state_dir, const std::string& osascript,
                                                  const std::string& title, const std::string& request,
                                                  const std::string& question);
PopUpCommand osascript_command(const std::filesystem::path& state_dir, const std::string& osascript,
                               const std::string& title, const std::string& request, const std::string& question);
// The icon the osascript pop-up shows.
std::string_view pop_up_icon();

}  // namespace zn::ask
