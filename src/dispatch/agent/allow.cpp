/*
 * Reads allow.toml, the list of hosts, services and log files that the agent may be asked about by
 * name. load_allow reads the file with a size limit and checks its encoding, then parse_allow
 * turns the text into an AllowList, testing each entry's name and value. The first bad entry makes
 * the whole result an Error, so callers get a complete list or none. allow_names then draws the
 * bare names out of a list. Path checks compare text only and do not touch the disk.
 */
#include "dispatch/agent/allow.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "dispatch/agent/files.hpp"
#include "dispatch/wire/actions.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"
#include "tomledit/document.hpp"

namespace zn::dispatch::agent {

// Each example entry is commented out, so the template as it stands parses to three empty tables
// and allows nothing.
const std::string_view kAllowTemplate =
    "# 파견 에이전트가 읽어도 되는 것. 이 PC의 관리자만 고칠 수 있어요. 중앙은 여기 적힌 이름 중에서만 고를 수 있어요.\n"
    "# 이름: 영문·숫자·. _ - (64자까지). 고친 뒤 다음 지시부터 바로 쓰여요.\n"
    "\n"
    "[hosts]\n"
    "# 이름 = \"호스트:포트\"   (network.check: 이름 풀이와 연결 시간)\n"
    "# gateway = \"192.168.0.1:80\"\n"
    "\n"
    "[services]\n"
    "# 이름 = \"서비스 이름\"   (services.status: Windows 서비스 이름, macOS launchd 레이블)\n"
    "# spooler = \"Spooler\"\n"
    "\n"
    "[apps]\n"
    "# 이름 = '로그 파일의 절대 경로'   (app.logs: 끝 몇 줄)\n"
    "# pos = 'C:\\ProgramData\\POS\\logs\\pos.log'\n";

namespace {

// allow.toml is an administrator's short list; a larger file is refused rather than read.
constexpr size_t kAllowFileLimit = 1'048'576;

// A new table needs its name here as well as a string_table call in parse_allow, or the file that
// uses it is refused.
constexpr std::array<std::string_view, 3> kTables = {"hosts", "services", "apps"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string where(const toml::node& node) { return " " + tomledit::where(node); }
using tomledit::kind_name;

// Five digits at most keep n within 99999, so the sum cannot overflow before the range check.
// Leading zeros pass: "00080" gives 80, while "0" and "65536" are refused.
std::optional<uint16_t> parse_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view value) {
  // The last colon splits off the port, so "[::1]:80" gives the host "[::1]" and port 80. A bare
  // "fe80::1:80" leaves "fe80::1", which the character check below refuses because of its colons;
  // an IPv6 address needs brackets.
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(value.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    unsigned char addr[16];
    if (inet_pton(AF_INET6, inner.c_str(), addr) != 1) return std::nullopt;
    // The address is returned without its brackets: "[::1]:80" becomes "::1" and 80.
    return std::pair{inner, *port};
  }
  if (host.size() > 253 || !is_ascii_alnum(host.front())) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }))
    return std::nullopt;
  return std::pair{std::string(host), *port};
}

// The first character must be a letter or digit, so a name cannot begin with "-" and be read as an
// option.
bool is_service_name(std::string_view v) {
  if (v.empty() || v.size() > 128 || !is_ascii_alnum(v.front())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The path's components as a path walk yields them: no empty and no "." ones; "/" first when absolute.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's path, which must outlive them. "/var//log/./a" gives "/",
  // "var", "log", "a".
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view c = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// Accepts an absolute path of at most 400 bytes that lies outside the agent's folder. The folder
// comparison works on text, so ".." has to be refused first: "/var/../opt/agent/x" would otherwise
// look as if it were outside "/opt/agent".
bool is_log_path(std::string_view v, const fs::path& folder) {
  if (v.empty() || v.size() > 400) return false;
  size_t pos = 0;
  while (pos < v.size()) {
    // Whole characters are decoded rather than bytes, because a control such as U+0085 takes two
    // bytes in UTF-8, and its second byte also occurs inside ordinary letters. next_scalar moves
    // pos forward.
    char32_t c = zn::text::next_scalar(v, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  for (auto c : components(v)) {
    if (c == "..") return false;
    if (c != "/" && c.find('~') != std::string_view::npos) return false;
  }
  if (v.front() != '/') return false;
  return !is_inside_folder(v, folder.string());
}

// The string values of one top-level table, by name.
std::map<std::string, std::string> string_table(const toml::table& doc, std::string_view name) {
  // A missing table gives an empty map, the same as a table with no entries. A value of the wrong
  // kind throws an Error, which parse_allow catches and returns.
  std::map<std::string, std::string> out;
  const toml::node* node = doc.get(name);
  if (!node) return out;
  const toml::table* t = node->as_table();
  if (!t)
    throw Error(fmt::format("allow.toml: invalid type: {}, expected a table for key `{}`{}", kind_name(*node), name,
                            where(*node)));
  for (const auto& [k, v] : *t) {
    // value_exact does not convert, so a number such as 80 is refused instead of becoming "80".
    auto s = v.value_exact<std::string>();
    if (!s)
      throw Error(fmt::format("allow.toml: invalid type: {}, expected a string for key `{}.{}`{}", kind_name(v), name,
                              k.str(), where(v)));
    out.emplace(std::string(k.str()), *s);
  }
  return out;
}

}  // namespace

std::variant<AllowList, Error> parse_allow(std::string_view text, const fs::path& folder) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return Error("allow.toml: " + tomledit::describe(err));
  }
  AllowList list;
  list.folder = folder;
  std::map<std::string, std::string> hosts, services, apps;
  try {
    // Unknown top-level keys are refused before any table is read, so a misspelt "[host]" is
    // reported instead of silently allowing nothing.
    for (const auto& [k, node] : doc) {
      if (std::find(kTables.begin(), kTables.end(), k.str()) == kTables.end())
        return Error(fmt::format("allow.toml: unknown field `{}`, expected {}{}", k.str(),
                                 json::expected_one_of(std::span<const std::string_view>(kTables)), where(node)));
    }
    hosts = string_table(doc, "hosts");
    services = string_table(doc, "services");
    apps = string_table(doc, "apps");
  } catch (const Error& error) {
    return error;
  }
  for (const auto& [name, value] : hosts) {
    if (!wire::is_allow_name(name))
      return Error(fmt::format("allow.toml [hosts]: '{}' is not a name (A-Z a-z 0-9 . _ -)", name));
    auto hp = parse_host_port(value);
    if (!hp) return Error(fmt::format("allow.toml [hosts] {}: '{}' is not host:port", name, value));
    list.hosts.emplace(name, std::move(*hp));
  }
  for (const auto& [name, value] : services) {
    if (!wire::is_allow_name(name) || !is_service_name(value))
      return Error(fmt::format("allow.toml [services] {}: names and service names are A-Z a-z 0-9 . _ -", name));
    list.services.emplace(name, value);
  }
  for (const auto& [name, value] : apps) {
    if (!wire::is_allow_name(name))
      return Error(fmt::format("allow.toml [apps]: '{}' is not a name (A-Z a-z 0-9 . _ -)", name));
    // folder matters only for this check and is otherwise just carried along in the list.
    if (!is_log_path(value, folder))
      return Error(
          fmt::format("allow.toml [apps] {}: the log must be an absolute path outside the agent folder", name));
    list.apps.emplace(name, value);
  }
  return list;
}

std::variant<AllowList, Error> load_allow(const fs::path& folder) {
  fs::path path = folder / "allow.toml";
  auto read = read_file(path, kAllowFileLimit);
  if (auto* err = std::get_if<int>(&read)) {
    // No file means that nothing is allowed, which is a valid state; other read failures are
    // returned as errors, so an unreadable list is not mistaken for an empty one.
    if (*err == ENOENT) return AllowList{folder, {}, {}, {}};
    if (*err == EFBIG) return Error(fmt::format("allow.toml: the file is larger than {} bytes", kAllowFileLimit));
    return Error("allow.toml: " + errno_text(*err));
  }
  const std::string& text = std::get<std::string>(read);
  // Checked before parsing, so parse_allow and the messages that quote names and values work on
  // valid UTF-8.
  if (!zn::text::is_valid_utf8(text)) return Error("allow.toml: stream did not contain valid UTF-8");
  return parse_allow(text, folder);
}

// Only the names are copied; the host addresses, service names and log paths stay in the list.
wire::Choices allow_names(const AllowList& list) {
  wire::Choices c;
  for (const auto& [name, _] : list.hosts) c.hosts.push_back(name);
  for (const auto& [name, _] : list.services) c.services.push_back(name);
  for (const auto& [name, _] : list.apps) c.apps.push_back(name);
  return c;
}

// Compares whole components without regard to case: "/opt/Agent/key" is inside "/opt/agent", but
// "/opt/agent2/key" is not, as a plain prefix test would claim. The folder itself counts as
// inside. An empty folder contains nothing.
bool is_inside_folder(std::string_view path, std::string_view folder) {
  auto p = components(path);
  auto f = components(folder);
  if (f.empty() || f.size() > p.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (zn::text::to_lower(p[i]) != zn::text::to_lower(f[i])) return false;
  return true;
}

}  // namespace zn::dispatch::agent
