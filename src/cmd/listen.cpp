#include "cmd/listen.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "cmd/send.hpp"
#include "rt/error.hpp"
#include "util/slug.hpp"

namespace zn::cmd {

namespace {

// Mail counts as read only once it is out: a failed write (a full disk, a closed pipe) is an error.
void print(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return;
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  throw Error::from_errno(err).context("writing to standard output");
}

}  // namespace

asio::awaitable<void> run_listen(std::string as, std::uint64_t wait_secs) {
  const std::string name = util::slug(as);
  if (name.empty()) throw Error("a session name needs letters or digits");
  auto client = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
  const std::string key = "cli:" + name;
  std::string address;
  ipc::Inbox inbox;
  // The session is registered and its mail read with one daemon: a daemon that ends meanwhile (a
  // `stop`, a crash) takes the session with it, so both are done again with the next one, which then
  // waits for what is left of the time.
  const auto began = std::chrono::steady_clock::now();
  co_await client::whole_step(client, [&]() -> asio::awaitable<void> {
    const ipc::HookReply reg = co_await register_cli_session(client, name, "stop");
    address = reg.address.value_or("");
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ipc::req::Inbox req;
    req.key = key;
    req.wait_secs = wait_secs - std::min<std::uint64_t>(wait_secs, static_cast<std::uint64_t>(waited.count()));
    req.peek = true;
    inbox = co_await client::inbox(client, req);
  });
  if (!inbox.messages.empty()) {
    // The envelope is printed as the daemon made it: its tags are already neutralised inside.
    print(inbox.text + "\n");
    ipc::req::Delivered done;
    done.key = key;
    for (const auto& m : inbox.messages)
      if (m.is_object() && m.contains("id") && m["id"].is_string()) done.ids.push_back(m["id"].get<std::string>());
    co_await client::request_json(client, done);
    try {
      co_await register_cli_session(client, name, "prompt");
    } catch (const std::exception&) {
      // the mail is out; a failed refresh changes nothing for the person
    }
    co_return;
  }
  if (wait_secs != 0)
    print("No messages in " + std::to_string(wait_secs) + "s. You are " + address + "; run this again to keep listening.\n");
  else
    print("No messages. You are " + address + ".\n");
}

}  // namespace zn::cmd
