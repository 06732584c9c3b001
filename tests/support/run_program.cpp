#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zn::testing {

Outcome run_program(const RunOptions& o) {
  // A child that stops reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::string program = o.program.empty() ? std::string(ZN_BINARY) : o.program;
  std::vector<std::string> argv_s{o.argv0.empty() ? program : o.argv0};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, so that vector must be complete by now:
  // growing it later could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the child, while the dup2 copies survive. A child
  // holding in[1] would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0);
  else if (o.input || o.keep_stdin_open)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, so the child gets the default SIGPIPE back.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends: while it held out[1] or err[1], the reads below would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  if (o.input) {
    size_t off = 0;
    while (off < o.input->size()) {
      ssize_t n = write(in[1], o.input->data() + off, o.input->size() - off);
      // A child that closed its input makes this fail with EPIPE; the rest of the input is dropped
      // and the run goes on.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  if (!o.keep_stdin_open) close(in[1]);

  Outcome r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // Counted from the spawn, so steady output doesn't extend the limit: with 60000 ms allowed and
    // 1500 spent, 58500 remain.
    int left = o.timeout_ms -
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        // End of file on one stream; poll skips a negative descriptor, so the other is still
        // watched.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (o.keep_stdin_open) close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by SIGSEGV (11) gives 139.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Tells a timeout from a child that SIGKILL ended otherwise, which gives 137.
  if (killed) r.status = -1;
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Every daemon start fetches the relay list with curl: tests get a curl that fails at once, first on
// PATH, and a list host on a closed loopback port, so nothing reaches outside the machine. The folder
// holds the built program under its name too.
std::string fake_curl_dir(const std::string& root) {
  const std::string dir = root + "/fake-bin";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/curl";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("#!/bin/sh\necho \"curl: (7) Failed to connect to 127.0.0.1 port 9: Connection refused\" >&2\nexit 7\n", f);
    std::fclose(f);
  }
  // A file made by fopen isn't executable, and the PATH search would pass it over.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  // The built program by its name, as an installed one is: hints then name it so.
  std::error_code ec;
  // A second call for the same root finds the link already there; the error goes to ec and the
  // link stays.
  std::filesystem::create_symlink(ZN_BINARY, dir + "/zephanor-network", ec);
  return dir;
}

}  // namespace

std::map<std::string, std::string> test_env(const std::string& root) {
  std::map<std::string, std::string> env;
  const std::string fake_bin = fake_curl_dir(root);
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? fake_bin + ":" + path : fake_bin;
  env["ZEPHANOR_NETWORK_RELAY_LIST_HOST"] = "127.0.0.1:9";
  env["HOME"] = root + "/home";
  env["ZEPHANOR_NETWORK_HOME"] = root + "/state";
  env["ZEPHANOR_NETWORK_NO_TRAY"] = "1";
  env["ZEPHANOR_NETWORK_NO_UPDATE"] = "1";
  env["ZEPHANOR_NETWORK_NO_SERVICE"] = "1";
  env["ZEPHANOR_NETWORK_NO_MDNS"] = "1";
  env["ZEPHANOR_NETWORK_NO_PORT_MAPPING"] = "1";
  env["ZEPHANOR_NETWORK_NO_PROMPT"] = "1";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  std::filesystem::create_directories(root + "/home");
  return env;
}

}  // namespace zn::testing
