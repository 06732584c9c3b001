#pragma once
// Start-up steps that run before any mode.

#include <optional>
#include <string>

namespace zn::app {

// When the running program is named `vantor` and a `zephanor-network` lies beside it, replace the
// process with that program (same arguments, same environment). Returns only when that does not apply
// or the exec failed (the failure is reported on standard error).
void reexec_from_old_name(char** argv);

// Reads all of standard input within `ms`; empty when nothing complete arrived in time, the read failed
// or the input passed 16 MiB.
std::string read_stdin_within(int ms);

}  // namespace zn::app
