/*
 * Pairs this PC with its central over QUIC and leaves the result as two files in the home folder.
 * run_pair decodes the code before touching the disk, arms the signals, writes a new agent.key,
 * then races pair_exchange against a signal. The exchange writes central.json only after the
 * answer's fingerprint matches the key from the code. That file also marks the PC as paired: while
 * it exists, no new key is made.
 */
#include "dispatch/agent/pair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "crypto/encoding.hpp"
#include "dispatch/wire/frame.hpp"
#include "dispatch/wire/messages.hpp"
#include "dispatch/wire/text.hpp"
#include "dispatch/wire/wait.hpp"
#include "net/endpoint.hpp"
#include "text/unicode.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"

namespace zn::dispatch::agent {

namespace {

constexpr std::string_view kPrefix = "pc1-";

bool is_strip_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Relies on the old file being gone: O_EXCL makes open fail on an existing path, so a key is never
// written over another, and mode 0600 applies from the moment the file exists.
void write_key_file(const fs::path& path, const crypto::Seed& seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::from_errno(errno);
  size_t done = 0;
  while (done < seed.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole
    // seed is out.
    ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int err = errno;
      ::close(fd);
      throw Error::from_errno(err);
    }
    done += static_cast<size_t>(n);
  }
  // Synced before returning, so the key is on disk before the central can learn its public half.
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    throw Error::from_errno(err);
  }
  ::close(fd);
}

}  // namespace

void print_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_error_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Decodes `pc1-` plus base32 into 32 key bytes, 16 secret bytes and up to 200 bytes of relay URL.
// The prefix must be lower case, as it is compared before the rest is folded to upper case.
PairCode parse_pair_code(std::string_view text) {
  while (!text.empty() && is_strip_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_strip_char(text.back())) text.remove_suffix(1);
  if (text.substr(0, kPrefix.size()) != kPrefix) throw Error(fmt::format("not a pairing code (it starts with {})", kPrefix));
  // The bounds follow from the payload: 48 bytes are 384 bits, so 77 base32 characters, and 248
  // bytes need 397; with the 4 of the prefix that gives 81 and 401.
  if (text.size() < 81 || text.size() > 401) throw Error("not a pairing code (wrong length)");
  std::string rest(text.substr(kPrefix.size()));
  for (auto& c : rest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto payload = crypto::unbase32(rest);
  if (!payload || payload->size() < 48 || payload->size() > 248) throw Error("not a pairing code");
  PairCode code;
  std::copy(payload->begin(), payload->begin() + 32, code.central.bytes.begin());
  // Refused here, before any key is made or any dial starts, when the 32 bytes are no point on the
  // curve.
  if (!crypto::is_curve_point(code.central.bytes)) throw Error("not a pairing code (bad key)");
  std::copy(payload->begin() + 32, payload->begin() + 48, code.secret.begin());
  // A payload of exactly 48 bytes carries no relay, and code.relay stays empty.
  if (payload->size() > 48) {
    std::string relay(payload->begin() + 48, payload->end());
    if (!zn::text::is_valid_utf8(relay) || !wire::parse_relay_url(relay)) throw Error("not a pairing code (relay)");
    code.relay = std::move(relay);
  }
  return code;
}

crypto::SigningKey prepare_pairing_key(const fs::path& folder) {
  create_folder(folder);
  struct stat st {};
  if (::stat((folder / "central.json").c_str(), &st) == 0)
    throw Error("이 PC는 이미 중앙 컴퓨터와 연결돼 있어요. 다시 연결하려면 먼저 `agent forget`을 하세요.");
  // Comes after the central.json check, so the key of a standing pairing is not touched. It must
  // come before write_key_file, which refuses an existing file.
  wipe_file(folder / "agent.key");
  auto key = crypto::SigningKey::generate();
  write_key_file(folder / "agent.key", key.seed());
  return key;
}

// A relay text that does not parse is left out without an error, and the address then holds the id
// alone.
quic::EndpointAddr central_address(const quic::EndpointId& central, const std::optional<std::string>& relay) {
  quic::EndpointAddr addr{central, {}, {}};
  if (relay && wire::parse_relay_url(*relay)) {
    if (auto url = quic::RelayUrl::parse(*relay)) addr.relays.push_back(*url);
  }
  return addr;
}

asio::awaitable<void> pair_exchange(quic::Endpoint endpoint, PairCode code, std::string name, AgentHome home,
                                    PairLimits limits) {
  // Declared outside the try so that the connection outlives it. An error from the dial gets the
  // Korean prefix, while a timeout shows up as an empty optional and is reported below.
  std::optional<quic::Connection> conn;
  try {
    conn = co_await wire::within(limits.dial,
                                 endpoint.connect(central_address(code.central, code.relay), std::string(wire::kAlpn)));
  } catch (const Error& e) {
    throw Error(fmt::format("중앙 컴퓨터에 닿지 못했어요: {}", e.short_form()));
  }
  if (!conn) throw Error("중앙 컴퓨터에 닿지 못했어요(30초)");
  auto bi = co_await conn->open_bi();
  wire::Up::Pair pair{1, crypto::hex(code.secret), name, std::string(kOs), std::string(cli::kProgramVersion)};
  co_await wire::write_up_frame(bi.send, wire::Up{pair});
  // The default wait of 660 s is a minute longer than the 10 minutes run_pair tells the person, so
  // an approval at the last moment still arrives.
  auto answer = co_await wire::within(limits.answer, wire::read_down_frame(bi.recv));
  if (!answer) throw Error("no answer in time");
  if (auto* p = std::get_if<wire::Down::Paired>(&answer->kind)) {
    // Checked before anything is saved: an answer naming another fingerprint than that of the
    // dialed key ends the pairing with no central.json.
    if (p->central != wire::fingerprint(code.central.bytes)) throw Error("central's fingerprint does not match its key");
    Paired record{code.central.hex(), p->central, name, util::now_ms(), code.relay};
    // Saved before the audit entry and the close, so "paired" is logged only for a pairing that is
    // on disk. The relay goes into the record too.
    save_pairing(home.path, record);
    nlohmann::ordered_json fields;
    fields["central"] = record.central;
    fields["central_fingerprint"] = record.central_fingerprint;
    append_audit(home, "paired", std::move(fields));
    conn->close(0, "done");
    co_return;
  }
  if (auto* r = std::get_if<wire::Down::Refused>(&answer->kind)) throw Error("refused: " + r->reason);
  throw Error("unexpected answer: " + wire::describe(*answer));
}

asio::awaitable<void> run_pair(AgentHome home, std::string code_text, std::optional<std::string> name) {
  PairCode code = parse_pair_code(code_text);
  std::string pc_name = wire::clean_label(name ? *name : util::machine_name(), "에이전트");
  // Caught from before the key exists: a person who gives up waiting (Ctrl-C) leaves no key behind,
  // and the closed connection tells the central at once that nobody waits for its answer.
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT, SIGTERM, SIGHUP);
  auto key = prepare_pairing_key(home.path);
  print_line("이 PC의 지문:      " + wire::fingerprint(key.public_key()));
  print_line("중앙 컴퓨터 지문:  " + wire::fingerprint(code.central.bytes));
  print_line("중앙 화면의 지문과 같은지 확인하고, 중앙에서 승인을 눌러 달라고 하세요. (최대 10분)");
  auto bound = co_await net::make_endpoint(quic::SecretKey::from_seed(key.seed()), std::nullopt, std::nullopt, false);
  std::optional<Error> failed;
  int signal = 0;
  try {
    // Whichever ends first cancels the other, and order[0] names it: 0 for the exchange, 1 for the
    // signal. When the signal wins, the error of the cancelled exchange is ignored.
    auto [order, error, signal_error, number] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, pair_exchange(bound.endpoint, code, pc_name, home), asio::experimental::deferred),
            interrupt.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !signal_error) signal = number;
    if (order[0] == 0 && error) std::rethrow_exception(error);
  } catch (...) {
    // Held rather than handled here, because co_await is not allowed inside a catch block and the
    // endpoint still has to be closed.
    failed = Error::from_current_exception();
  }
  co_await bound.endpoint.close();
  // The key is useless without a finished pairing, so it goes on failure and on a signal alike.
  // This must precede the raise, which normally ends the process.
  if (failed || signal) wipe_file(home.path / "agent.key");
  if (signal) {
    // Ends the way the signal would have ended it.
    interrupt.clear();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  if (failed) throw *failed;
  print_line("연결됐어요. 이제 `agent run`으로 켜 두세요.");
}

}  // namespace zn::dispatch::agent
