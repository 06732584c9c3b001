// The who-list of 50 live sessions whose transcripts are 5 MiB each: the first call reads the last
// 2 MiB of every transcript, a repeat finds them unchanged and reads nothing. Prints both times.

#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "crypto/ed25519.hpp"
#include "daemon/new_state.hpp"
#include "sessions/directory.hpp"
#include "sessions/sessions.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace zn;

// Points the home and state directories at a fresh temporary tree, builds a daemon state there,
// and fills it with sessions that each have their own transcript file. The who-list is then
// requested through the runtime's executor while the main thread waits, once cold and then 20
// times over unchanged files. Setup has to finish before the first request, since that request is
// the cold figure.
int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/zn-bench-who-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", (root / "state").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  fs::create_directories(root / "state" / "inbox");
  fs::create_directories(root / "t");

  rt::Runtime runtime;
  auto s = daemon::new_state(std::make_shared<store::Store>(
      "ann", "box", config::Config{}, crypto::SigningKey::generate(),
      store::Guarded{store::open_database(root / "state" / "network.db", root / "state" / "inbox"), std::nullopt, {}},
      util::now_ms()));

  const std::string line =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"working through the list of things"}]}})"
      "\n";
  std::string body;
  while (body.size() < 5u * 1024 * 1024) body += line;
  body += R"({"type":"ai-title","aiTitle":"Benchmark session"})" "\n";
  body += R"({"todos":[{"content":"x","activeForm":"Measuring who","status":"in_progress"}]})" "\n";
  for (int i = 0; i < 50; ++i) {
    const fs::path t = root / "t" / ("s" + std::to_string(i) + ".jsonl");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its session is registered. All 50 take about 250 MiB of disk.
    std::ofstream(t, std::ios::binary) << body;
    ipc::SessionReg reg;
    reg.key = "cursor:s" + std::to_string(i);
    reg.agent = "cursor";
    reg.cwd = root.string();
    reg.pid = static_cast<std::uint32_t>(::getpid());
    reg.name = "s" + std::to_string(i);
    sessions::register_session(*s, std::nullopt, reg, util::GitInfo{});
    // Taken only after registration and released at the end of each pass, so it is never held
    // across register_session.
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at(reg.key);
    ls.last_hook = util::now_ms();
    ls.transcript = t.string();
  }

  auto who = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto d = asio::co_spawn(runtime.executor(), sessions::who(s, ipc::req::Who{}), asio::use_future).get();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Checked after `took` is computed, so it adds nothing to the time; a mismatch only prints,
    // and the run goes on.
    if (d.sessions.size() != 50 || !d.sessions[0].doing) std::fprintf(stderr, "unexpected who-list\n");
    return took;
  };
  const double first = who();
  double best = 1e9, total = 0;
  const int repeats = 20;
  for (int i = 0; i < repeats; ++i) {
    const double t = who();
    total += t;
    best = t < best ? t : best;
  }
  std::printf("who, 50 sessions with 5 MiB transcripts: first %.2f ms, repeat mean %.2f ms (best %.2f ms)\n", first,
              total / repeats, best);
  runtime.shutdown();
  fs::remove_all(root);
  return 0;
}
