// Dispatch frames: an `Up` or `Down` read from any text writes back to a text that reads and writes
// the same again; an agent's beat status likewise; and the argument check of every action either
// refuses arguments or gives an action it names. The first byte picks the reader.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dispatch/wire/actions.hpp"
#include "dispatch/wire/messages.hpp"
#include "json/reader.hpp"
#include "rt/error.hpp"

namespace {

using namespace zn;
namespace wire = zn::dispatch::wire;

[[noreturn]] void fail() { std::abort(); }

template <typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  decltype(parse(text)) first;
  try {
    first = parse(text);
  } catch (const Error&) {
    return;
  }
  std::string written = write(first);
  if (written.empty()) return;  // a kind this side does not know is not written
  try {
    if (write(parse(written)) != written) fail();
  } catch (const Error&) {
    fail();
  }
}

void args(std::string_view text) {
  // Outside JSON goes through nlohmann only once its nesting is known to be bounded.
  if (json::too_deep(text)) return;
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  for (const auto& name : wire::action_names()) {
    auto checked = wire::check_args(name, value);
    if (auto* action = std::get_if<wire::Action>(&checked))
      if (wire::action_name(*action) != name) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(text, wire::parse_up, [](const wire::Up& m) {
        return std::holds_alternative<wire::Up::Other>(m.kind) ? std::string() : wire::write_up(m);
      });
      break;
    case 1:
      round_trip(text, wire::parse_down, [](const wire::Down& m) {
        return std::holds_alternative<wire::Down::Other>(m.kind) ? std::string() : wire::write_down(m);
      });
      break;
    case 2:
      round_trip(text, wire::parse_status, [](const wire::Status& s) { return wire::status_text(s); });
      break;
    default:
      args(text);
      break;
  }
  return 0;
}
