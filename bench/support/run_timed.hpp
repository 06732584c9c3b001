// Wall time of one run of a program, for the benchmarks that time whole processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proc/process.hpp"

namespace zn::bench {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `program` with `input` on its standard input and its error output discarded; milliseconds from
// start to its end. `out`, when given, receives its standard output.
inline double run_once(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       const Env& env, std::string* out = nullptr) {
  proc::Command cmd(program, args);
  cmd.env = env;
  cmd.err = proc::Stdio::null();
  proc::RunOptions o;
  o.input = input;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = proc::run(cmd, o);
  const double ms = ms_since(t0);
  if (out) *out = r.out;
  return ms;
}

}  // namespace zn::bench
