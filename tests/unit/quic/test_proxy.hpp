/*
 * Runs a small tunnelling proxy on Asio coroutines. An accept loop takes connections and gives
 * each one a coroutine on its own strand, doing a TLS handshake first when a context was supplied.
 * Both kinds then share one routine that reads the request head, records it, connects upstream and
 * relays bytes until either side ends. Counters and the recorded heads are state shared by all
 * connections. An owner must hold the proxy in a shared_ptr before calling start(), and calls
 * stop() to end accepting.
 */
#pragma once
// A tiny HTTP CONNECT proxy for tests: it opens the requested tunnel and copies bytes both ways. Given
// a server TLS context it is an https proxy: TLS from the client, the CONNECT inside it.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zn::quic::test {

class TestProxy : public std::enable_shared_from_this<TestProxy> {
 public:
  // The acceptor is bound and listening once constructed. Port 0 lets the system pick a free port,
  // which port() then reports. The TLS context is borrowed, so it must outlive the proxy's
  // connections.
  explicit TestProxy(asio::any_io_executor ex,
                     asio::ip::tcp::endpoint at = {asio::ip::address_v4::loopback(), 0},
                     asio::ssl::context* tls = nullptr)
      : acceptor_(ex, at), tls_(tls) {}
  void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return (tls_ ? "https://" : "http://") + acceptor_.local_endpoint().address().to_string() + ":" +
           std::to_string(port());
  }
  // Closing makes the pending accept fail, which ends accept_loop. The close is posted to run on
  // the acceptor's executor, with the captured pointer keeping the proxy alive until then. Tunnels
  // already open keep running.
  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      asio::error_code ec;
      self->acceptor_.close(ec);
    });
  }
  // Raised before the 200 reply is written, so a client that has read the reply finds its tunnel
  // counted.
  std::atomic<int> tunnels{0};
  // Counts failed TLS handshakes and requests answered with 502. A client that hangs up before
  // finishing its head is in neither counter.
  std::atomic<int> refused{0};
  std::string last_request;
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Holding the proxy by shared_ptr in the coroutine frame keeps it alive while the loop runs,
  // even if the owner drops its own pointer.
  static asio::awaitable<void> accept_loop(std::shared_ptr<TestProxy> self) {
    while (true) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each tunnel on a strand of its own: its two directions race with `||`, whose cancellation
      // must not cross threads.
      auto strand = asio::make_strand(self->acceptor_.get_executor());
      if (self->tls_)
        asio::co_spawn(strand, serve_tls(self, std::move(sock)), asio::detached);
      else
        asio::co_spawn(strand, serve(self, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> serve_tls(std::shared_ptr<TestProxy> self, asio::ip::tcp::socket sock) {
    asio::ssl::stream<asio::ip::tcp::socket> client(std::move(sock), *self->tls_);
    auto [ec] = co_await client.async_handshake(asio::ssl::stream_base::server,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      ++self->refused;
      co_return;
    }
    co_await serve_stream(self, client);
  }
  // One buffer is enough because each write completes before the next read, so a slow receiver
  // also holds back the sender. Errors, end of stream included, return normally instead of
  // throwing, which lets `||` treat them as completion.
  template <typename From, typename To>
  static asio::awaitable<void> pipe(From& from, To& to) {
    std::array<char, 16384> buf;
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  static asio::awaitable<void> serve(std::shared_ptr<TestProxy> self, asio::ip::tcp::socket client) {
    co_await serve_stream(self, client);
  }
  template <typename Stream>
  static asio::awaitable<void> serve_stream(std::shared_ptr<TestProxy> self, Stream& client) {
    using namespace asio::experimental::awaitable_operators;
    std::string head;
    char c;
    // Reading single bytes stops exactly after the blank line, so tunnel data sent right behind
    // the head stays in the stream for pipe. The head is capped at 8192 bytes.
    while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      auto [ec, n] = co_await asio::async_read(client, asio::buffer(&c, 1), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.push_back(c);
    }
    {
      std::lock_guard lock(self->mu_);
      self->last_request = head;
      self->requests_.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:443" gives "[::1]" and "443", and
    // the brackets are then stripped for the resolver.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::socket upstream(client.get_executor());
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(client.get_executor());
    auto found = resolver.resolve(host, port, ec);
    if (!ec) asio::connect(upstream, found, ec);
    if (head.rfind("CONNECT ", 0) != 0 || ec) {
      ++self->refused;
      std::string no = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(no), asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
    ++self->tunnels;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), asio::experimental::as_tuple(asio::use_awaitable));
    // The first direction to finish cancels the other, so a close by either end takes down the
    // whole tunnel.
    co_await (pipe(client, upstream) || pipe(upstream, client));
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context* tls_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace zn::quic::test
