// The helpers every change to another program's file goes through.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "fixture.hpp"
#include "rt/error.hpp"
#include "setup/exe.hpp"
#include "setup/files.hpp"

namespace zn::setup {
namespace {

using setup_test::Home;

// Masks off the file type, so the result can be compared with plain values such as 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(SafeWrite, BacksUpThePersonsVersionOnceAndSkipsWhatWouldNotChange) {
  Home h;
  auto path = h.write(".cursor/mcp.json", "{\"mine\": 1}\n");
  EXPECT_TRUE(write_with_backup(path, "first\n", false));
  EXPECT_EQ(h.read(path.string() + ".bak-zephanor"), "{\"mine\": 1}\n");
  // Dated an hour back: a rewrite, however soon, would move the stamp.
  const auto stamp = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, stamp);
  EXPECT_FALSE(write_with_backup(path, "first\n", false));
  // The result tells whether the text would change, with or without a dry run.
  EXPECT_FALSE(write_with_backup(path, "first\n", true));
  EXPECT_EQ(fs::last_write_time(path), stamp);
  // A second real change must not refresh the backup, or the person's own text would be replaced
  // by "first".
  EXPECT_TRUE(write_with_backup(path, "second\n", false));
  EXPECT_EQ(h.read(path), "second\n");
  EXPECT_EQ(h.read(path.string() + ".bak-zephanor"), "{\"mine\": 1}\n");
}

TEST(SafeWrite, DryRunLeavesNoTrace) {
  Home h;
  fs::path path = h.home / "new/folder/file.json";
  // Returns true because a write would be needed, though nothing is written and the missing parent
  // folders aren't created.
  EXPECT_TRUE(write_with_backup(path, "x", true));
  EXPECT_FALSE(fs::exists(h.home / "new"));
  auto existing = h.write("a/b.json", "old");
  EXPECT_TRUE(write_with_backup(existing, "new", true));
  EXPECT_EQ(h.read(existing), "old");
  // One entry means that neither a backup nor a temporary file was left beside the original.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.home / "a"), fs::directory_iterator()), 1);
}

TEST(SafeWrite, AnOldBackupIsRenamedAndAFileNamingUsIsNotBackedUp) {
  Home h;
  auto path = h.write("x.json", "current");
  // A backup under the older suffix already holds the person's version. It takes the new name, and
  // "current" must not overwrite it.
  h.write("x.json.bak-vantor", "the person's");
  EXPECT_TRUE(write_with_backup(path, "ours", false));
  EXPECT_EQ(h.read("x.json.bak-zephanor"), "the person's");
  EXPECT_FALSE(fs::exists(h.home / "x.json.bak-vantor"));

  // A file that already names this program has been through setup, so its text isn't the person's
  // original. The path is escaped as it would stand inside JSON.
  auto named = h.write("y.json", "{\"command\": \"" + escaped_path(canonical_exe()) + "\"}");
  EXPECT_TRUE(write_with_backup(named, "{}", false));
  EXPECT_FALSE(fs::exists(h.home / "y.json.bak-zephanor"));
}

// A planted link stays a link, the file it names is replaced, and no temporary is left; an existing
// file keeps its mode and a new one is private.
TEST(SafeWrite, KeepsLinksAndModesAndLeavesNoTemporary) {
  Home h;
  auto real = h.write("dotfiles/settings.json", "old");
  // Differs from the 0600 of a new file, so a lost mode would show.
  fs::permissions(real, fs::perms(0644));
  fs::create_directories(h.home / ".gemini");
  fs::create_symlink(real, h.home / ".gemini/settings.json");
  EXPECT_TRUE(write_with_backup(h.home / ".gemini/settings.json", "new", false));
  EXPECT_TRUE(fs::is_symlink(h.home / ".gemini/settings.json"));
  EXPECT_EQ(h.read(real), "new");
  EXPECT_EQ(mode_of(real), 0644u);
  EXPECT_TRUE(write_with_backup(h.home / "fresh/file.json", "x", false));
  EXPECT_EQ(mode_of(h.home / "fresh/file.json"), 0600u);
  // The folder of the link's target is searched too, not just the one with the new file.
  for (const auto& dir : {h.home / "dotfiles", h.home / "fresh"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(JsonFiles, NothingIsCreatedForAValueThatSaysNothing) {
  Home h;
  // Empty objects, empty lists and null all count as saying nothing. That prevents a new file, but
  // an existing one is still rewritten with the value as it is.
  Json empty = Json::parse(R"({"mcpServers": {}, "hooks": {"x": []}, "n": null})");
  EXPECT_FALSE(write_json_file(h.home / "none.json", empty, false));
  EXPECT_FALSE(fs::exists(h.home / "none.json"));
  auto path = h.write("some.json", "{\"a\": 1}");
  EXPECT_TRUE(write_json_file(path, empty, false));
  EXPECT_EQ(h.read(path), "{\n  \"mcpServers\": {},\n  \"hooks\": {\n    \"x\": []\n  },\n  \"n\": null\n}\n");
}

// Unwiring empties a file: one setup made goes, one the person had (it has its backup) stays.
TEST(JsonFiles, AnEmptiedFileGoesOnlyWhenSetupMadeIt) {
  Home h;
  const Json ours = Json::parse(R"({"mcpServers": {"zephanor-network": {"command": "x"}}})");
  const Json emptied = Json::parse(R"({"mcpServers": {}, "hooks": {}})");
  const fs::path made = h.home / "made.json";
  ASSERT_TRUE(write_json_file(made, ours, false));
  // The dry run reports the removal as a change and leaves the file there.
  EXPECT_TRUE(write_json_file(made, emptied, true));
  EXPECT_TRUE(fs::exists(made)) << "a dry run removed it";
  EXPECT_TRUE(write_json_file(made, emptied, false));
  EXPECT_FALSE(fs::exists(made));

  // Existed before setup, so the first write backs it up, and the emptied value is written instead
  // of removing the file.
  const fs::path had = h.write("had.json", "{}");
  ASSERT_TRUE(write_json_file(had, ours, false));
  EXPECT_TRUE(write_json_file(had, emptied, false));
  EXPECT_EQ(h.read(had), "{\n  \"mcpServers\": {},\n  \"hooks\": {}\n}\n");
}

// Keys stay in the order z, a, m instead of being sorted, and accented text isn't turned into
// escapes. 1e100 comes out as 1e+100, which is the same number when parsed again.
TEST(JsonFiles, PrettyTextKeepsKeyOrderRawTextAndNumbers) {
  Json v = Json::parse(R"({"z": "été ✓", "a": [1.5, -3, 1e100], "m": {}})");
  EXPECT_EQ(pretty_json(v), "{\n  \"z\": \"été ✓\",\n  \"a\": [\n    1.5,\n    -3,\n    1e+100\n  ],\n  \"m\": {}\n}\n");
  EXPECT_EQ(Json::parse(pretty_json(v)), v);
}

TEST(JsonFiles, ReadPlainJsonCases) {
  Home h;
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The frame around the x's is 9 bytes, 7 before and 2 after, so the text is exactly at the
  // limit. The last case adds one space and is refused.
  const std::string big_ok = "{\"a\": \"" + std::string(kMaxConfigBytes - 9, 'x') + "\"}";
  ASSERT_EQ(big_ok.size(), kMaxConfigBytes);
  const Case cases[] = {
      {"", ""},
      {" \n\t", ""},
      {"{\"b\": 1, \"a\": 2}", ""},
      {"[1, 2]", ""},
      {big_ok, ""},
      {"// mine\n{}", "is not plain JSON"},
      {"{\"a\": 1,}", "is not plain JSON"},
      {"{\"a\": \"\xff\"}", "is not UTF-8 text"},
      {big_ok + " ", "is larger than 1 MiB"},
  };
  // Blank text has to read without an error, while comments and trailing commas are refused. The
  // message has to start with the file's path.
  for (const auto& c : cases) {
    auto path = h.write("c.json", c.text);
    if (c.error.empty()) {
      EXPECT_NO_THROW(read_plain_json(path)) << c.text.substr(0, 20);
    } else {
      try {
        read_plain_json(path);
        ADD_FAILURE() << "no error for " << c.text.substr(0, 20);
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), path.string() + " " + c.error) << c.text.substr(0, 20);
      }
    }
  }
  // A missing file reads as an empty object, so callers needn't check for it first.
  EXPECT_EQ(read_plain_json(h.home / "missing.json"), Json::object());
  EXPECT_EQ(read_plain_json(h.write("o.json", "{\"b\": 1, \"a\": 2}")).begin().key(), "b");
}

// The order after erasing is a, c, b, because c was last and fills the gap. Erasing b, by then the
// last key, moves nothing. An unknown key returns false.
TEST(JsonFiles, ErasingAKeyMovesTheLastKeyIntoItsPlace) {
  Json o = Json::parse(R"({"a": 1, "zephanor-network": 2, "b": 3, "c": 4})");
  EXPECT_TRUE(erase_key(o, "zephanor-network"));
  EXPECT_EQ(o.dump(), R"({"a":1,"c":4,"b":3})");
  EXPECT_TRUE(erase_key(o, "b"));
  EXPECT_EQ(o.dump(), R"({"a":1,"c":4})");
  EXPECT_FALSE(erase_key(o, "zz"));
}

TEST(JsonFiles, ObjectsOfTheWrongKindAreRefusedByName) {
  Json doc = Json::parse(R"({"mcpServers": [1, "x"], "hooks": null})");
  // null counts as unset and becomes an object, whereas the list below holds someone's data and is
  // refused with its content in the message.
  EXPECT_TRUE(object_at(doc, "hooks").is_object());
  try {
    object_at(doc, "mcpServers");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "expected a JSON object, found [1,\"x\"]; not touching it");
  }
}

TEST(Hooks, OnlyThisAgentsEntriesGoAndOthersStayInPlace) {
  Json hooks = Json::parse(R"({
    "Stop": [{"hooks": [{"command": "/p/zephanor-network hook codex stop"}, {"command": "other-tool"}]}],
    "Start": [{"hooks": [{"command": "/p/zephanor-network hook codex session-start"}]}],
    "Mine": [{"command": "/p/zephanor-network hook pipe stop"}, {"command": "/p/zephanor-network hook pi stop"}],
    "Empty": []
  })");
  // Works on a copy, since the second half needs the untouched hooks.
  Json pi_only = hooks;
  // The agent has to match as a whole word: "pi" must not take the entry of "pipe" along.
  remove_own_hooks(pi_only, "pi", {}, true);
  EXPECT_EQ(pi_only["Mine"], Json::parse(R"([{"command": "/p/zephanor-network hook pipe stop"}])"));
  EXPECT_FALSE(pi_only.contains("Empty"));

  // The old codex entry goes even though its path differs from the new one. other-tool stays in
  // its group, the new entry is added after it, and "Start" disappears because nothing is left in
  // it.
  remove_own_hooks(hooks, "codex", {{"Stop", Json{{"command", "/q/zephanor-network hook codex stop"}}}}, false);
  EXPECT_EQ(hooks.dump(),
            R"({"Stop":[{"hooks":[{"command":"other-tool"}]},{"command":"/q/zephanor-network hook codex stop"}],)"
            R"("Mine":[{"command":"/p/zephanor-network hook pipe stop"},{"command":"/p/zephanor-network hook pi stop"}]})");
}

TEST(Mentions, PathsPlainEscapedAndTheOldCopy) {
  const fs::path exe = "/Users/a \"b\"/bin/zephanor-network";
  EXPECT_EQ(escaped_path(exe), "/Users/a \\\"b\\\"/bin/zephanor-network");
  EXPECT_EQ(escaped_path("/a\tb\x01"), "/a\\tb\\u0001");
  EXPECT_TRUE(text_mentions_exe("run /Users/a \"b\"/bin/zephanor-network", exe));
  // Found in its escaped form and under the older program name in the same folder. The folder
  // alone isn't enough, as the next check shows.
  EXPECT_TRUE(text_mentions_exe("{\"command\":\"/Users/a \\\"b\\\"/bin/vantor\"}", exe));
  EXPECT_FALSE(text_mentions_exe("/Users/a \"b\"/bin/other", exe));
}

}  // namespace
}  // namespace zn::setup
