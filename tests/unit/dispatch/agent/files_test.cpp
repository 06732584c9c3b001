// The agent folder's files: the folder rule, the pairing record, the key, the switch, forgetting, the
// status and its display, and the audit log with its rotation under concurrent writers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "dispatch/agent/files.hpp"
#include "temp_dir.hpp"
#include "util/time.hpp"

namespace zn::dispatch::agent {
namespace {

using Json = nlohmann::ordered_json;
using zn::test::slurp;

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// former state back at the end. An empty old means the variable was not set. The environment
// belongs to the whole process, so hold one only while no other thread reads it.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  // Guards on one variable may be nested: they unwind in reverse order, so the inner one restores
  // the outer one's value and the outer one restores the real value.
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The order the cases establish: a non-empty ZEPHANOR_AGENT_HOME, then the folder passed in, then
// the system folder if state/installed is a file there, then .zephanor/agent under HOME, and under
// "/" when HOME is not set.
TEST(AgentFolder, TheFirstRuleThatAppliesPicksIt) {
  zn::test::TempDir dir;
  fs::path system = dir.path / "system";
  EnvGuard home("HOME", (dir.path / "h").c_str());
  {
    // An empty variable counts as not set, so the folder passed in wins here.
    EnvGuard agent("ZEPHANOR_AGENT_HOME", "");
    EXPECT_EQ(choose_folder(fs::path("/opt/x"), system), fs::path("/opt/x"));
    EXPECT_EQ(choose_folder(std::nullopt, system), dir.path / "h" / ".zephanor" / "agent");
  }
  {
    EnvGuard agent("ZEPHANOR_AGENT_HOME", "/srv/agent");
    EXPECT_EQ(choose_folder(fs::path("/opt/x"), system), fs::path("/srv/agent"));
  }
  EnvGuard agent("ZEPHANOR_AGENT_HOME", nullptr);
  fs::create_directories(system / "state" / "installed");  // a folder does not count
  EXPECT_EQ(choose_folder(std::nullopt, system), dir.path / "h" / ".zephanor" / "agent");
  // The directory has to go first, as the file written next takes the same path.
  fs::remove(system / "state" / "installed");
  // An empty file is enough: its presence decides, not its content.
  dir.write("system/state/installed", "");
  EXPECT_EQ(choose_folder(std::nullopt, system), system);
  EXPECT_EQ(choose_folder(fs::path("/opt/x"), system), fs::path("/opt/x"));
  fs::remove(system / "state" / "installed");
  EnvGuard no_home("HOME", nullptr);
  EXPECT_EQ(choose_folder(std::nullopt, system), fs::path("/.zephanor/agent"));
}

TEST(AgentFiles, PairingIsWrittenPrettyAndReadLeniently) {
  zn::test::TempDir dir;
  Paired p{std::string(64, 'a'), "AAAA-BBBB-CCCC-DDDD", "front desk", 1700000000000, std::nullopt};
  // Pins the exact bytes: two-space indent, fixed key order, an absent relay written as null, and
  // no newline at the end.
  EXPECT_EQ(write_pairing(p), "{\n  \"central\": \"" + std::string(64, 'a') +
                                  "\",\n  \"central_fingerprint\": \"AAAA-BBBB-CCCC-DDDD\",\n  \"name\": \"front desk\",\n"
                                  "  \"paired_at\": 1700000000000,\n  \"relay\": null\n}");
  save_pairing(dir.path, p);
  EXPECT_EQ(read_pairing(dir.path), p);
  // Any order, unknown keys ignored, relay missing is null.
  dir.write("central.json", R"({"name":"n","x":[1],"paired_at":5,"central_fingerprint":"F","central":"c"})");
  EXPECT_EQ(read_pairing(dir.path), (Paired{"c", "F", "n", 5, std::nullopt}));
  // Our own small file: past 64 KiB it counts as damaged.
  std::string padded = write_pairing(p);
  // The spaces go in after the opening brace, so the text stays valid JSON and is exactly 65536
  // bytes long. The extra space below makes 65537, still valid JSON, so it is the size alone that
  // gets it refused.
  padded.insert(1, 65'536 - padded.size(), ' ');
  dir.write("central.json", padded);
  EXPECT_EQ(read_pairing(dir.path), p);
  dir.write("central.json", " " + padded);
  EXPECT_EQ(read_pairing(dir.path), std::nullopt);
  // Empty, cut off, not an object, a required key missing, and a number given as a string: each
  // reads as no pairing, without throwing.
  for (const char* bad : {"", "{", "[]", R"({"central":"c","central_fingerprint":"F","name":"n"})",
                          R"({"central":"c","central_fingerprint":"F","name":"n","paired_at":"5"})"}) {
    dir.write("central.json", bad);
    EXPECT_EQ(read_pairing(dir.path), std::nullopt) << bad;
  }
}

// central.json is for every account on the PC to read: 0666 less the umask, written whole.
TEST(AgentFiles, PairingFileTakesTheUmasksMode) {
  for (unsigned mask : {0022u, 0077u, 0u}) {
    zn::test::TempDir dir;
    // The umask belongs to the process, so it is changed just around the save and restored before
    // any check can leave the test.
    const mode_t old = ::umask(static_cast<mode_t>(mask));
    save_pairing(dir.path, Paired{"c", "FP", "n", 1, std::nullopt});
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "central.json").c_str(), &st), 0);
    // With a umask of 0022 the file gets 0644, with 0077 it gets 0600, and with 0 the full 0666.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << std::oct << mask;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file stayed";
  }
}

TEST(AgentFiles, KeyMustBeThirtyTwoBytes) {
  zn::test::TempDir dir;
  try {
    load_key(dir.path);
    // FAIL returns from the test rather than throwing, so the catch below sees errors from
    // load_key and nothing else.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "no key at " + (dir.path / "agent.key").string() + ": No such file or directory");
  }
  // One byte short, one byte over, and empty. An existing empty file is reported as corrupt, not
  // as missing.
  for (size_t n : {31u, 33u, 0u}) {
    dir.write("agent.key", std::string(n, 'k'));
    try {
      load_key(dir.path);
      FAIL() << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), (dir.path / "agent.key").string() + " is corrupt");
    }
  }
  dir.write("agent.key", std::string(32, 'k'));
  crypto::Seed seed;
  seed.fill('k');
  // The file is the raw seed with no encoding around it: 32 bytes of 'k' must give the same public
  // key as a seed filled by hand.
  EXPECT_EQ(load_key(dir.path).public_key(), crypto::SigningKey::from_seed(seed).public_key());
}

TEST(AgentFiles, SwitchHonoursBothPlacesAndLinks) {
  zn::test::TempDir dir;
  EXPECT_FALSE(is_off(dir.path));
  switch_off(dir.path);
  // Switching off twice is allowed and leaves the agent off.
  switch_off(dir.path);
  EXPECT_TRUE(is_off(dir.path));
  EXPECT_EQ(fs::file_size(dir.path / "here" / "off"), 0u);
  switch_on(dir.path);
  EXPECT_FALSE(is_off(dir.path));
  switch_on(dir.path);  // nothing to remove is fine
  fs::create_symlink(dir.path / "nowhere", dir.path / "off");  // the older place, dangling: still off
  // fs::exists follows links and would report nothing here, so the check has to look at the link
  // itself. Otherwise a dangling link would silently count as switched on.
  EXPECT_TRUE(is_off(dir.path));
  switch_on(dir.path);
  // symlink_status looks at the link and not its target, so this really shows the link was
  // removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "off")));
  // The child "x" keeps the directory from being empty. switch_on must throw then, since returning
  // normally would suggest the agent is on while the entry still stands.
  fs::create_directories(dir.path / "here" / "off" / "x");  // cannot be removed
  try {
    switch_on(dir.path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), (dir.path / "here" / "off").string() + ": Is a directory");
  }
}

TEST(AgentFiles, ForgetWipesAndSaysWhatStays) {
  zn::test::TempDir dir;
  dir.write("central.json", "{}");
  dir.write("agent.key", std::string(32, 'k'));
  fs::create_symlink(dir.path / "agent.key", dir.path / "link");
  // Overwriting through the link would destroy the key file; the unchanged size of 32 shows it was
  // not emptied.
  wipe_file(dir.path / "link");  // the link goes, not what it points to
  EXPECT_EQ(fs::file_size(dir.path / "agent.key"), 32u);
  EXPECT_EQ(forget_pairing(dir.path), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path / "central.json"));
  EXPECT_FALSE(fs::exists(dir.path / "agent.key"));
  EXPECT_EQ(forget_pairing(dir.path), std::nullopt);  // never paired
  // An entry that cannot be removed is reported, not passed over.
  fs::create_directories(dir.path / "agent.key" / "inside");
  // The failure is returned, not thrown. Empty means that nothing stayed behind, which includes
  // the case where there was nothing to remove.
  auto failed = forget_pairing(dir.path);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->short_form(), (dir.path / "agent.key").string() + ": Is a directory");
}

TEST(AgentFiles, StatusAndItsDisplay) {
  zn::test::TempDir dir;
  EXPECT_EQ(read_shown(dir.path), std::nullopt);
  EXPECT_EQ(write_shown(dir.path, true, std::string("app.logs")), std::nullopt);
  auto text = slurp(dir.path / "state" / "status.json");
  auto j = Json::parse(text);
  // The time stamp differs on every run, so it is taken from the parsed text and put back into the
  // expected one; all else, key order included, is compared byte for byte.
  EXPECT_EQ(text, R"({"ts":)" + std::to_string(j["ts"].get<int64_t>()) + R"(,"connected":true,"busy":"app.logs","central":null})");
  EXPECT_FALSE(fs::exists(dir.path / "state" / "status.json.tmp"));
  save_pairing(dir.path, Paired{"c", "FP", "n", 1, std::nullopt});
  write_shown(dir.path, false, std::nullopt);
  auto shown = read_shown(dir.path);
  ASSERT_TRUE(shown);
  // write_shown is not given the central: it takes the fingerprint from the pairing saved in the
  // same folder, which is why the earlier write showed null.
  EXPECT_EQ(shown->central, "FP");
  EXPECT_EQ(shown->busy, std::nullopt);
  dir.write("state/status.json", R"({"connected":true})");
  // A status lacking some of its fields counts as no status, the same as a missing file.
  EXPECT_EQ(read_shown(dir.path), std::nullopt);

  using K = DisplayState::Kind;
  Shown s{1'000'000, true, std::nullopt, std::nullopt};
  // Times are in milliseconds and a status stays fresh for less than 90 seconds: at an age of
  // 89999 the agent is waiting, at 90000 it counts as stopped.
  EXPECT_EQ(display_state(s, false, 1'000'000 + 89'999).kind, K::Waiting);
  EXPECT_EQ(display_state(s, false, 1'000'000 + 90'000).kind, K::Stopped);
  EXPECT_EQ(display_state(s, false, 0).kind, K::Waiting);  // a time stamp ahead is fresh
  EXPECT_EQ(display_state(std::nullopt, false, 0).kind, K::Stopped);
  // The switch outranks a status that is fresh and connected.
  EXPECT_EQ(display_state(s, true, 1'000'000).kind, K::Off);
  // The label keeps at most 40 bytes of the action name: 41 letters lose one and gain the
  // ellipsis, 40 stay whole.
  s.busy = std::string(41, 'a');
  auto busy = display_state(s, false, 1'000'000);
  EXPECT_EQ(display_label(busy), "원격 점검 중 — " + std::string(40, 'a') + "…");
  s.busy = std::string(40, 'a');
  EXPECT_EQ(display_label(display_state(s, false, 1'000'000)), "원격 점검 중 — " + std::string(40, 'a'));
  // 38 letters and a three-byte character make 41. A cut at 40 would fall inside that character,
  // so it moves back to 38.
  s.busy = std::string(38, 'a') + "가";  // 41 bytes: the character is not split
  EXPECT_EQ(display_label(display_state(s, false, 1'000'000)), "원격 점검 중 — " + std::string(38, 'a') + "…");
  EXPECT_EQ(display_label({K::Waiting, {}, false}), "원격 점검 대기 중 (중앙과 연결 안 됨)");
  EXPECT_EQ(display_label({K::Waiting, {}, true}), "원격 점검 대기 중 (중앙과 연결됨)");
  EXPECT_EQ(display_label({K::Off, {}, false}), "원격 점검 꺼 둠 — 지시를 받지 않아요");
  EXPECT_EQ(display_label({K::Stopped, {}, false}), "파견 에이전트가 꺼져 있어요");
}

TEST(AgentAudit, LineOrderModeAndRotationAtTheLimit) {
  zn::test::TempDir dir;
  AgentHome home{dir.path, kAuditLimit};
  // The field "ts" belongs to the log: the caller's "old" is replaced by an integer but keeps its
  // position, and "kind" is added at the end.
  append_audit(home, "order", Json{{"order", "X"}, {"ts", "old"}});
  append_audit(home, "off", Json::array({1}));  // not an object: no fields
  auto text = slurp(dir.path / "audit.jsonl");
  auto first = Json::parse(text.substr(0, text.find('\n')));
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "ts", "kind"}));
  EXPECT_TRUE(first["ts"].is_number_integer());
  // The second line carried no fields of its own, so it starts directly with the time stamp.
  EXPECT_EQ(text.substr(text.find('\n') + 1).substr(0, 6), R"({"ts":)");
  struct stat st {};
  ::stat((dir.path / "audit.jsonl").c_str(), &st);
  // Owner only, unlike central.json, which other accounts may read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The size is checked before the line is written. One byte under the limit the line is still
  // appended, so a log can end up past the limit by up to one line; at the limit it rotates first.
  for (uint64_t size : {kAuditLimit - 1, kAuditLimit}) {
    zn::test::TempDir d;
    AgentHome h{d.path, kAuditLimit};
    d.write("audit.jsonl", std::string(size, 'x'));
    d.write("audit.2.jsonl", "oldest");
    append_audit(h, "on");
    if (size < kAuditLimit) {
      EXPECT_EQ(fs::file_size(d.path / "audit.jsonl"), size + slurp(d.path / "audit.jsonl").substr(size).size());
      EXPECT_FALSE(fs::exists(d.path / "audit.1.jsonl"));
    } else {
      // No audit.1 yet: audit.2 is wiped, the full log moves to audit.1, the line starts a new log.
      EXPECT_EQ(fs::file_size(d.path / "audit.1.jsonl"), kAuditLimit);
      EXPECT_FALSE(fs::exists(d.path / "audit.2.jsonl"));
      EXPECT_EQ(slurp(d.path / "audit.jsonl").substr(0, 6), R"({"ts":)");
    }
  }
}

TEST(AgentAudit, WritersAtOnceLoseNoLineWhileRotating) {
  zn::test::TempDir dir;
  // Two rotations in all, so nothing is old enough to be wiped: every line must survive.
  AgentHome home{dir.path, 60'000};
  std::vector<std::thread> writers;
  // A line is some 50 bytes, so 1600 of them come to roughly 80 KB, which the three files have
  // ample room for. Check that again before raising the counts or lowering the limit.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) append_audit(home, "order", Json{{"order", fmt::format("{}-{}", t, i)}});
    });
  for (auto& w : writers) w.join();
  size_t lines = 0;
  for (const char* name : {"audit.jsonl", "audit.1.jsonl", "audit.2.jsonl"}) {
    std::string text = slurp(dir.path / name);
    size_t i = 0;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      // Must stop the test: npos + 1 wraps to 0, and the loop would start over from the beginning
      // without end.
      ASSERT_NE(nl, std::string::npos);
      // Each line has to parse by itself, so two writers whose bytes mixed would show up here even
      // if the count came out right.
      EXPECT_TRUE(Json::accept(text.substr(i, nl - i)));
      ++lines;
      i = nl + 1;
    }
  }
  // 8 writers of 200 lines each, counted over the log and both rotated files.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace zn::dispatch::agent
