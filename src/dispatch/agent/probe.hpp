#pragma once
// Pure readers of what the inspection actions get from system programs and files: lines, prefixed
// values, ps lines, update titles, disks and log tails, each bounded.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/error.hpp"

namespace zn::dispatch::agent {

// Lines of a text: split at "\n", a "\r" before it removed, no extra empty line after a final "\n".
std::vector<std::string_view> lines(std::string_view text);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// For the first line that, trimmed, starts with `prefix`: the rest, trimmed.
std::optional<std::string> line_value(std::string_view text, std::string_view prefix);

struct PsEntry {
  uint64_t memory = 0;  // bytes
  uint32_t pid = 0;
  std::string name;
  bool operator==(const PsEntry&) const = default;
};
// "pid rss command...": none when the pid or the resident size does not read.
std::optional<PsEntry> parse_ps_line(std::string_view line);

// An unsigned decimal number: an optional "+", digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// The titles of `softwareupdate -l` output, at most 50, each cut to 200 bytes.
std::vector<std::string> update_titles(std::string_view text);

// The printers.list lines: non-empty, cut to 300 bytes, at most 100 and 32768 bytes (+4 each).
std::vector<std::string> printer_lines(std::string_view text);

// {mount, total, free} for each of `mounts` that statvfs answers.
nlohmann::ordered_json disk_entries(const std::vector<std::string>& mounts);

// The last `count` non-empty lines, trimmed at the end and cut to `byte_limit`, within 49152 bytes
// (+4 per line), in text order.
std::vector<std::string> last_lines(std::string_view text, size_t count, size_t byte_limit);

// {message} for every line that does not start with "Timestamp".
nlohmann::ordered_json event_entries(const std::vector<std::string>& lines);

// A lookup's answer: the addresses in the resolver's order, or why there are none.
using LookupAnswer = std::variant<std::vector<sockaddr_storage>, Error>;
// The body of the lookup thread: an IP literal directly, any other text through getaddrinfo.
void lookup_host(std::string host, uint16_t port, std::promise<LookupAnswer> answer);

// The address's text without port or brackets (RFC 5952 for IPv6).
std::string address_text(const sockaddr_storage& a);

}  // namespace zn::dispatch::agent
