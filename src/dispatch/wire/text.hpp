#pragma once
// Small pure rules both dispatch sides share: key fingerprints people compare across two screens, the
// cleaning and cutting of texts that come from the other side, the filter of allow-list names an agent
// reports, and the check of relay URLs carried in pairing codes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::dispatch::wire {

// The fingerprint's domain-separation text; fixed for good, since both sides must agree on it.
inline constexpr std::string_view kFingerprintDomain = "zephanor dispatch fingerprint v1\n";
static_assert(kFingerprintDomain.size() == 33);

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of BLAKE3(domain text, key), upper-case hex.
std::string fingerprint(const std::array<uint8_t, 32>& key);

// Drops control, zero-width and direction characters, trims white space, keeps 64 characters;
// `fallback` when nothing is left.
std::string clean_label(std::string_view text, std::string_view fallback);

// Control, zero-width and direction characters become spaces, the ends are trimmed, and a text over
// `limit` bytes is cut on a character boundary with "…" appended.
std::string truncate_text(std::string_view text, size_t limit);

// The longest prefix of at most `limit` bytes that ends on a character boundary, followed by "…";
// the text unchanged when it is no longer than `limit`.
std::string cut_text(std::string_view text, size_t limit);

// The first `count` characters (scalar values) of `text`.
std::string first_chars(std::string_view text, size_t count);

// Accepts only an https relay URL in its canonical form: the text must be what a WHATWG URL parser
// would write back for it, with a host, no user, query or fragment, and the path "/".
std::optional<std::string> parse_relay_url(std::string_view text);

// The valid allow-list names of `names`, at most `limit`, in their order.
std::vector<std::string> keep_valid_names(const std::vector<std::string>& names, size_t limit);

}  // namespace zn::dispatch::wire
