#pragma once
// The connected agent: it keeps one link to its central, beats every 20 s with what this PC allows,
// runs the orders that arrive one at a time, and dials again when the link ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/agent/allow.hpp"
#include "dispatch/agent/files.hpp"
#include "dispatch/agent/read_actions.hpp"
#include "dispatch/wire/messages.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "rt/channel.hpp"

namespace zn::dispatch::agent {

using ActionRunner = std::function<ActionOutcome(const wire::Action&, const Target&, nlohmann::ordered_json)>;

// What tests change; the defaults are the real values.
struct LoopOptions {
  std::chrono::milliseconds beat{std::chrono::seconds(20)};
  std::chrono::milliseconds dial{std::chrono::seconds(30)};
  std::chrono::milliseconds hello{std::chrono::seconds(15)};
  std::chrono::milliseconds close_wait{std::chrono::seconds(2)};
  std::chrono::milliseconds drain{std::chrono::milliseconds(200)};
  std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
  std::chrono::milliseconds retry_most{std::chrono::seconds(60)};
  ActionRunner run_action;  // none: the real actions
};

// How an action ended: none when it threw.
struct ActionEnd {
  std::optional<ActionOutcome> outcome;
};
// Runs on a thread of the blocking pool.
using ActionTask = std::function<ActionEnd()>;

// What one order needs from its link.
struct OrderContext {
  AgentHome home;
  std::function<nlohmann::ordered_json()> link_summary;
  std::function<asio::awaitable<void>(const wire::Up&)> send;  // one frame to the central
  ActionRunner run_action;
  // Runs the task and waits for its end; the link keeps beating meanwhile. None: wait alone.
  std::function<asio::awaitable<ActionEnd>(ActionTask, std::string busy)> await_action;
};

// The target behind a checked action's name, or not allowed.
std::variant<Target, wire::ActionError> resolve_target(const std::variant<AllowList, Error>& allow,
                                                 const wire::Action& action);
// Audits "refused" and returns the report to send.
wire::Up order_error(const std::string& order, const AgentHome& home, const wire::ActionError& error);
wire::Up failed_report(const std::string& order, std::string error);

// One order: checks, ack, the action on the blocking pool, the report. Throws only a write error.
asio::awaitable<void> run_order(const wire::Down::Order& order, OrderContext& ctx);

// The beat's status: the switch, the action names and the allow list's names or error.
wire::Status beat_status(const fs::path& folder);

// Ends the loop when a value comes or every sender is gone.
using StopSignal = rt::Receiver<int>;

// The loop with its endpoint made and the central's address known; returns on revocation or stop,
// throws when the central does not know this PC.
asio::awaitable<void> serve(AgentHome home, quic::Endpoint endpoint, quic::EndpointAddr central, StopSignal stop,
                            LoopOptions options = {});

// `agent run` after its banner: reads central.json and agent.key, makes the endpoint and serves.
asio::awaitable<void> run_loop(AgentHome home, StopSignal stop);

}  // namespace zn::dispatch::agent
