// Dispatch frames: an `Up` or `Down` read from any text writes back to a text that reads and writes
// the same again; an agent's beat status likewise; and the argument check of every action either
// refuses arguments or gives an action it names. The first byte picks the reader.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dispatch/actions.hpp"
#include "dispatch/wire.hpp"
#include "json/reader.hpp"
#include "rt/error.hpp"

namespace {

using namespace zn;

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
  for (const auto& name : dispatch::central::action_names()) {
    auto checked = dispatch::actions::check_args(name, value);
    if (auto* action = std::get_if<dispatch::Action>(&checked))
      if (dispatch::action_name(*action) != name) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(text, dispatch::parse_up, [](const dispatch::Up& m) {
        return std::holds_alternative<dispatch::Up::Other>(m.kind) ? std::string() : dispatch::write_up(m);
      });
      break;
    case 1:
      round_trip(text, dispatch::parse_down, [](const dispatch::Down& m) {
        return std::holds_alternative<dispatch::Down::Other>(m.kind) ? std::string() : dispatch::write_down(m);
      });
      break;
    case 2:
      round_trip(text, dispatch::parse_status, [](const dispatch::Status& s) { return dispatch::status_text(s); });
      break;
    default:
      args(text);
      break;
  }
  return 0;
}
