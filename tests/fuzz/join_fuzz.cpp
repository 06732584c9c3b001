// The join protocol's texts: a join request and reply read from any bytes write back to texts that
// read to the same values; team links and four-word codes parse only into what encodes back to them.
// The first byte picks the reader.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/reader.hpp"
#include "teamops/join_protocol.hpp"
#include "rt/error.hpp"
#include "team/invite.hpp"
#include "team/records.hpp"

namespace {

using namespace zn;

[[noreturn]] void fail() { std::abort(); }

void request(std::string_view text) {
  teamops::JoinRequest r;
  try {
    r = json::read<teamops::JoinRequest>(text);
  } catch (const Error&) {
    return;
  }
  const std::string written = teamops::join_request_json(r);
  try {
    auto again = json::read<teamops::JoinRequest>(written);
    if (again.team != r.team || again.secret != r.secret || again.person != r.person ||
        again.machine != r.machine || again.proof != r.proof || again.owner_only != r.owner_only)
      fail();
  } catch (const Error&) {
    fail();
  }
}

void reply(std::string_view text) {
  teamops::JoinReply r;
  try {
    r = json::read<teamops::JoinReply>(text);
  } catch (const Error&) {
    return;
  }
  const std::string written = teamops::join_reply_json(r);
  try {
    if (teamops::join_reply_json(json::read<teamops::JoinReply>(written)) != written) fail();
  } catch (const Error&) {
    fail();
  }
}

void link(std::string_view text) {
  team::TeamLinkContents contents;
  try {
    contents = team::parse_link(text);
  } catch (const Error&) {
    return;
  }
  // Written again (the name cut, two direct addresses at most), the link reads to what was written.
  const std::string written = team::encode_team_link(contents);
  try {
    if (team::encode_team_link(team::parse_link(written)) != written) fail();
  } catch (const Error&) {
    fail();
  }
}

void code(std::string_view text) {
  auto parsed = team::parse_code(text);
  if (!parsed) return;
  if (team::parse_code(*parsed) != parsed) fail();
  if (team::code_secret(*parsed) != team::code_secret(*parsed)) fail();
  (void)team::code_endpoint_key(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: request(text); break;
    case 1: reply(text); break;
    case 2: link(text); break;
    default: code(text); break;
  }
  return 0;
}
