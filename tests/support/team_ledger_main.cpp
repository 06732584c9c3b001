// zn-test-ledger: writes one signed team ledger into the kv entry "team" of several state folders, for
// tests that need machines already in a team. Each folder's machine.key is read (made when missing);
// the first machine founds the team and admits the others.
//
//   zn-test-ledger [options] DIR=PERSON/MACHINE ...
//     --id HEX          team id (32 lower-case hex characters; default: random)
//     --name TEXT       the team's name (default "crew")
//     --relay URL       the team's relay (default: none)
//     --no-link         no team link
//     --ago MS          every record stamped MS milliseconds ago (room for records dated between it and now)
//     --inactive N      machine N (0-based, not the founder) has left: its record is inactive
//     --omit N:WHAT     leave WHAT out of folder N's copy: member:M, admission:M (machine M's records),
//                       link, invites, meta-relay (the copy keeps an older meta without the relay)
//
// Prints {"id":...,"link":secret or null,"endpoints":[hex...]} on standard output.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "net/machine_key.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "team/edit.hpp"
#include "team/records.hpp"
#include "team/sign.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace zn {
namespace {

struct Machine {
  std::filesystem::path dir;
  std::string person;
  std::string name;
  crypto::SigningKey key;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "zn-test-ledger: %s\n", why.c_str());
  std::exit(2);
}

int run(int argc, char** argv) {
  std::string id, name = "crew";
  std::optional<std::string> relay;
  bool link = true;
  std::int64_t ago = 0;
  std::set<std::size_t> inactive;
  std::multimap<std::size_t, std::string> omit;
  std::vector<Machine> machines;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--id") id = value();
    else if (a == "--name") name = value();
    else if (a == "--relay") relay = value();
    else if (a == "--no-link") link = false;
    else if (a == "--ago") ago = std::stoll(value());
    else if (a == "--inactive") inactive.insert(std::stoul(value()));
    else if (a == "--omit") {
      std::string v = value();
      auto colon = v.find(':');
      if (colon == std::string::npos) usage("--omit N:WHAT");
      omit.emplace(std::stoul(v.substr(0, colon)), v.substr(colon + 1));
    } else {
      auto eq = a.find('='), slash = a.find('/', eq == std::string::npos ? 0 : eq);
      if (eq == std::string::npos || slash == std::string::npos) usage("expected DIR=PERSON/MACHINE, got " + a);
      std::filesystem::path dir = a.substr(0, eq);
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      machines.push_back({dir, a.substr(eq + 1, slash - eq - 1), a.substr(slash + 1),
                          net::load_or_create_key(dir / "machine.key")});
    }
  }
  if (machines.empty()) usage("no machines");
  if (id.empty()) {
    std::array<std::uint8_t, 16> raw{};
    util::random_bytes(raw);
    id = crypto::hex(raw);
  }

  const auto& founder = machines[0];
  const team::Context ctx{[ago] { return util::now_ms() - ago; }};
  team::TeamState s;
  s.id = id;
  s.founder = founder.key.public_key();
  s.meta = team::sign_meta(team::Meta{name, std::nullopt, 1}, founder.key, id);
  const team::Signed<team::Meta> meta_without_relay = s.meta;
  if (relay) team::set_meta_relay(s, founder.key, relay, ctx);
  for (const auto& m : machines) team::put_member(s, founder.key, m.key.public_key(), m.person, m.name, true, ctx);
  for (std::size_t n : inactive) {
    if (n == 0 || n >= machines.size()) usage("--inactive takes a machine other than the founder");
    const auto& m = machines[n];
    team::put_member(s, founder.key, m.key.public_key(), m.person, m.name, false, ctx);
  }
  if (link) team::rotate_link(s, founder.key, ctx);

  for (std::size_t n = 0; n < machines.size(); ++n) {
    team::TeamState copy = s;
    auto [from, to] = omit.equal_range(n);
    for (auto it = from; it != to; ++it) {
      const std::string& what = it->second;
      auto machine_of = [&](std::string_view prefix) {
        std::size_t m = std::stoul(what.substr(prefix.size()));
        if (m >= machines.size()) usage("no machine " + std::to_string(m));
        return team::key_hex(machines[m].key.public_key());
      };
      if (what.rfind("member:", 0) == 0) copy.members.erase(machine_of("member:"));
      else if (what.rfind("admission:", 0) == 0) copy.admissions.erase(machine_of("admission:"));
      else if (what == "link") copy.link.reset();
      else if (what == "invites") copy.invites.clear();
      else if (what == "meta-relay") copy.meta = meta_without_relay;
      else usage("unknown --omit " + what);
    }
    const auto& dir = machines[n].dir;
    auto db = store::open_database(dir / fmt::format("{}.db", util::db_base_name(dir)), dir / "inbox");
    store::kv_put(db, "team", team::team_state_json(copy));
  }

  std::string out = fmt::format(R"({{"id":"{}","link":{},"endpoints":[)", id,
                                s.link ? "\"" + s.link->body.secret + "\"" : std::string("null"));
  for (std::size_t n = 0; n < machines.size(); ++n)
    out += fmt::format(R"({}"{}")", n ? "," : "", team::key_hex(machines[n].key.public_key()));
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace zn

int main(int argc, char** argv) {
  try {
    return zn::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zn-test-ledger: %s\n", e.what());
    return 1;
  }
}
