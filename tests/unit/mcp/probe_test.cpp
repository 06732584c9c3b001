// The handshake probe against small scripted servers: each answers the probe's requests (ids 1
// discover, 2 initialize, 3 tools/list) its own way.

#include "mcp/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "rt/error.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

using namespace zn;

namespace {

const char* kDiscoverOk =
    R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2025-11-25","2026-07-28"],)"
    R"("capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"ttlMs":0,"cacheScope":"private"}})";
const char* kDiscoverNoHints =
    R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],)"
    R"("capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}}})";
const char* kDiscoverUnknown = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"server/discover"}})";
const char* kInitializeOk =
    R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"s","version":"1"}}})";
const char* kTools =
    R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"list_team"},{"name":"send_message"}]}})";

class ProbeTest : public ::testing::Test {
 protected:
  // A server that answers each line it reads with the next of `answers` ("-" reads without answering)
  // and then reads its input to the end.
  proc::Command server(const std::vector<std::string>& answers, const std::string& tail = "cat >/dev/null\n") {
    std::string text = "#!/bin/sh\n";
    for (const auto& a : answers) {
      text += "read line || exit 0\n";
      // A notification first, which the probe passes over.
      if (a != "-") text += "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}'\necho '" + a + "'\n";
    }
    text += tail;
    auto path = tmp.write("server-" + std::to_string(++count), text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return proc::Command(path.string());
  }

  zn::test::TempDir tmp;
  int count = 0;
  // Only a hang ends a probe here by its limit.
  static mcp::ProbeOptions guarded() {
    mcp::ProbeOptions o;
    o.limit = zn::test::kHangGuard;
    return o;
  }
  const mcp::Opening discover{"server/discover", "2026-07-28"};
  const mcp::Opening initialize{"initialize", "2025-06-18"};
};

TEST_F(ProbeTest, ListsTheToolsOnceTheServerCompletesTheHandshake) {
  const std::vector<std::string> names = {"list_team", "send_message"};
  // Stateless: discovery, then the tools; legacy: initialize, the notification, then the tools.
  EXPECT_EQ(mcp::probe_server(server({kDiscoverOk, kTools}), discover, guarded()), names);
  EXPECT_EQ(mcp::probe_server(server({kInitializeOk, "-", kTools}), initialize, guarded()), names);
  // An older server answers discovery with an error: the client falls back to initialize.
  EXPECT_EQ(mcp::probe_server(server({kDiscoverUnknown, kInitializeOk, "-", kTools}), discover, guarded()), names);
}

TEST_F(ProbeTest, SaysWhatTheServerDidNotDo) {
  struct Case {
    std::vector<std::string> answers;
    mcp::Opening opening;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{kDiscoverNoHints}, discover, "its answer to server/discover isn't a discovery result: no ttlMs"},
      {{"-"}, discover, "it ended before answering server/discover"},
      {{R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"no"}})"}, initialize,
       "it refused initialize: no (-32602)"},
      {{R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})"},
       initialize, "its answer to initialize isn't an initialize result: no protocolVersion that initialize settles"},
      {{kDiscoverOk, R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"title":"x"}]}})"}, discover,
       "its tools list holds a tool without a name"},
      {{"not json"}, initialize, "it wrote a line that isn't a JSON-RPC message: not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    try {
      mcp::probe_server(server(c.answers, "exit 0\n"), c.opening, guarded());
      ADD_FAILURE() << "the probe passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.said);
    }
  }
}

// A server that ends without answering is shown by what it said on its standard error, its lines as
// one line, cut at 400 bytes; one that says much there while it answers is not held up by it.
TEST_F(ProbeTest, AServerThatEndsIsShownByWhatItSaid) {
  auto said = [&](const std::string& tail) -> std::string {
    try {
      mcp::probe_server(server({"-"}, tail), discover, guarded());
      return "the probe passed";
    } catch (const Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(said("echo 'error: unrecognized subcommand' >&2; echo >&2; echo '  Usage: x  ' >&2; exit 2\n"),
            "it ended before answering, saying: error: unrecognized subcommand / Usage: x");
  EXPECT_EQ(said("printf 'tab\\there\\n' >&2; exit 2\n"), "it ended before answering, saying: tab here");
  EXPECT_EQ(said("head -c 5000 /dev/zero | tr '\\0' a >&2; exit 2\n"),
            "it ended before answering, saying: " + std::string(400, 'a') + "…");
  EXPECT_EQ(said("exit 2\n"), "it ended before answering server/discover");
  // A server that ended before a request was written to it is shown the same way: this one closes its
  // input before it answers, so the request after that answer meets a closed pipe (it read as "it stopped
  // reading", whatever the server said, when a quick server ended before the first).
  EXPECT_EQ(said("exec 0<&-; echo 'no mark here' >&2; echo '" + std::string(kDiscoverOk) + "'; exit 3\n"),
            "it ended before answering, saying: no mark here");
  // Far more than a pipe holds, before and between its answers.
  const std::string noise = "head -c 300000 /dev/zero >&2\n";
  auto chatty = tmp.write("chatty", "#!/bin/sh\n" + noise + "read line || exit 0\necho '" + kDiscoverOk + "'\n" + noise +
                                        "read line || exit 0\necho '" + kTools + "'\n" + noise + "cat >/dev/null\n");
  std::filesystem::permissions(chatty, std::filesystem::perms::owner_all);
  EXPECT_EQ(mcp::probe_server(proc::Command(chatty.string()), discover, guarded()).size(), 2u);
}

TEST_F(ProbeTest, AnswersAreReadUpToTheLineLimit) {
  mcp::ProbeOptions options = guarded();
  options.max_line = std::string(kDiscoverOk).size();
  EXPECT_EQ(mcp::probe_server(server({kDiscoverOk, kTools}), discover, options).size(), 2u);
  options.max_line -= 1;
  try {
    mcp::probe_server(server({kDiscoverOk}), discover, options);
    ADD_FAILURE() << "the probe passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "its answer to server/discover is longer than " + std::to_string(options.max_line) + " bytes");
  }
}

}  // namespace
