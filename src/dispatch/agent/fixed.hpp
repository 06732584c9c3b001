#pragma once
// The one way the dispatched agent starts another program: a fixed absolute path and arguments chosen
// by the action's code, a clean standard input, LC_ALL=C, bounded output and a time limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zn::dispatch::agent {

inline constexpr size_t kStdoutCap = 524'288;
inline constexpr size_t kStderrCap = 8'192;

struct ProgramOutput {
  std::string stdout_text;  // the first kStdoutCap bytes, as UTF-8 (U+FFFD for what is not)
  std::string stderr_text;  // the first kStderrCap bytes, likewise
  bool exited = false;      // false: a signal ended it
  uint32_t code = 0;        // the exit status; 0 when it did not exit
};

struct RunResult {
  bool ok = false;
  ProgramOutput output;  // ok
  std::string error;     // !ok
};

// Runs `program` (absolute) with `args`, blocking the calling thread. A program that ends by itself is
// a success whatever its status. The program runs in a process group of its own, which is killed
// with SIGKILL at the limit ("{} took longer than {} s").
RunResult run_program(const std::string& program, const std::vector<std::string>& args, uint64_t limit_s);
// The same with a limit finer than a second, for tests; `limit_s` is what the error text says.
RunResult run_program_for(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, uint64_t limit_s);

}  // namespace zn::dispatch::agent
