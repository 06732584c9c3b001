// Team wire frames: a frame that reads writes back to a text that reads to the same frame, and a
// state frame is merged into a small ledger of the team without crashing or taking more than linear
// time. The first byte picks the form: 0, the bytes are the frame's text; otherwise they patch the
// fixture's own state frame (two offset bytes, then the replacement), so that the merge sees ledgers
// close to real ones.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../unit/team/fixture.hpp"
#include "net/wire.hpp"
#include "rt/error.hpp"
#include "team/merge.hpp"

namespace {

using namespace zn;

[[noreturn]] void fail() { std::abort(); }

const team::TeamState& fixture() {
  static const team::TeamState ledger = [] {
    auto s = team::testing::founded(team::testing::machine_key(1));
    team::testing::admit(s, team::testing::machine_key(1), team::testing::machine_key(2), "ann", "a1");
    team::testing::admit(s, team::testing::machine_key(2), team::testing::machine_key(3), "bob", "b1");
    return s;
  }();
  return ledger;
}

const std::string& fixture_frame() {
  static const std::string text = net::serialize_wire(net::Wire{net::wire::State{fixture()}});
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] == 0 || size < 3) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    text = fixture_frame();
    const size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % (text.size() + 1);
    text.replace(at, std::min(size - 3, text.size() - at), reinterpret_cast<const char*>(data + 3), size - 3);
  }
  net::Wire frame;
  try {
    frame = net::read_wire(text);
  } catch (const Error&) {
    return 0;
  }
  const std::string written = net::serialize_wire(frame);
  try {
    if (net::serialize_wire(net::read_wire(written)) != written) fail();
  } catch (const Error&) {
    fail();  // what was written must read
  }
  if (auto* state = std::get_if<net::wire::State>(&frame.kind)) {
    team::TeamState ours = fixture();
    team::Context ctx{[] { return std::int64_t{1'800'000'000'000}; }, nullptr};
    try {
      const bool changed = team::merge_state(ours, state->state, ctx);
      // Merging the same ledger again changes nothing.
      if (changed && team::merge_state(ours, state->state, ctx)) fail();
    } catch (const Error&) {
    }
  }
  return 0;
}
