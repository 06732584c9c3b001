#pragma once
// Runs the built program (or any program) in a test: argument vector, environment, optional input,
// captured output and exit status. For end-to-end tests only.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zn::testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
};

struct RunOptions {
  std::vector<std::string> args = {};            // after the program name
  std::map<std::string, std::string> env = {};   // the whole environment
  std::optional<std::string> input = {};         // none: standard input is /dev/null
  bool keep_stdin_open = false;                  // an open, silent pipe as standard input
  int stdin_fd = -1;                             // this descriptor as standard input (shared offset)
  std::string program = {};                      // empty: the built zephanor-network
  std::string argv0 = {};                        // empty: the program path
  int timeout_ms = 60000;
};

Outcome run_program(const RunOptions& options);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment a test gives the program: HOME and ZEPHANOR_NETWORK_HOME inside `root`, PATH kept
// behind a folder holding a curl that fails at once and the built program by its name, the relay-list host on a closed loopback port,
// the features that would reach outside switched off.
std::map<std::string, std::string> test_env(const std::string& root);

}  // namespace zn::testing
