#include "net/proxy.hpp"

#include <asio/ip/address.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "net/log.hpp"
#include "util/paths.hpp"

namespace zn::net {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A relay host as no_proxy compares it.
std::string normal_host(std::string_view h) {
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return lower_ascii(h);
}

bool is_loopback_text(const std::string& host) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == asio::ip::address_v6::loopback();
}

bool excluded(const std::string& host, std::string_view no_proxy) {
  std::size_t i = 0;
  while (i <= no_proxy.size()) {
    std::size_t j = no_proxy.find_first_of(", ", i);
    if (j == std::string_view::npos) j = no_proxy.size();
    std::string_view piece = trim(no_proxy.substr(i, j - i));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    std::string p = lower_ascii(piece);
    if (!p.empty()) {
      if (p == "*" || p == host) return true;
      if (host.size() > p.size() && ends_with(host, p) && host[host.size() - p.size() - 1] == '.') return true;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<ProxyUrl> ProxyUrl::parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ProxyUrl u;
  u.scheme = lower_ascii(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, auth_end);
  u.rest = auth_end == std::string_view::npos ? "" : std::string(rest.substr(auth_end));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view port_text;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(0, close + 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    u.host = lower_ascii(auth.substr(0, colon));
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
  }
  for (char c : u.host)
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '|' || c == '%')
      return std::nullopt;
  if (!port_text.empty()) {
    unsigned long p = 0;
    if (port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(p);
    if ((u.scheme == "http" && p == 80) || (u.scheme == "https" && p == 443)) u.port.reset();
  }
  return u;
}

std::string ProxyUrl::text() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += rest.empty() ? "/" : rest;
  return out;
}

std::uint16_t ProxyUrl::port_or_default() const {
  if (port) return *port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<std::string> env_first(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string_view s(v);
    if (!valid_utf8(s) || is_blank(s)) continue;
    return std::string(s);
  }
  return std::nullopt;
}

std::optional<ProxyUrl> proxy_from_env(const std::vector<quic::RelayUrl>& relays) {
  std::vector<std::string> hosts;
  for (const auto& r : relays)
    if (!r.host().empty()) hosts.push_back(r.host());
  auto value = env_first("https_proxy", "HTTPS_PROXY");
  if (!value) value = env_first("all_proxy", "ALL_PROXY");
  if (!value) return std::nullopt;
  std::string_view t = trim(*value);
  std::string text = t.find("://") != std::string_view::npos ? std::string(t) : "http://" + std::string(t);
  auto url = ProxyUrl::parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  const std::string no_proxy = env_first("no_proxy", "NO_PROXY").value_or("");
  for (const auto& h : hosts) {
    std::string host = normal_host(h);
    if (host == "localhost" || ends_with(host, ".localhost")) continue;
    if (is_loopback_text(host)) continue;
    if (excluded(host, no_proxy)) continue;
    return url;
  }
  return std::nullopt;
}

std::vector<std::string> read_relay_proxy_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!valid_utf8(text)) return {};
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.emplace_back(line);
    i = j + 1;
  }
  return lines;
}

std::optional<ProxyUrl> relay_proxy(const std::vector<quic::RelayUrl>& relays) {
  auto lines = read_relay_proxy_file(util::state_dir() / "relay-proxy");
  if (relays.empty() || lines.empty()) return std::nullopt;
  for (const auto& r : relays)
    for (const auto& l : lines)
      if (l == r.text()) return proxy_from_env(relays);
  return std::nullopt;
}

void keep_way_to_relays(const std::optional<ProxyUrl>& proxy, const std::vector<quic::RelayUrl>& relays) {
  const fs::path path = util::state_dir() / "relay-proxy";
  auto lines = read_relay_proxy_file(path);
  std::vector<std::string> kept;
  for (auto& l : lines) {
    bool listed = false;
    for (const auto& r : relays) listed = listed || l == r.text();
    if (!listed) kept.push_back(std::move(l));
  }
  if (proxy)
    for (const auto& r : relays) kept.push_back(r.text());
  std::error_code ec;
  if (kept.empty()) {
    fs::remove(path, ec);
  } else {
    std::string text;
    for (const auto& l : kept) text += l + "\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) log(fmt::format("couldn't keep the way to the relays: {}", ec.message()));
}

std::string describe_proxy(const std::optional<ProxyUrl>& proxy) {
  if (!proxy) return "directly";
  return fmt::format("through the proxy at {}:{}", proxy->host.empty() ? "?" : proxy->host, proxy->port_or_default());
}

std::string relay_status_text(const std::vector<quic::RelayStatus>& states) {
  std::string text = "no answer";
  for (const auto& s : states)
    if (s.state == quic::RelayState::failed && s.error) {
      text = fmt::format("{}: {}", s.url.text(), *s.error);
      break;
    }
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"closed", "ended"}, {"Closed", "Ended"}}) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text;
}

std::optional<std::string> proxy_hint(const std::vector<quic::RelayStatus>& states,
                                      const std::vector<quic::RelayUrl>& relays) {
  for (const auto& s : states)
    if (s.state == quic::RelayState::connected) return std::nullopt;
  std::string hint;
  if (auto p = proxy_from_env(relays))
    hint = ", directly or " + describe_proxy(p);
  else
    hint = "; if this computer reaches the internet only through a proxy, set HTTPS_PROXY";
  return relay_status_text(states) + hint;
}

}  // namespace zn::net
