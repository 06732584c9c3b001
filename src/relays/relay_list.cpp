/*
 * Keeps a machine supplied with a signed list of relays. A fetch runs curl as a child process,
 * splits its output into body and HTTP status, verifies the body, compares its date with the
 * cached list and then replaces the cache file. Reading the cache goes through the same
 * verification, without the expiry check. Failures travel as Error up to the logging wrapper or
 * the refresh loop, which log them and leave the cached file as it was.
 */
#include "relays/relay_list.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/ulid.hpp"
#include "json/reader.hpp"
#include "services/services.hpp"
#include "proc/process.hpp"
#include "proc/wait.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "text/unicode.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace zn::relays {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kCacheName = "relays.json";
// One byte more than the largest acceptable output: a body of 65,536 bytes and the 3 status digits
// make 65,539. Output that reaches 65,540 therefore has too large a body.
constexpr std::size_t kOutputCap = 65'540;
constexpr auto kRefreshEvery = std::chrono::seconds(21'600);

struct Served {
  std::string jws;
  static Served from_json(const json::Value& v) {
    auto o = v.record("struct Served", 1);
    Served s{o.req<std::string>("signed")};
    o.finish();
    return s;
  }
};

struct Entry {
  std::string url;
  static Entry from_json(const json::Value& v) {
    auto o = v.record("struct Entry", 1);
    Entry e{o.req<std::string>("url")};
    o.finish();
    return e;
  }
};

// The signed payload. Relay entries are flattened to their url text here and stay unparsed until
// verify_relay_list checks them one by one.
struct Claims {
  std::string iss, aud;
  std::int64_t iat = 0, exp = 0;
  std::vector<std::string> relays;
  static Claims from_json(const json::Value& v) {
    auto o = v.record("struct Claims", 5);
    Claims c;
    c.iss = o.req<std::string>("iss");
    c.aud = o.req<std::string>("aud");
    c.iat = o.req<std::int64_t>("iat");
    c.exp = o.req<std::int64_t>("exp");
    for (auto& e : o.req<std::vector<Entry>>("relays")) c.relays.push_back(std::move(e.url));
    o.finish();
    return c;
  }
};

// b must not be negative, or the subtraction itself could overflow. With a at 100 below the
// maximum and b = 300, the result is the maximum instead of a wrapped value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

std::int64_t now_seconds() { return util::now_ms() / 1000; }

// Kills and reaps curl unless it has been waited for: a fetch that gives up early, or is dropped, leaves
// no child behind.
struct ChildGuard {
  // A reference, so the Child has to be declared before the guard in order to outlive it.
  proc::Child& child;
  ~ChildGuard() {
    if (child.pid() > 0 && !child.reaped()) {
      child.kill(SIGKILL);
      child.wait();
    }
  }
};

// Returns at end of file or once out holds cap bytes; the caller tells the two apart by the size.
// Each read asks for no more than the room left, so out never passes cap if it starts below it.
asio::awaitable<void> read_capped(asio::posix::stream_descriptor& in, std::string& out, std::size_t cap) {
  char buf[16384];
  while (out.size() < cap) {
    asio::error_code ec;
    std::size_t n = co_await in.async_read_some(
        asio::buffer(buf, std::min(sizeof buf, cap - out.size())), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw Error(ec.message());
  }
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Whole seconds print as seconds: 40,000 ms gives "40 s", 1,500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

void log_failure(const Error& e, std::string_view tail) {
  util::log_line(fmt::format("relays: {}; {}", e.short_form(), tail));
}

}  // namespace

std::string relay_list_url() { return fmt::format("https://{}/network/relays.json", services::relay_list_host()); }
// Built from the constant, not from relay_list_host(), so the host a list is fetched from has no
// effect on the issuer it must name.
std::string relay_list_issuer() { return fmt::format("https://{}/network/relays", services::kRelayListHost); }

RelayList verify_relay_list(std::string_view document, std::int64_t now, bool check_expiry,
                            const std::vector<jws::TrustedKey>& keys) {
  if (document.size() > kMaxDocumentBytes) throw Error(fmt::format("the relay list is over {} bytes", kMaxDocumentBytes));
  Served served;
  try {
    served = json::read<Served>(document);
  } catch (const json::ParseError& e) {
    throw Error(fmt::format("the relay list isn't one: {}", e.message()));
  }
  // Claims are read only from the payload that verify_jws returns, never from the unsigned outer
  // document.
  const std::string payload = jws::verify_jws(served.jws, jws::kRelayList, keys);
  Claims claims;
  try {
    claims = json::read<Claims>(payload);
  } catch (const json::ParseError& e) {
    throw Error(fmt::format("the relay list is damaged: {}", e.message()));
  }
  if (claims.iss != relay_list_issuer() || claims.aud != "zephanor-network")
    throw Error("the relay list isn't zephanor-network's");
  // One day of clock difference is allowed: with now at 1,000,000, an iat of 1,086,400 passes and
  // 1,086,401 is refused.
  if (claims.iat > saturating_add(now, 86'400))
    throw Error("the relay list is dated in the future (is this computer's clock right?)");
  // An exp of 1,000 is still accepted at 1,299 and refused from 1,300 on.
  if (check_expiry && saturating_add(claims.exp, 300) <= now) throw Error("the relay list expired");
  if (claims.relays.empty() || claims.relays.size() > kMaxRelays)
    throw Error(fmt::format("the relay list has {} relays (1 to {} expected)", claims.relays.size(), kMaxRelays));
  RelayList list;
  list.iat = claims.iat;
  for (const auto& text : claims.relays) {
    std::string why;
    auto url = quic::RelayUrl::parse(text, &why);
    if (!url) throw Error("not a relay url: " + why);
    if (url->scheme() != "https" || url->host().empty()) throw Error("not an https relay: " + url->text());
    // Compares the parsed texts, not the strings as sent. One bad or repeated relay refuses the
    // whole list; with at most 16 entries the nested loop stays cheap.
    for (const auto& held : list.relays)
      if (held.text() == url->text()) throw Error(url->text() + " is in the relay list twice");
    list.relays.push_back(std::move(*url));
  }
  return list;
}

RelayList verify_relay_list(std::string_view document, std::int64_t now, bool check_expiry) {
  return verify_relay_list(document, now, check_expiry, jws::trusted_keys());
}

std::optional<RelayList> load_cached_relay_list(const std::filesystem::path& state_dir) {
  try {
    std::string text = util::read_file_capped(state_dir / kCacheName, kMaxDocumentBytes);
    // The signature is checked again at each load, so a file changed on disk is not used. Expiry
    // is passed over so that a machine that could not fetch for long still has relays.
    return verify_relay_list(text, now_seconds(), false);
  } catch (const Error&) {
    return std::nullopt;
  }
}

asio::awaitable<void> fetch_relay_list(std::filesystem::path state_dir, std::string url, FetchLimits limits) {
  // -q has to come first to keep curl from reading the user's config file. -f turns HTTP errors
  // from 400 up into a failed exit, and -w appends the response code right after the body. The 30
  // s limit is below the default output limit, so curl normally reports a slow transfer itself.
  proc::Command cmd("curl", {"-q", "-fsS", "--proto", "=https", "--max-redirs", "0", "--max-time", "30", "-w",
                             "%{response_code}", url});
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  // The daemon's exit to restart skips the guard below; the fetch must not outlive it.
  cmd.ends_with_caller = true;
  proc::Child child;
  try {
    child = proc::spawn(cmd);
  } catch (const Error& e) {
    // The system's own reason, naming the program it is about rather than the runner's context.
    throw Error("curl: " + e.chain().back());
  }
  ChildGuard guard{child};
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.stdout_pipe().release());
  asio::posix::stream_descriptor err(ex, child.stderr_pipe().release());

  std::string output;
  {
    // The operator returns when one side succeeds and cancels the other; index 1 is the sleep.
    auto r = co_await (read_capped(out, output, kOutputCap) || sleep(limits.output));
    if (r.index() == 1) throw Error("curl's output didn't arrive within " + duration_text(limits.output));
  }
  if (output.size() >= kOutputCap) throw Error(fmt::format("fetching {}: stopped past {} bytes", url, kMaxDocumentBytes));

  std::string err_text;
  proc::Exit exit;
  {
    // Standard error is drained before the wait, since a child blocked on a full pipe would not
    // exit. The lambda needs its name: the coroutine reaches its captures through the lambda
    // object, which must live until the await ends.
    auto collect = [&]() -> asio::awaitable<void> {
      co_await read_capped(err, err_text, kOutputCap);
      exit = co_await proc::wait_exit(child);
    };
    auto r = co_await (collect() || sleep(limits.exit));
    if (r.index() == 1) throw Error("curl didn't end within " + duration_text(limits.exit) + " of its output");
  }
  if (!exit.success()) {
    // curl's own words ("curl: (7) ...") name its status; when it ends without a word (a signal), the
    // status says what happened.
    const std::string valid = text::to_valid_utf8(err_text);
    std::string said(text::trim_white_space(valid));
    if (said.empty())
      said = exit.code ? fmt::format("curl exit status {}", *exit.code)
                       : fmt::format("curl ended by signal {}", exit.signal.value_or(0));
    throw Error(fmt::format("fetching {}: {}", url, said));
  }

  // The last 3 bytes are the status: 1,003 bytes split into a body of 1,000 and "200". Output
  // under 3 bytes counts wholly as status and fails the next check.
  const std::size_t split = output.size() < 3 ? 0 : output.size() - 3;
  const std::string status = output.substr(split);
  const std::string body = output.substr(0, split);
  // Needed despite -f, which lets codes below 400 such as a redirect end with success.
  if (status != "200") throw Error(fmt::format("fetching {}: HTTP {}", url, text::to_valid_utf8(status)));

  const RelayList fresh = verify_relay_list(body, now_seconds(), true);
  // Keeps an earlier list, though validly signed and unexpired, from replacing a newer one. An
  // equal date passes, and without a readable cache there is nothing to compare.
  if (auto cached = load_cached_relay_list(state_dir); cached && fresh.iat < cached->iat)
    throw Error("the relay list is older than the one this machine has");

  const auto cache = state_dir / kCacheName;
  try {
    if (util::read_file_capped(cache, kMaxDocumentBytes) == body) co_return;
  } catch (const Error&) {
    // A cache that does not read is written anew below.
  }
  // In the same folder as the cache, so the rename stays on one file system and readers see either
  // the old file or the new one. The ULID keeps simultaneous fetches from sharing a temporary
  // file.
  const auto tmp = state_dir / fmt::format("relays.json.{}.tmp", crypto::new_ulid());
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw Error::from_errno(errno);
    bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    int write_errno = errno;
    // fclose flushes the buffer and may be the first to report a full disk. Its errno is taken
    // only if fwrite succeeded, so the first failure is the one reported.
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      write_errno = errno;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      throw Error::from_errno(write_errno ? write_errno : EIO);
    }
  }
  if (::rename(tmp.c_str(), cache.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());  // its own failure changes nothing for the caller
    throw Error::from_errno(e);
  }
}

asio::awaitable<void> log_relay_fetch(std::filesystem::path state_dir, std::string url) {
  try {
    co_await fetch_relay_list(std::move(state_dir), std::move(url));
  } catch (const Error& e) {
    log_failure(e, "using the default relay");
  }
}

asio::awaitable<void> refresh_relay_list(std::function<std::optional<team::TeamState>()> team_snapshot) {
  for (;;) {
    // Asked anew each round, so a relay the team sets or removes counts from the next round on.
    auto team = team_snapshot();
    if (team && team->meta.body.relay) {
      util::log_line("relays: the team names its relay; the relay list is not fetched");
    } else {
      try {
        co_await fetch_relay_list(util::state_dir(), relay_list_url());
      } catch (const Error& e) {
        log_failure(e, "keeping the relays this machine has");
      }
    }
    // The interval starts when the fetch has ended. The sleep is outside the try, so the exception
    // of a cancelled timer ends the loop.
    co_await sleep(kRefreshEvery);
  }
}

}  // namespace zn::relays
