#pragma once
// Messaging's ops in the daemon: send, inbox reads and their waits, delivery confirmations, push
// failures, and settling held mail. Each takes the state mutex only for short sections.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/state/state.hpp"
#include "daemon/state/state.hpp"
#include "quic/types.hpp"
#include "store/message.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "peer/ack.hpp"
#include "team/records.hpp"

namespace zn::mail {

// The longest message body accepted, from a local session or from a peer.
inline constexpr std::size_t kMaxBody = 65'536;

inline constexpr std::string_view kNotRegistered =
    "this session isn't registered with zephanor-network; restart the agent session, or use the "
    "zephanor-network tools";

// The op `send`; `approval` only on the pop-up answer path.
asio::awaitable<ipc::SendResult> handle_send(daemon::SharedPtr s, ipc::req::Send request,
                                             std::optional<team::Signed<team::Approval>> approval = std::nullopt);

asio::awaitable<ipc::Inbox> handle_inbox(daemon::SharedPtr s, ipc::req::Inbox request);
void handle_delivered(daemon::Shared& s, const ipc::req::Delivered& request);
asio::awaitable<void> handle_stop_waiting(daemon::SharedPtr s, std::string key);
void handle_push_failed(const daemon::SharedPtr& s, const std::string& key, const std::vector<std::string>& ids);
// Releases (delivering what it releases) or deletes held mail; every held message when `ids` is empty.
std::uint64_t settle_held(const daemon::SharedPtr& s, const std::vector<std::string>& ids, bool release);

// A teammate's machine sent `message`: the answer it hears back in its ack. A refusal of the message
// itself may also come as an error with the code `peer::kRefusedCode`, whose text it hears as
// "refused"; a failure to store it is answered "retry", so that it comes again.
peer::Ack accept_from_peer(const daemon::SharedPtr& s, const quic::EndpointId& sender,
                                                     store::Message message);
// 1 to 120 bytes of ASCII letters, digits, "-" and "/".
bool is_valid_wire_name(std::string_view text);
// The ASCII letters, digits and `punctuation` of the text, at most `max` of them; none when empty.
std::optional<std::string> clean_wire_text(std::string_view text, std::string_view punctuation, std::size_t max);
// The refusal text when a person's files may not come now; otherwise records them and gives none.
std::optional<std::string> check_file_quota(MailState& mail, const std::string& person, std::uint64_t incoming,
                                            std::uint64_t kept_total, std::uint64_t kept_from, Instant now) REQUIRES(util::state_mutex);

// The dispatcher's arms: results as JSON values.
asio::awaitable<ipc::Value> op_send(daemon::SharedPtr s, ipc::req::Send r);
asio::awaitable<ipc::Value> op_inbox(daemon::SharedPtr s, ipc::req::Inbox r);
asio::awaitable<ipc::Value> op_stop_waiting(daemon::SharedPtr s, ipc::req::StopWaiting r);
ipc::Value op_delivered(daemon::Shared& s, const ipc::req::Delivered& r);
ipc::Value op_push_failed(const daemon::SharedPtr& s, const ipc::req::PushFailed& r);
ipc::Value op_settle(const daemon::SharedPtr& s, const ipc::req::Settle& r);

}  // namespace zn::mail
