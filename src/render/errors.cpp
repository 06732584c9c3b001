/*
 * Ends a failed command in the form its reader can use, flushing stdio by hand because _exit does
 * not. The JSON switch is looked at before the terminal, so it applies there too.
 */
#include "render/errors.hpp"

#include <unistd.h>

#include <cstdio>

#include "ipc/protocol.hpp"
#include "render/text.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"

namespace zn::render {

void exit_now(int status) {
  // Nothing writes through iostreams (including <iostream> would put its start-up work into every run).
  std::fflush(nullptr);
  _exit(status);
}

nlohmann::ordered_json error_json(const Error& error) {
  // Only these two codes are shown as code words for callers to match on; other errors give their
  // short form, even when they carry a code.
  const bool code_shown = error.code() == ipc::kSameAccountNeedsOwner || error.code() == ipc::kNameTaken;
  nlohmann::ordered_json doc;
  doc["error"] = code_shown ? error.code() : error.short_form();
  return doc;
}

void exit_on_error(bool json, const Error& error) {
  if (json) {
    std::string line = render::stderr_text(error_json(error).dump()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    exit_now(1);
  }
  if (isatty(STDERR_FILENO) && !agents::runs_inside_agent()) return;
  std::string text = render::stderr_text("Error: " + error.long_form()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  exit_now(1);
}

bool can_prompt() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO) && !util::env_var("NO_PROMPT"); }

}  // namespace zn::render
