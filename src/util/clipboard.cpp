/*
 * Offers the text to each clipboard program in a fixed order and stops at the first that accepts
 * it whole.
 */
#include "util/clipboard.hpp"

#include <string>
#include <vector>

#include "proc/process.hpp"

namespace zn::util {

bool copy_to_clipboard(std::string_view text) {
  const std::vector<proc::Command> programs = {
      proc::Command("pbcopy"),
      proc::Command("wl-copy"),
      proc::Command("xclip", {"-selection", "clipboard"}),
  };
  for (proc::Command cmd : programs) {
    cmd.out = proc::Stdio::null();
    cmd.err = proc::Stdio::null();
    cmd.in = proc::Stdio::pipe();
    try {
      const proc::Output r = proc::run(std::move(cmd), proc::RunOptions{std::string(text), std::nullopt});
      // Status 0 alone is not enough: a program may exit before reading all its input, so the byte
      // count must match too.
      if (r.success() && r.input_written == text.size()) return true;
    } catch (const std::exception&) {
      // not installed, or it could not be started: try the next one
    }
  }
  return false;
}

}  // namespace zn::util
