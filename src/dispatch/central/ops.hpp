#pragma once
// The central's request lines (one JSON object per line on standard input, one reply line each on
// standard output) and the eight ops behind them.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "dispatch/central/state.hpp"
#include "json/reader.hpp"

namespace zn::dispatch::central {

using Json = nlohmann::ordered_json;

// The ops, in their fixed order (the order of an integer "op" and of the names in errors).
namespace op {
struct List {};
struct PairCode {
  std::optional<uint64_t> minutes;
};
struct Answer {
  std::string agent;
  bool allow = false;
};
struct Revoke {
  std::string agent;
};
struct Order {
  std::string agent, action;
  Json args;
};
struct Settle {
  std::string order, to;
};
struct Resend {
  std::string order;
};
struct Alerts {};
}  // namespace op

struct Op {
  using List = op::List;
  using PairCode = op::PairCode;
  using Answer = op::Answer;
  using Revoke = op::Revoke;
  using Order = op::Order;
  using Settle = op::Settle;
  using Resend = op::Resend;
  using Alerts = op::Alerts;
  std::variant<List, PairCode, Answer, Revoke, Order, Settle, Resend, Alerts> kind;
};

struct Line {
  uint64_t id = 0;
  Op op;
};

// A line that is not a valid request: the id to answer with and the whole error text.
struct BadRequest {
  uint64_t id = 0;
  std::string error;
};

// The op of a request line, from its members other than "id".
Op parse_op(json::Object& line);
std::variant<Line, BadRequest> read_line(std::string_view text);

// The reply lines, without their line end; `result` is the op's compact JSON text.
std::string reply_ok(uint64_t id, std::string_view result);
// What comes before the result in reply_ok's line.
void append_reply_start(std::string& out, uint64_t id);
std::string reply_error(uint64_t id, std::string_view error);

// Frames for agent links, handed over once the central mutex is released (a receiver may resume on
// the sending thread).
struct Outgoing {
  std::vector<std::pair<rt::Sender<wire::Down>, wire::Down>> frames;
  void flush();
};

// Runs one op; takes the central mutex itself. Its result as compact JSON text; throws Error with the
// op's error text.
std::string handle_op(CentralState& s, const Line& line);
// The same, appended to `out`: the request loop keeps one buffer, so a large answer (list) is written
// without growing a fresh string and faulting in its pages every time.
void handle_op(CentralState& s, const Line& line, std::string& out);

// An agent id text: 64 lower-case hex characters, or base32; a valid Ed25519 key.
AgentKey parse_agent_id(std::string_view text);

// Checks and stores a new order, and queues it for the agent when it is linked. Under the mutex.
std::string make_order(CentralState& s, const AgentKey& agent, std::string_view action, Json args,
                       const std::optional<std::string>& retry_of, Outgoing& out) REQUIRES(s.mu);

// One expiry pass: open orders whose deadline has come become "expired".
void expire_pass(CentralState& s);
// The expiry task: a pass every `expiry_period` while the state lives.
asio::awaitable<void> expire_orders(std::weak_ptr<CentralState> state);

}  // namespace zn::dispatch::central
