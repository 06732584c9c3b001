#pragma once
// An in-process central on a throw-away database and a loopback endpoint without relays, with its
// wall clock in the test's hand.

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/central/db.hpp"
#include "dispatch/central/ops.hpp"
#include "dispatch/central/serve.hpp"
#include "dispatch/wire/actions.hpp"
#include "dispatch_agent.hpp"
#include "rt/notify.hpp"
#include "temp_dir.hpp"

namespace zn::dispatch::central::testing {

using Json = nlohmann::ordered_json;

struct Central {
  zn::test::TempDir dir;
  zn::test::Pool pool{2};
  std::atomic<int64_t> clock{1'700'000'000'000};
  std::shared_ptr<CentralState> s;
  std::mutex log_mu;
  std::vector<std::string> logs;

  // With `relays` (and `relay_ca`, a PEM file trusted for https relays) the endpoint keeps a home relay.
  // The central's limits pass only when the test says so (pass_limit), never on their own.
  std::mutex limits_mu;
  std::set<std::chrono::milliseconds> passed;
  std::map<std::chrono::milliseconds, int> waits;  // waits begun, by limit
  rt::Notify limit_bell;

  explicit Central(std::vector<quic::RelayUrl> relays = {}, std::string relay_ca = {}) {
    quic::EndpointBuilder b(quic::SecretKey::generate());
    b.relays(std::move(relays));
    if (!relay_ca.empty()) b.relay_ca_file(std::move(relay_ca));
    auto ep = pool.run(b.bind(pool.ex()));
    CentralOptions o;
    o.wait_out = [this](std::chrono::milliseconds limit) -> asio::awaitable<void> {
      {
        std::lock_guard lock(limits_mu);
        ++waits[limit];
      }
      for (;;) {
        auto listener = limit_bell.listen(co_await asio::this_coro::executor);
        {
          std::lock_guard lock(limits_mu);
          if (passed.count(limit)) co_return;
        }
        co_await listener.wait();
      }
    };
    o.expiry_period = std::chrono::hours(1);  // passes run when a test calls expire_pass
    o.clock = [this] { return clock.load(); };
    o.log = [this](std::string_view t) {
      std::lock_guard lock(log_mu);
      logs.emplace_back(t);
    };
    s = start_state(pool.ex(), ep, open_database(dir.path / "dispatch.db"), o);
  }
  ~Central() {
    try {
      pool.run(stop_state(*s));
    } catch (...) {
    }
  }

  // From now on every wait of `limit` (kIdleLimit, kGreetingLimit) has waited it out.
  void pass_limit(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(limits_mu);
      passed.insert(limit);
    }
    limit_bell.notify_all();
  }
  int waits_begun(std::chrono::milliseconds limit) {
    std::lock_guard lock(limits_mu);
    return waits[limit];
  }

  // One request line through the real parser and handler; the reply as JSON.
  Json call(std::string_view line) {
    auto parsed = read_line(line);
    if (auto* bad = std::get_if<BadRequest>(&parsed)) return Json::parse(reply_error(bad->id, bad->error));
    const auto& ok = std::get<Line>(parsed);
    try {
      return Json::parse(reply_ok(ok.id, handle_op(*s, ok)));
    } catch (const Error& e) {
      return Json::parse(reply_error(ok.id, e.short_form()));
    }
  }
  Json result(std::string_view line) {
    auto r = call(line);
    if (!r["ok"].get<bool>()) throw Error(r["error"].get<std::string>());
    return r["result"];
  }
  std::string error(std::string_view line) {
    auto r = call(line);
    return r["ok"].get<bool>() ? "ok" : r["error"].get<std::string>();
  }

  quic::EndpointAddr addr() const {
    for (auto& b : s->endpoint.bound_sockets())
      if (b.address().is_v4()) return {s->endpoint.id(), {}, {{asio::ip::make_address_v4("127.0.0.1"), b.port()}}};
    throw Error("no IPv4 socket");
  }

  void seed_agent(const AgentKey& key, std::string_view state = "active",
                  std::optional<std::string> status = std::nullopt, int64_t paired_at = 1) {
    util::MutexLock lock(s->mu);
    auto st = s->db.prepare(
        "INSERT INTO agents (id, name, os, version, state, paired_at, status) VALUES (?1, 'pc', 'macos', '1', ?2, ?3, ?4)");
    st.bind(1, key_hex(key)).bind(2, state).bind(3, paired_at).bind(4, status).run();
  }
  void exec(std::string_view sql) {
    util::MutexLock lock(s->mu);
    s->db.exec(sql);
  }
  std::vector<std::string> audit_kinds() {
    util::MutexLock lock(s->mu);
    auto st = s->db.prepare("SELECT kind FROM audit ORDER BY rowid");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  std::string scalar(std::string_view sql) {
    util::MutexLock lock(s->mu);
    auto st = s->db.prepare(sql);
    if (!st.step()) return "<none>";
    if (st.is_null(0)) return "<null>";
    auto v = st.opt_text(0);
    return *v;
  }
};

inline AgentKey new_key() { return quic::SecretKey::generate().public_key().bytes; }

// A full status listing every action and the given targets.
inline std::string status_with(std::vector<std::string> hosts, std::vector<std::string> apps = {}) {
  wire::Status st;
  st.actions = wire::action_names();
  st.choices.hosts = std::move(hosts);
  st.choices.apps = std::move(apps);
  return wire::status_text(st);
}

}  // namespace zn::dispatch::central::testing
