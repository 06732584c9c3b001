// The process entry: ignore SIGPIPE, build the runtime, run the async main on this thread, turn its
// outcome into the exit status.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/modes.hpp"
#include "render/errors.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<zn::rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    zn::main::exit_now(1);
  }
  try {
    runtime->block_on(zn::main::run(argc, argv));
  } catch (...) {
    zn::Error e = zn::Error::from_current_exception();
    runtime->shutdown_for_exit();
    std::fflush(stdout);
    std::string text = "Error: " + e.long_form() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    zn::main::exit_now(1);
  }
  runtime->shutdown_for_exit();
  zn::main::exit_now(0);
}
