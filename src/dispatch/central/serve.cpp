/*
 * Runs a central as a process: it locks the state folder, loads the key, brings up the endpoint
 * and the database, builds the shared state and then answers request lines until they end.
 * start_state fills in the state before the router and the expiry task can reach it, and
 * stop_state takes the router out again. The request loop blocks in read, so it gets a blocking
 * thread while the executor serves the agents.
 */
#include "dispatch/central/serve.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dispatch/central/db.hpp"
#include "dispatch/central/link.hpp"
#include "dispatch/central/ops.hpp"
#include "dispatch/wire/text.hpp"
#include "dispatch/wire/wait.hpp"
#include "net/endpoint.hpp"
#include "net/machine_key.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "text/unicode.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace zn::dispatch::central {

namespace {

// A request line is small; one far beyond any request is read past and refused instead of being held.
constexpr size_t kMaxLineBytes = 4'194'304;

// One write may take only part of the data, so the view shrinks by what was taken until it is
// empty. An interrupted call is tried again; bytes written before a failure stay written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads lines through an 8 KiB buffer; "\r\n" ends a line too, and text after the last "\n" is a line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Got { Line, TooLong, End };
  // One read may bring several lines or a piece of one: what follows a "\n" stays in buf_ for the
  // next call. Once eof_ is set and the buffer is used up, further calls give End.
  Got next(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      while (pos_ < len_) {
        char c = buf_[pos_++];
        if (c == '\n') {
          if (too_long) return Got::TooLong;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return Got::Line;
        }
        // Tested before the byte is added, so a line of exactly kMaxLineBytes passes and one more
        // byte, even a "\r", makes it too long. From then on bytes are dropped up to the "\n",
        // which keeps the next line intact.
        if (line.size() >= kMaxLineBytes) {
          too_long = true;
          line.clear();
        }
        if (!too_long) line.push_back(c);
      }
      if (eof_) return Got::End;
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read error ends input as its end does; a last line without "\n" still counts.
        eof_ = true;
        // After a read error the piece of a line held so far is dropped; only a true end of input
        // hands it out.
        if (n < 0) return Got::End;
        if (too_long) return Got::TooLong;
        if (!line.empty()) {
          if (line.back() == '\r') line.pop_back();
          return Got::Line;
        }
        return Got::End;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

std::string socket_list(const std::vector<asio::ip::udp::endpoint>& socks) {
  std::string out = "[";
  for (size_t i = 0; i < socks.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& a = socks[i].address();
    out += a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), socks[i].port())
                     : fmt::format("{}:{}", a.to_string(), socks[i].port());
  }
  return out + "]";
}

}  // namespace

crypto::SigningKey load_or_create_key(const std::filesystem::path& folder) {
  return net::load_or_create_unshared_key(folder / "dispatch.key");
}

void request_loop(CentralState& s, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  std::string reply;  // kept, with its room, from one request to the next
  for (;;) {
    auto got = reader.next(line);
    if (got == LineReader::Got::End) return;
    reply.clear();
    if (got == LineReader::Got::TooLong) {
      // The line was never parsed, so there is no id to answer with and 0 stands in.
      reply += reply_error(0, fmt::format("bad request: a line of more than {} bytes", kMaxLineBytes));
    } else {
      // No reply goes out here; leaving the loop also makes central_main shut the central down.
      if (!zn::text::is_valid_utf8(line)) return;
      auto parsed = read_line(line);
      if (auto* bad = std::get_if<BadRequest>(&parsed)) {
        reply += reply_error(bad->id, bad->error);
      } else {
        const auto& ok = std::get<Line>(parsed);
        try {
          // The reply is built in place: its start, the op's result, then the closing brace.
          append_reply_start(reply, ok.id);
          handle_op(s, ok, reply);
          reply += '}';
        } catch (...) {
          // The start, and perhaps part of a result, is already in the buffer; without this the
          // error would follow a broken object on the same line.
          reply.clear();
          reply += reply_error(ok.id, Error::from_current_exception().short_form());
        }
      }
    }
    reply.push_back('\n');
    if (!write_all(out_fd, reply)) return;
  }
}

std::shared_ptr<CentralState> start_state(asio::any_io_executor ex, quic::Endpoint endpoint, store::Connection db,
                                          CentralOptions options) {
  auto s = std::make_shared<CentralState>();
  {
    util::MutexLock lock(s->mu);
    s->db = std::move(db);
  }
  // These fields are later read without a lock, so they must all be set before the router and the
  // expiry task start.
  s->endpoint = endpoint;
  s->wait_out = options.wait_out ? std::move(options.wait_out)
                                 : std::function<asio::awaitable<void>(std::chrono::milliseconds)>(wire::wait_out);
  s->expiry_period = options.expiry_period;
  s->clock = options.clock ? std::move(options.clock) : std::function<int64_t()>(util::now_ms);
  s->log = options.log ? std::move(options.log) : std::function<void(std::string_view)>(log_line);
  {
    util::MutexLock lock(s->router_mu);
    // The state owns the router, so the handler gets a weak pointer; a shared one would make a
    // cycle that keeps both alive.
    s->router = quic::RouterBuilder(endpoint)
                    .accept(std::string(wire::kAlpn), std::make_shared<Proto>(std::weak_ptr<CentralState>(s)))
                    .spawn(ex);
  }
  rt::spawn_detached(ex, "dispatch expire_orders", expire_orders(s));
  return s;
}

asio::awaitable<void> stop_state(CentralState& s) {
  // Swapped out under the lock and shut down after it, so the mutex is not held across the
  // co_await. A second call finds no router and does nothing.
  std::optional<quic::Router> router;
  {
    util::MutexLock lock(s.router_mu);
    router.swap(s.router);
  }
  if (router) co_await router->shutdown();
}

namespace {

asio::awaitable<void> central_main() {
  using namespace std::chrono_literals;
  util::ensure_state_dir();
  auto dir = util::state_dir();
  // Taken before the key and the database are touched, so a second central on the same folder
  // leaves without opening either.
  auto lock = util::lock_file(dir / "dispatch.lock", false);
  if (!lock) {
    write_all(STDOUT_FILENO, "{\"id\":0,\"ok\":false,\"error\":\"another central holds dispatch.lock\"}\n");
    co_return;
  }
  auto key = load_or_create_key(dir);
  auto ep = (co_await net::make_endpoint(quic::SecretKey::from_seed(key.seed()), std::nullopt, std::nullopt, false)).endpoint;
  std::shared_ptr<CentralState> state;
  // A catch block cannot co_await, so the error is kept here until the endpoint has been closed.
  std::optional<Error> failed;
  try {
    // Running out of these ten seconds is no failure: the start goes on after a log line.
    if (!co_await wire::within(10s, ep.online())) log_line("dispatch: no relay yet; codes made now name none");
    auto db = open_database(dir / "dispatch.db");
    state = start_state(rt::Runtime::current().executor(), ep, std::move(db));
  } catch (...) {
    failed = Error::from_current_exception();
  }
  if (failed) {
    co_await ep.close();
    throw *failed;
  }
  state->log(fmt::format("dispatch: serving agents as {} on udp {}", wire::fingerprint(state->own_key()),
                         socket_list(ep.bound_sockets())));
  co_await rt::spawn_blocking([s = state] { request_loop(*s, STDIN_FILENO, STDOUT_FILENO); });
  // The lock is released last, once the router is down and this reference to the state is gone.
  co_await stop_state(*state);
  state.reset();
  lock->release();
}

}  // namespace

asio::awaitable<void> run_central() {
  // On a strand: the start awaits time limits (`within`, the relay list's fetch), parallel groups that a
  // bare pool would resume mid-start on another worker.
  co_await asio::co_spawn(rt::new_strand(rt::Runtime::current().executor()), central_main(), asio::use_awaitable);
}

}  // namespace zn::dispatch::central
