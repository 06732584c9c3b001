// allow.toml: what it accepts, every refusal with its text, the template, and the inside-the-folder
// test on written paths.

#include <gtest/gtest.h>

#include "dispatch/agent/allow.hpp"
#include "rt/error.hpp"
#include "temp_dir.hpp"

namespace zn::dispatch::agent {
namespace {

// The agent folder handed to parse_allow. No test creates it, so the refusals of log paths below
// rest on comparing the written paths, not on what is on disk.
const fs::path kFolder = "/home/pc/.zephanor/agent";

// Folds both outcomes into one string, "ok" for an accepted text, so a single table can hold
// accepted and refused inputs side by side.
std::string error_of(std::string_view text) {
  auto r = parse_allow(text, kFolder);
  return std::holds_alternative<Error>(r) ? std::get<Error>(r).message() : "ok";
}

// For texts that must be accepted: a refusal is thrown as the Error itself, which ends the test
// there instead of comparing against a list that was never built.
AllowList list_of(std::string_view text) {
  auto r = parse_allow(text, kFolder);
  if (auto* e = std::get_if<Error>(&r)) throw *e;
  return std::get<AllowList>(r);
}

TEST(AllowToml, TemplateAndEmptyFilesGiveEmptyLists) {
  // The template is pinned by size and by line count, so an edit to its text has to change 627
  // and, if lines come or go, 14 as well.
  EXPECT_EQ(kAllowTemplate.size(), 627u);
  size_t lines = 0;
  for (char c : kAllowTemplate) lines += c == '\n';
  EXPECT_EQ(lines, 14u);
  // The template must parse to no entries: a template left unedited allows nothing. The folder is
  // filled in even when the text is empty.
  for (std::string_view text : {kAllowTemplate, std::string_view(""), std::string_view("[apps]\n")}) {
    auto l = list_of(text);
    EXPECT_TRUE(l.hosts.empty() && l.services.empty() && l.apps.empty());
    EXPECT_EQ(l.folder, kFolder);
  }
}

TEST(AllowToml, HostValues) {
  struct Case {
    std::string value;
    std::string host;  // empty: refused
    uint16_t port = 0;
  };
  // A port is 1 to 65535 in digits alone; a leading zero is accepted (080 gives 80) but a sign is
  // not. A host may have 253 characters, not 254. An IPv6 address needs brackets, which are
  // stripped from the stored host, and brackets around an IPv4 address are refused.
  const std::vector<Case> cases = {
      {"192.168.0.1:80", "192.168.0.1", 80}, {"[::1]:22", "::1", 22}, {"db:080", "db", 80},
      {"h:65535", "h", 65535}, {std::string(253, 'a') + ":1", std::string(253, 'a'), 1},
      {"gateway", ""}, {"gateway:", ""}, {"gateway:0", ""}, {"gateway:65536", ""}, {"gateway:123456", ""},
      {"gateway:+80", ""}, {":80", ""}, {"my_host:80", ""}, {"a:b:80", ""}, {"[1.2.3.4]:80", ""},
      {"[::1:80", ""}, {std::string(254, 'a') + ":1", ""}, {"-a:1", ""}, {"[]:1", ""},
  };
  for (const auto& c : cases) {
    std::string text = "[hosts]\ngw = \"" + c.value + "\"\n";
    if (c.host.empty()) {
      EXPECT_EQ(error_of(text), "allow.toml [hosts] gw: '" + c.value + "' is not host:port") << c.value;
    } else {
      auto l = list_of(text);
      EXPECT_EQ(l.hosts.at("gw"), std::make_pair(c.host, c.port)) << c.value;
    }
  }
}

TEST(AllowToml, NamesServicesAndApps) {
  // Starts with the closing quote, so each expected text ends with an opening quote and the name.
  // The empty name writes both quotes itself and drops this one with substr(1).
  const std::string bad_name = "' is not a name (A-Z a-z 0-9 . _ -)";
  // Lengths sit on both sides of each limit: 64 and 65 for a name, 128 and 129 for a service. A
  // name may contain '.', '_' or '-' but not begin with one. In [services] a bad key and a bad
  // value give the same wording, while [hosts] and [apps] quote the bad name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[hosts]\n" + std::string(64, 'n') + " = \"h:1\"", "ok"},
      {"[hosts]\n" + std::string(65, 'n') + " = \"h:1\"", "allow.toml [hosts]: '" + std::string(65, 'n') + bad_name},
      {"[hosts]\n\"\" = \"h:1\"", "allow.toml [hosts]: ''" + bad_name.substr(1)},
      {"[hosts]\n-a = \"h:1\"", "allow.toml [hosts]: '-a" + bad_name},
      {"[hosts]\n\".a\" = \"h:1\"", "allow.toml [hosts]: '.a" + bad_name},
      {"[hosts]\n_a = \"h:1\"", "allow.toml [hosts]: '_a" + bad_name},
      {"[hosts]\n\"a b\" = \"h:1\"", "allow.toml [hosts]: 'a b" + bad_name},
      {"[hosts]\n\"é\" = \"h:1\"", "allow.toml [hosts]: 'é" + bad_name},
      {"[hosts]\n\"a.b\" = \"h:1\"", "ok"},
      {"[services]\ncups = \"com.apple.cupsd\"", "ok"},
      {"[services]\ns = \"" + std::string(128, 's') + "\"", "ok"},
      {"[services]\ns = \"" + std::string(129, 's') + "\"",
       "allow.toml [services] s: names and service names are A-Z a-z 0-9 . _ -"},
      {"[services]\ns = \"a b\"", "allow.toml [services] s: names and service names are A-Z a-z 0-9 . _ -"},
      {"[services]\n\"-s\" = \"a\"", "allow.toml [services] -s: names and service names are A-Z a-z 0-9 . _ -"},
      {"[apps]\npos = '/var/log/pos.log'", "ok"},
      {"[apps]\npos = '/var//log/./pos.log'", "ok"},
      {"[apps]\n\"p s\" = '/var/log/pos.log'", "allow.toml [apps]: 'p s" + bad_name},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text), want) << text;
  // The accepted path is stored as written. The doubled slash and the "." component are still
  // there, so a reader of apps must not expect a normalised path.
  EXPECT_EQ(list_of("[apps]\npos = '/var//log/./pos.log'").apps.at("pos"), "/var//log/./pos.log");

  const std::string not_outside = "allow.toml [apps] pos: the log must be an absolute path outside the agent folder";
  // In order: a relative path, a ".." component, a "~" within a component, 401 bytes, a control
  // character, then five spellings that reach the agent folder: a file in it, the same in other
  // letter case, the folder itself, and the folder with extra slashes and a dot.
  for (std::string path : std::vector<std::string>{"var/log/pos.log", "/var/log/../x.log", "/var/~log/x", "/" + std::string(400, 'a'),
                           "/var/log/a\tb", "/home/pc/.zephanor/agent/audit.jsonl", "/HOME/PC/.Zephanor/Agent/x.log",
                           "/home/pc/.zephanor/agent", "/home//pc/./.zephanor/agent/"})
    EXPECT_EQ(error_of("[apps]\npos = '" + path + "'"), not_outside) << path;
  // The slash and 399 letters make 400 bytes, the longest path accepted; the 401-byte one above is
  // refused.
  EXPECT_EQ(error_of("[apps]\npos = '/" + std::string(399, 'a') + "'"), "ok");
  // "agent2" begins with "agent" as text but is another component, so a plain prefix comparison
  // would wrongly refuse this path.
  EXPECT_EQ(error_of("[apps]\npos = '/home/pc/.zephanor/agent2/x.log'"), "ok");
}

TEST(AllowToml, ShapeErrorsAndTheFirstBadEntry) {
  auto unknown = error_of("host = 1\n");
  // rfind with position 0 tests whether the message starts with the text; whatever follows is left
  // open and is printed on failure.
  EXPECT_EQ(unknown.rfind("allow.toml: unknown field `host`, expected one of `hosts`, `services`, `apps`", 0), 0u) << unknown;
  // A dotted key makes "a" a table holding "b", so this fails on the type of the value, not on the
  // name. The quoted "a.b" in the test above is one key and is accepted.
  EXPECT_EQ(error_of("[hosts]\na.b = \"h:1\"\n").rfind("allow.toml: invalid type: table, expected a string", 0), 0u);
  EXPECT_EQ(error_of("[hosts]\na = 1\n").rfind("allow.toml: invalid type: integer, expected a string", 0), 0u);
  EXPECT_EQ(error_of("hosts = 1\n").rfind("allow.toml: invalid type: integer, expected a table", 0), 0u);
  EXPECT_EQ(error_of("[hosts]\na = \"h:1\"\na = \"h:2\"\n").rfind("allow.toml: ", 0), 0u);
  EXPECT_EQ(error_of("[hosts\n").rfind("allow.toml: ", 0), 0u);
  // hosts before services before apps, and by name within a table.
  EXPECT_EQ(error_of("[apps]\na = 'x'\n[services]\nb = ' '\n[hosts]\nz = \"z\"\ny = \"y\"\n"),
            "allow.toml [hosts] y: 'y' is not host:port");
  // With no [hosts] table the bad service comes first. The relative path in [apps] is just as
  // wrong but goes unreported, since the first bad entry ends the check.
  EXPECT_EQ(error_of("[apps]\na = 'x'\n[services]\nb = ' '\n"),
            "allow.toml [services] b: names and service names are A-Z a-z 0-9 . _ -");
}

TEST(AllowToml, LoadingFromTheFolder) {
  zn::test::TempDir dir;
  // A folder without allow.toml gives an empty list, not an error.
  auto l = load_allow(dir.path);
  ASSERT_TRUE(std::holds_alternative<AllowList>(l));
  EXPECT_EQ(allow_names(std::get<AllowList>(l)), wire::Choices{});
  dir.write("allow.toml", "[hosts]\nb = \"b:1\"\na = \"a:1\"\n[apps]\nz = '/z'\n");
  l = load_allow(dir.path);
  // The names come back as hosts, services, apps, each sorted: b was written before a.
  EXPECT_EQ(allow_names(std::get<AllowList>(l)), (wire::Choices{{"a", "b"}, {}, {"z"}}));
  dir.write("allow.toml", "[hosts]\na = \"\xff\"\n");
  EXPECT_EQ(std::get<Error>(load_allow(dir.path)).message(), "allow.toml: stream did not contain valid UTF-8");
  // The reader's size limit: a file of exactly 1 MiB is read, one byte more is refused.
  std::string padded = "[hosts]\n" + std::string(1'048'576 - 9, '#') + "\n";
  // The 9 taken off is the 8 bytes of "[hosts]" with its newline plus the newline at the end, so
  // the file is exactly 1048576 bytes. The padding is one long TOML comment.
  dir.write("allow.toml", padded);
  EXPECT_TRUE(std::holds_alternative<AllowList>(load_allow(dir.path)));
  dir.write("allow.toml", padded + "#");
  EXPECT_EQ(std::get<Error>(load_allow(dir.path)).message(), "allow.toml: the file is larger than 1048576 bytes");
  fs::remove(dir.path / "allow.toml");
  // Something that exists under the name but cannot be read is an error, so it is not mistaken for
  // the missing file that means an empty list.
  fs::create_directory(dir.path / "allow.toml");
  EXPECT_EQ(std::get<Error>(load_allow(dir.path)).message(), "allow.toml: Is a directory");
}

// The first argument is the path, the second the folder. The folder counts as inside itself, a
// trailing slash changes nothing, and lower-casing reaches beyond ASCII, as the Greek letters
// show. An absolute path is never inside a relative folder, even when the names agree.
TEST(AllowToml, InsideFolderComparesComponentsAfterLowerCasing) {
  EXPECT_TRUE(is_inside_folder("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_inside_folder("/a/b", "/a/b/"));
  EXPECT_TRUE(is_inside_folder("/A/ΣΑ/c", "/a/σα"));
  EXPECT_FALSE(is_inside_folder("/a/bc", "/a/b"));
  EXPECT_FALSE(is_inside_folder("/a", "/a/b"));
  EXPECT_FALSE(is_inside_folder("/a/b", "a/b"));
}

}  // namespace
}  // namespace zn::dispatch::agent
