/*
 * Decides whether a set of relays is reached directly or through the proxy the environment names,
 * and remembers that choice between runs. relay_proxy consults the remembered list first and only
 * then asks proxy_from_env, which parses the variables and drops the proxy when the hosts are
 * local or excluded. keep_way_to_relays rewrites the list, matching on the same RelayUrl text that
 * relay_proxy looks for, so both must use one spelling. The remaining functions turn relay states
 * and the chosen proxy into text for logs and errors.
 */
#include "net/proxy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "net/log.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/file.hpp"

namespace zn::net {

namespace {

constexpr std::string_view kFileName = "relay-proxy";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works on two strings: `text` keeps the credentials and becomes ProxyUrl::url, while `checked`
// loses them and supplies scheme, host and port.
std::optional<ProxyUrl> parse_proxy(std::string_view value) {
  std::string text(text::trim_white_space(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // Credentials stay in the configured text but are not part of what is checked and shown.
  std::string checked = text;
  auto sep = checked.find("://");
  auto end = checked.find_first_of("/?#", sep + 3);
  // The search ends where the authority does, so an '@' in a path is not taken for the end of
  // credentials. Taking the last '@' cuts a password that itself contains one in full.
  auto at = checked.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at > sep) checked.erase(sep + 3, at - sep - 2);
  auto url = quic::RelayUrl::parse(checked);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) return std::nullopt;
  return ProxyUrl{text, url->scheme(), url->host(), url->port()};
}

bool local_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback() && (addr.is_v6() ? addr.to_v6() == asio::ip::address_v6::loopback() : true);
}

// Entries are split at commas and spaces, so ", " yields an empty piece that is skipped. `host`
// must already be lower case, since only the entries are lowered here.
bool excluded(const std::string& host, std::string_view no_proxy) {
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    auto next = no_proxy.find_first_of(", ", pos);
    std::string_view piece = no_proxy.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // One past the end stops the loop after the last piece.
    pos = next == std::string_view::npos ? no_proxy.size() + 1 : next + 1;
    piece = text::trim_white_space(piece);
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (piece.empty()) continue;
    const std::string p = lower_ascii(piece);
    if (p == "*" || p == host) return true;
    // Matches subdomains at a label boundary only: the entry "lan" covers "a.lan", where the
    // character before the suffix is a dot, but not "xlan".
    if (host.size() > p.size() && host.ends_with(p) && host[host.size() - p.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> env_first(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string_view value(v);
    // A blank or non-UTF-8 first variable does not hide the second one.
    if (!text::is_valid_utf8(value) || text::is_blank(value)) continue;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<ProxyUrl> proxy_from_env(const std::vector<quic::RelayUrl>& relays) {
  std::vector<std::string> hosts;
  for (const auto& r : relays)
    if (!r.host().empty()) hosts.push_back(r.host());
  auto value = env_first("https_proxy", "HTTPS_PROXY");
  // all_proxy is consulted only when neither spelling of https_proxy gave a value; a value that
  // parse_proxy rejects ends the search with no proxy.
  if (!value) value = env_first("all_proxy", "ALL_PROXY");
  if (!value) return std::nullopt;
  auto proxy = parse_proxy(*value);
  if (!proxy) return std::nullopt;
  const std::string no_proxy = env_first("no_proxy", "NO_PROXY").value_or("");
  // One relay that is neither local nor excluded is enough to return the proxy for the whole set.
  // Each host is normalised on a copy, so "[::1]" is compared as "::1".
  for (std::string h : hosts) {
    while (!h.empty() && h.back() == '.') h.pop_back();
    while (!h.empty() && h.front() == '[') h.erase(h.begin());
    while (!h.empty() && h.back() == ']') h.pop_back();
    h = lower_ascii(h);
    if (local_host(h) || excluded(h, no_proxy)) continue;
    return proxy;
  }
  return std::nullopt;
}

std::vector<std::string> read_relay_proxy_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = util::read_file_capped(path, 1 << 20);
  } catch (const Error&) {
    return {};
  }
  if (!text::is_valid_utf8(text)) return {};
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    // A last line without a newline moves pos to the end, so it is still kept and the loop stops.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// One listed relay is enough, but the result may still be none: the file only says that a proxy
// was needed, and proxy_from_env must still find one.
std::optional<ProxyUrl> relay_proxy(const std::filesystem::path& state_dir, const std::vector<quic::RelayUrl>& relays) {
  const auto lines = read_relay_proxy_file(state_dir / kFileName);
  if (relays.empty() || lines.empty()) return std::nullopt;
  for (const auto& r : relays)
    if (std::find(lines.begin(), lines.end(), r.text()) != lines.end()) return proxy_from_env(relays);
  return std::nullopt;
}

void keep_way_to_relays(const std::filesystem::path& state_dir, const std::optional<ProxyUrl>& proxy,
                        const std::vector<quic::RelayUrl>& relays) {
  const auto path = state_dir / kFileName;
  auto lines = read_relay_proxy_file(path);
  // Old entries for these relays go first, so recording the same relays again does not pile up
  // duplicates; lines for other relays survive.
  std::erase_if(lines, [&](const std::string& line) {
    return std::any_of(relays.begin(), relays.end(), [&](const auto& r) { return r.text() == line; });
  });
  if (proxy)
    for (const auto& r : relays) lines.push_back(r.text());
  try {
    if (lines.empty()) {
      // ENOENT means the file is already gone, which is the wanted result.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error::from_errno(errno);
      return;
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Error::from_errno(errno);
    out << text;
    // Closing flushes the buffered text, so the test after it also catches a write that fails only
    // now.
    out.close();
    if (!out) throw Error::from_errno(errno ? errno : EIO);
  } catch (const Error& e) {
    log("couldn't keep the way to the relays: " + e.message());
  }
}

std::string describe_proxy(const std::optional<ProxyUrl>& proxy) {
  if (!proxy) return "directly";
  return fmt::format("through the proxy at {}:{}", proxy->host.empty() ? "?" : proxy->host, proxy->port);
}

std::string relay_status_text(const std::vector<quic::RelayStatus>& states) {
  std::string text = "no answer";
  for (const auto& s : states)
    if (s.state == quic::RelayState::failed && s.error) {
      text = s.url.text() + ": " + *s.error;
      break;
    }
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  };
  replace_all("closed", "ended");
  replace_all("Closed", "Ended");
  return text;
}

// The suffix carries its own leading punctuation because it directly follows the status text, as
// in "no answer, directly or through the proxy at p:8080".
std::optional<std::string> proxy_hint(const std::vector<quic::RelayStatus>& states,
                                      const std::vector<quic::RelayUrl>& relays) {
  for (const auto& s : states)
    if (s.state == quic::RelayState::connected) return std::nullopt;
  std::string hint;
  if (auto proxy = proxy_from_env(relays))
    hint = ", directly or " + describe_proxy(proxy);
  else
    hint = "; if this computer reaches the internet only through a proxy, set HTTPS_PROXY";
  return relay_status_text(states) + hint;
}

}  // namespace zn::net
