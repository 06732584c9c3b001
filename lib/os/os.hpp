#pragma once
// The calls whose form differs between Linux and macOS, in one place: the rest of the program names
// none of them. Each returns what the system call does (a descriptor, a count, or -1/false with errno
// set), so that callers keep their own error handling and messages.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zn::os {

// A socket opened close-on-exec, and non-blocking when asked. Writes to it raise no SIGPIPE (on macOS
// through the socket's SO_NOSIGPIPE; on Linux through send_quiet's flag).
int open_socket(int family, int type, int protocol, bool nonblocking);

// The next connection of a listening socket, close-on-exec and as open_socket's; -1 and errno as accept.
int accept_connection(int listener, bool nonblocking);

// A pipe whose two ends are close-on-exec; -1 and errno on failure.
int open_pipe(int fds[2]);

// send() that raises no SIGPIPE when the other end has gone (EPIPE instead); `flags` as send's.
ssize_t send_quiet(int fd, const void* data, std::size_t size, int flags);

// A descriptor (non-blocking, close-on-exec) that turns readable when the machine's interfaces,
// addresses or routes change: a netlink socket on Linux, a routing socket on macOS; -1 with errno.
int open_address_watch();

// A descriptor (non-blocking, close-on-exec) that turns readable when, in one of `folders`, an entry is
// made, renamed in, removed, changes its mode, or is closed after being opened for writing: inotify on
// Linux. -1 with errno where the system has none here (macOS), or a folder cannot be watched: the caller
// then looks again on a timer.
int open_folder_watch(const std::vector<std::string>& folders);

// Reads what waits on an address or folder watch, at most `limit` reads; true when it held any (or the
// system dropped some for want of room, which means changes too).
bool drain_changes(int fd, int limit);

// The user id of a connected Unix socket's peer; false with errno when the system cannot tell.
bool peer_uid(int fd, uid_t* uid);
// When a file's status last changed (its creation, for a socket).
timespec status_changed(const struct stat& st);

// The process id of a connected Unix socket's peer (the listener's, seen from a client); false with errno.
bool peer_pid(int fd, pid_t* pid);

// Fills `size` bytes from the system's random source, waiting for it to be seeded; false with errno.
bool random_bytes(void* out, std::size_t size);

// Has the system send `sig` to this process when its parent ends (Linux: PR_SET_PDEATHSIG; the parent is
// the thread that started it). False with errno where the system cannot (macOS).
bool signal_at_parent_exit(int sig);

// The processors this process may run on (a cpuset or `taskset` may allow fewer than the machine has).
unsigned usable_processors();

// The path of this program's executable; nullopt with errno when the system cannot tell.
std::optional<std::string> own_path();

// A descriptor that refers to the child `pid` and becomes readable when it exits (close-on-exec), or
// -1 where the system has none (then the caller waits another way).
int open_process_handle(pid_t pid);

// Has a child started by posix_spawn with `actions` close every descriptor from 3 on that the actions
// do not set up, close-on-exec or not; `flags` are the attributes' flags about to be set. 0 or an error
// number, as posix_spawn's calls.
int spawn_closes_others(posix_spawn_file_actions_t* actions, short* flags);

// Takes a pending `signal` (blocked on this thread) off this thread's pending set, if it is there.
void consume_pending_signal(int signal);

// Whether the calling thread is the process's first one.
bool on_main_thread();

// The system's boot time in seconds since the epoch; nullopt when unknown.
std::optional<std::uint64_t> boot_time();

// The machine's memory in bytes; nullopt when unknown.
std::optional<std::uint64_t> total_memory();

// The path the system keeps for an open descriptor (at most `limit` bytes); nullopt with errno.
std::optional<std::string> descriptor_path(int fd, std::size_t limit);

// A process's parent and command name as the kernel keeps them, read without starting a program; none
// for no such process, a thread that is not a process, or a table that cannot be read.
struct ProcessEntry {
  std::uint32_t parent = 0;
  std::string command;  // the kernel's bytes, unchanged
};
std::optional<ProcessEntry> process_entry(std::uint32_t pid);

// Whether process_entry answers here: on Linux when /proc is mounted. Never on macOS, whose kernel keeps
// a short name that is not what `ps -o comm=` shows, so callers that must match ps ask ps there.
bool has_process_table();

// A file's modification time as seconds and nanoseconds (the field's name differs).
inline std::pair<std::int64_t, std::int64_t> modified_time(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<std::int64_t>(st.st_mtimespec.tv_sec), static_cast<std::int64_t>(st.st_mtimespec.tv_nsec)};
#else
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
#endif
}

}  // namespace zn::os
