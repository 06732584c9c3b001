// The process entry: ignore SIGPIPE, parse the command line while this is the only thread, build a
// runtime sized for the chosen mode, run the async main on this thread, turn its outcome into the exit
// status.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/modes.hpp"
#include "os/memory.hpp"
#include "render/errors.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"

namespace {

[[noreturn]] void fail(zn::rt::Runtime* runtime) {
  zn::Error e = zn::Error::from_current_exception();
  if (runtime) runtime->shutdown_for_exit();
  std::fflush(stdout);
  std::string text = "Error: " + e.long_form() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  zn::render::exit_now(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  zn::cli::Cli cli;
  try {
    cli = zn::app::start(argc, argv);
  } catch (...) {
    fail(nullptr);
  }
  const unsigned workers = zn::app::workers_for(cli);
  zn::os::limit_malloc_arenas();
  std::optional<zn::rt::Runtime> runtime;
  try {
    runtime.emplace(workers);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    zn::render::exit_now(1);
  }
  try {
    runtime->block_on(zn::app::run(std::move(cli)));
  } catch (...) {
    fail(&*runtime);
  }
  runtime->shutdown_for_exit();
  zn::render::exit_now(0);
}
