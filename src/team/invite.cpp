/*
 * Packs a team's invite into a text link and unpacks it, and derives a signing key and a secret
 * from a four-word code. encode_team_link lays its fields end to end without names or a version,
 * and parse_link reads them back in the same order, so a change to one side needs the same change
 * to the other. The reading helpers share a cursor, `pos`, which each moves past what it took, and
 * throw where the payload ends early. For codes, parse_code comes first: it yields one canonical
 * spelling, and the two derivations hash exactly the bytes they are given.
 */
#include "team/invite.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "services/services.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn {
namespace {
// A text field whose length byte is this holds a public relay's label instead.
constexpr std::uint8_t kShortRelay = 255;
}  // namespace
}  // namespace zn

namespace zn::team {

namespace {

constexpr std::string_view kLinkPrefix = "tl1-";
// Must stay below kShortRelay, or the length byte of a plain field could be read as the mark of a
// shortened relay.
constexpr std::size_t kMaxFieldBytes = 250;

// The longest prefix of `text` of at most `max` bytes that ends at a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
  std::size_t pos = 0, end = 0;
  while (pos < text.size()) {
    text::next_scalar(text, pos);
    if (pos > max) break;
    // Moves only once a whole character fits: with max 250, 249 ASCII bytes and then a two-byte
    // character bring pos to 251, so the cut stays at 249.
    end = pos;
  }
  return text.substr(0, end);
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 31) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// An absent relay is a zero length byte, which parse_link turns back into nullopt. A URL under the
// public relay domain shrinks to the mark, a label length and the label: label "ab" takes four
// bytes, 255, 2, 'a', 'b'. Other URLs go in whole, as plain fields.
void write_relay_field(std::string& payload, const std::optional<std::string>& relay) {
  if (!relay) {
    payload.push_back('\0');
    return;
  }
  const std::string_view url = *relay;
  constexpr std::string_view scheme = "https://";
  if (url.rfind(scheme, 0) == 0) {
    std::string_view host = url.substr(scheme.size());
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    // The host may be written with a final dot or without; both shorten to the same label, and
    // read_link_field restores the form with the dot and a slash.
    const std::string dotted = std::string(services::kPublicRelayDomain) + ".";
    std::optional<std::string_view> label;
    if (host.ends_with(dotted))
      label = host.substr(0, host.size() - dotted.size());
    else if (host.ends_with(services::kPublicRelayDomain))
      label = host.substr(0, host.size() - services::kPublicRelayDomain.size());
    if (!host.empty() && label && is_label(*label)) {
      payload.push_back(static_cast<char>(kShortRelay));
      payload.push_back(static_cast<char>(label->size()));
      payload += *label;
      return;
    }
  }
  write_link_field(payload, url);
}

// The bytes carry no length, and parse_link takes exactly 16 for the team id and 16 for the
// secret, so each must be 32 hex digits.
void append_hex_bytes(std::string& payload, std::string_view hex) {
  auto bytes = crypto::unhex(hex);
  if (bytes) payload.append(bytes->begin(), bytes->end());
}

}  // namespace

void write_link_field(std::string& payload, std::string_view t) {
  std::string_view cut = cut_bytes(t, kMaxFieldBytes);
  payload.push_back(static_cast<char>(cut.size()));
  payload += cut;
}

std::string encode_team_link(const TeamLinkContents& c) {
  std::string payload;
  append_hex_bytes(payload, c.team_id);
  append_hex_bytes(payload, c.secret);
  // Sixty characters of at most 4 bytes each make 240, so the name stays within kMaxFieldBytes.
  write_link_field(payload, text::take_scalars(c.name, 60));
  write_relay_field(payload, c.team_relay);
  write_relay_field(payload, c.home_relay);
  // At most two direct addresses are written, which keeps the link short; parse_link goes by the
  // count byte and accepts more.
  const std::size_t count = std::min<std::size_t>(2, c.direct.size());
  payload.push_back(static_cast<char>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ep = c.direct[i];
    if (ep.address().is_v4()) {
      payload.push_back(4);
      auto b = ep.address().to_v4().to_bytes();
      payload.append(b.begin(), b.end());
    } else {
      payload.push_back(6);
      auto b = ep.address().to_v6().to_bytes();
      payload.append(b.begin(), b.end());
    }
    // High byte first: port 443 is written as 1, 187 and read back as 1 * 256 + 187.
    payload.push_back(static_cast<char>(ep.port() >> 8));
    payload.push_back(static_cast<char>(ep.port() & 0xff));
  }
  // The endpoints have no count and run to the end of the payload, so they must stay the last
  // field. At least one is needed for parse_link to accept the link.
  for (const auto& e : c.endpoints) payload.append(e.begin(), e.end());
  return std::string(kLinkPrefix) + crypto::base64url(crypto::bytes_of(payload));
}

namespace {

Error damaged() { return Error("this invite is damaged (was it cut off?)"); }

std::span<const std::uint8_t> take(std::span<const std::uint8_t> payload, std::size_t& pos, std::size_t n) {
  // Comparing with what is left, rather than adding n to pos, cannot overflow; the subtraction
  // cannot wrap because pos moves only after this check and so never passes the end.
  if (payload.size() - pos < n) throw damaged();
  auto out = payload.subspan(pos, n);
  pos += n;
  return out;
}

}  // namespace

// Undoes both write_link_field and the short form of write_relay_field. The bytes come from
// outside, so they are made valid UTF-8 before anything else sees them.
std::string read_link_field(std::span<const std::uint8_t> payload, std::size_t& pos) {
  const std::uint8_t len = take(payload, pos, 1)[0];
  if (len == kShortRelay) {
    const std::uint8_t m = take(payload, pos, 1)[0];
    auto label = take(payload, pos, m);
    return "https://" + text::to_valid_utf8(crypto::text_of(label)) + std::string(services::kPublicRelayDomain) + "./";
  }
  return text::to_valid_utf8(crypto::text_of(take(payload, pos, len)));
}

team::TeamLinkContents parse_link(std::string_view input) {
  std::string_view t = text::trim_white_space(input);
  // Whatever stands before the last '#' is dropped, so a whole URL with the invite in its fragment
  // works as well as the bare invite.
  if (auto hash = t.rfind('#'); hash != std::string_view::npos) t = t.substr(hash + 1);
  std::string_view encoded;
  if (t.rfind("tl1-", 0) == 0)
    encoded = t.substr(4);
  else if (t.rfind("vantor1", 0) == 0)
    encoded = t.substr(7);
  else
    throw Error("not a zephanor-network invite");
  auto bytes = crypto::unbase64url(encoded);
  if (!bytes) throw damaged();
  // Only a view into `bytes`; each field is copied out of it into the result, so nothing returned
  // depends on that buffer.
  std::span<const std::uint8_t> payload(*bytes);
  std::size_t pos = 0;
  team::TeamLinkContents c;
  c.team_id = crypto::hex(take(payload, pos, 16));
  c.secret = crypto::hex(take(payload, pos, 16));
  c.name = read_link_field(payload, pos);
  auto relay = [](std::string r) { return r.empty() ? std::nullopt : std::optional<std::string>(std::move(r)); };
  c.team_relay = relay(read_link_field(payload, pos));
  c.home_relay = relay(read_link_field(payload, pos));
  const std::uint8_t count = take(payload, pos, 1)[0];
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t tag = take(payload, pos, 1)[0];
    asio::ip::address addr;
    if (tag == 4) {
      asio::ip::address_v4::bytes_type b{};
      auto s = take(payload, pos, 4);
      std::copy(s.begin(), s.end(), b.begin());
      addr = asio::ip::address_v4(b);
    } else if (tag == 6) {
      asio::ip::address_v6::bytes_type b{};
      auto s = take(payload, pos, 16);
      std::copy(s.begin(), s.end(), b.begin());
      addr = asio::ip::address_v6(b);
    } else {
      // An unknown tag ends the parse, as the length of its address, and so the start of the next
      // field, cannot be known.
      throw damaged();
    }
    auto p = take(payload, pos, 2);
    c.direct.emplace_back(addr, static_cast<std::uint16_t>((p[0] << 8) | p[1]));
  }
  // What is left must be one or more whole 32-byte keys: 0 bytes left is refused, and so is 40,
  // while 64 gives two endpoints.
  if (pos == payload.size() || (payload.size() - pos) % 32 != 0) throw damaged();
  while (pos < payload.size()) {
    team::EndpointId e{};
    auto s = take(payload, pos, 32);
    std::copy(s.begin(), s.end(), e.begin());
    if (!crypto::is_curve_point(e)) throw damaged();
    c.endpoints.push_back(e);
  }
  return c;
}

// Takes lines ending in LF or CRLF, skips empty ones, and keeps a last line that has no newline.
// The order of the text is kept, and parse_code relies on it being sorted.
std::vector<std::string> word_list() {
  std::vector<std::string> out;
  std::string_view t = kWordListText;
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Anything but an ASCII letter separates words, and letters are lowered, so "Ab, CD" gives "ab"
// and then "cd". `pos` is left just after the word, ready for the next call; nullopt means no
// letters remain.
std::optional<std::string> next_word(std::string_view t, std::size_t& pos) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (pos < t.size() && !is_letter(t[pos])) ++pos;
  if (pos >= t.size()) return std::nullopt;
  std::string w;
  while (pos < t.size() && is_letter(t[pos])) {
    char c = t[pos++];
    w.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return w;
}

std::optional<std::string> parse_code(std::string_view t) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (auto w = next_word(t, pos)) {
    words.push_back(std::move(*w));
    // A fifth word settles the answer, so long input is not read to its end.
    if (words.size() > 4) return std::nullopt;
  }
  if (words.size() != 4) return std::nullopt;
  // Built on the first call that gets this far and kept for later ones; initialization of a local
  // static is thread-safe.
  static const std::vector<std::string> list = word_list();
  std::string code;
  for (const auto& w : words) {
    // Binary search needs the list in ascending byte order and in lower case, as next_word lowers
    // what was typed.
    if (!std::binary_search(list.begin(), list.end(), w)) return std::nullopt;
    if (!code.empty()) code += '-';
    code += w;
  }
  return code;
}

// The same code gives the same key on any machine, with nothing exchanged. Pass the spelling
// parse_code returns: another case or separator derives a different key.
crypto::SigningKey code_endpoint_key(std::string_view code) {
  return crypto::SigningKey::from_seed(crypto::blake3_derive_key(kCodeEndpointContext, crypto::bytes_of(code)));
}

std::string code_secret(std::string_view code) {
  // Uses a different context constant from code_endpoint_key; under a shared one, this secret
  // would be the first half of that key's seed. The 16 bytes kept become 32 hex digits, the size a
  // link's secret has.
  auto out = crypto::blake3_derive_key(kCodeSecretContext, crypto::bytes_of(code));
  return crypto::hex(std::span<const std::uint8_t>(out.data(), 16));
}

std::string invite_line(std::string_view join_url) { return "Join the zephanor-network: " + std::string(join_url); }

// The code goes into both command lines unquoted, so it must be a single plain word to either
// shell, as the letters and hyphens from parse_code are.
InstallCommands install_commands(std::string_view code) {
  const std::string_view base = services::kLatestDownload;
  return {fmt::format("curl -fsSL {}/install.sh | sh -s -- {}", base, code),
          fmt::format("powershell -c \"& ([scriptblock]::Create((irm {}/install.ps1))) {}\"", base, code)};
}

}  // namespace zn::team
