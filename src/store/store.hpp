#pragma once
// `Store`: the daemon's shared state, opened once at start: names, configuration, machine key, and
// under one main lock the database, the team ledger and the session maps.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "crypto/ed25519.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "team/held.hpp"
#include "team/records.hpp"
#include "util/thread_safety.hpp"

namespace zn::store {

// What the main lock guards.
struct Guarded {
  Database db;
  team::HeldLedger team;  // none: this machine is in no team
  ShownIds shown;                       // ids a hook answer showed (unread listings skip them for 90 s)
};

struct Store {
  Store(std::string person, std::string machine, config::Config config, crypto::SigningKey machine_key,
        Guarded guarded, std::int64_t started_at)
      : person(std::move(person)),
        machine(std::move(machine)),
        config(std::move(config)),
        machine_key(std::move(machine_key)),
        guarded(std::move(guarded)),
        started_at(started_at) {}

  const std::string person;
  const std::string machine;
  const config::Config config;  // as loaded at start
  const crypto::SigningKey machine_key;

  // Held only in short sections, never across a wait: it serialises the one database connection. It is
  // the daemon's state mutex: the analysis knows it as util::state_mutex, which only a guard acquires
  // (Lock below, or the daemon's StateLock), so `guarded` cannot be named without one.
  util::Mutex main;
  Guarded guarded GUARDED_BY(util::state_mutex);

  const std::int64_t started_at;  // ms since the epoch
};

// Holds a store's main lock for its scope, where no daemon state is around the store.
class SCOPED_CAPABILITY Lock {
 public:
  // The bodies take `main`, which the analysis knows by another name.
  explicit Lock(Store& store) ACQUIRE(util::state_mutex) NO_THREAD_SAFETY_ANALYSIS : mu_(store.main) { mu_.lock(); }
  ~Lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  util::Mutex& mu_;
};

using LogFn = std::function<void(const std::string&)>;

// Opens the state folder's database and builds the Store around the machine key the caller loaded
// (net::load_machine_key): configuration, database (schema, migrations, modes), team ledger, names. A
// saved ledger that does not read leaves the machine in no team and is reported through `log`
// (default: a daemon log line on standard error).
std::shared_ptr<Store> open(crypto::SigningKey machine_key, const LogFn& log = {});

// Drops member records whose person or machine name is not a member name.
void drop_bad_member_names(team::TeamState& state);

}  // namespace zn::store
