#pragma once
// Messaging's ops in the daemon: send, inbox reads and their waits, delivery confirmations, push
// failures, and settling held mail. Each takes the state mutex only for short sections.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "team/records.hpp"

namespace zn::daemon::mail {

inline constexpr std::string_view kNotRegistered =
    "this session isn't registered with zephanor-network; restart the agent session, or use the "
    "zephanor-network tools";

// The op `send`; `approval` only on the pop-up answer path.
ipc::SendResult handle_send(const SharedPtr& s, ipc::req::Send request,
                            std::optional<team::Signed<team::Approval>> approval = std::nullopt);

asio::awaitable<ipc::Inbox> handle_inbox(SharedPtr s, ipc::req::Inbox request);
void handle_delivered(Shared& s, const ipc::req::Delivered& request);
asio::awaitable<void> handle_stop_waiting(SharedPtr s, std::string key);
void handle_push_failed(const SharedPtr& s, const std::string& key, const std::vector<std::string>& ids);
// Releases (delivering what it releases) or deletes held mail; every held message when `ids` is empty.
std::uint64_t settle_held(const SharedPtr& s, const std::vector<std::string>& ids, bool release);

// The dispatcher's arms: results as JSON values.
asio::awaitable<ipc::Value> op_send(SharedPtr s, ipc::req::Send r);
asio::awaitable<ipc::Value> op_inbox(SharedPtr s, ipc::req::Inbox r);
asio::awaitable<ipc::Value> op_stop_waiting(SharedPtr s, ipc::req::StopWaiting r);
ipc::Value op_delivered(Shared& s, const ipc::req::Delivered& r);
ipc::Value op_push_failed(const SharedPtr& s, const ipc::req::PushFailed& r);
ipc::Value op_settle(const SharedPtr& s, const ipc::req::Settle& r);

}  // namespace zn::daemon::mail
