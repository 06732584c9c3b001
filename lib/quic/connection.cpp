#include "quic/connection.hpp"

#include <fmt/format.h>

#include "quic/conn_impl.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"

namespace zn::quic {

using detail::ConnImpl;
using detail::on_strand;
using detail::StreamState;

namespace {

using Impl = std::shared_ptr<ConnImpl>;
using Stream = std::shared_ptr<StreamState>;

asio::awaitable<void> do_write(Impl c, Stream s, Bytes data) { co_await c->write(s, std::move(data)); }
asio::awaitable<void> do_finish(Impl c, Stream s) { co_await c->finish(s); }
asio::awaitable<size_t> do_read_some(Impl c, Stream s, uint8_t* data, size_t len) {
  co_return co_await c->read_some(s, data, len);
}
asio::awaitable<void> do_read_exact(Impl c, Stream s, uint8_t* data, size_t len) {
  size_t got = 0;
  while (got < len) {
    size_t n = co_await c->read_some(s, data + got, len - got);
    if (n == 0) throw Error(fmt::format("ended early after {} bytes", got));
    got += n;
  }
}
asio::awaitable<Bytes> do_read_to_end(Impl c, Stream s, size_t limit) {
  Bytes out;
  Bytes buf(16384);
  while (true) {
    size_t n = co_await c->read_some(s, buf.data(), buf.size());
    if (n == 0) co_return out;
    if (out.size() + n > limit) throw Error(fmt::format("stream is longer than {} bytes", limit));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}
asio::awaitable<std::optional<PathSnapshot>> do_next_paths(Impl c, uint64_t* seen) {
  co_return co_await c->next_paths(*seen);
}
asio::awaitable<Stream> do_open(Impl c) { co_return co_await c->open_bi(); }
asio::awaitable<Stream> do_accept(Impl c) { co_return co_await c->accept_bi(); }
asio::awaitable<CloseInfo> do_closed(Impl c) { co_return co_await c->wait_closed(); }

void check(const Impl& c) {
  if (!c) throw Error("stream is not open");
}

}  // namespace

SendStream::SendStream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

asio::awaitable<void> SendStream::write_all(std::span<const uint8_t> data) {
  check(conn_);
  auto conn = conn_;
  co_await on_strand<void>(conn->strand(), do_write(conn, s_, Bytes(data.begin(), data.end())));
}

asio::awaitable<void> SendStream::finish() {
  check(conn_);
  auto conn = conn_;
  co_await on_strand<void>(conn->strand(), do_finish(conn, s_));
}

RecvStream::RecvStream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

asio::awaitable<size_t> RecvStream::read_some(std::span<uint8_t> out) {
  check(conn_);
  auto conn = conn_;
  co_return co_await on_strand<size_t>(conn->strand(), do_read_some(conn, s_, out.data(), out.size()));
}

asio::awaitable<void> RecvStream::read_exact(std::span<uint8_t> out) {
  check(conn_);
  auto conn = conn_;
  co_await on_strand<void>(conn->strand(), do_read_exact(conn, s_, out.data(), out.size()));
}

asio::awaitable<Bytes> RecvStream::read_to_end(size_t limit) {
  check(conn_);
  auto conn = conn_;
  co_return co_await on_strand<Bytes>(conn->strand(), do_read_to_end(conn, s_, limit));
}

asio::awaitable<std::optional<PathSnapshot>> PathWatcher::next() {
  auto conn = conn_;
  co_return co_await on_strand<std::optional<PathSnapshot>>(conn->strand(), do_next_paths(conn, &seen_));
}

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

EndpointId Connection::remote_id() const { return impl_->remote_id(); }

std::string Connection::alpn() const { return impl_->alpn(); }

asio::awaitable<BiStream> Connection::open_bi() {
  auto impl = impl_;
  auto s = co_await on_strand<Stream>(impl->strand(), do_open(impl));
  co_return BiStream{SendStream(impl, s), RecvStream(impl, s)};
}

asio::awaitable<BiStream> Connection::accept_bi() {
  auto impl = impl_;
  auto s = co_await on_strand<Stream>(impl->strand(), do_accept(impl));
  co_return BiStream{SendStream(impl, s), RecvStream(impl, s)};
}

void Connection::close(uint64_t code, std::string_view reason) { impl_->request_close(code, std::string(reason)); }

bool Connection::is_closed() const { return impl_->close_requested(); }

std::optional<CloseInfo> Connection::close_reason() const { return impl_->close_info_now(); }

asio::awaitable<CloseInfo> Connection::closed() {
  auto impl = impl_;
  co_return co_await on_strand<CloseInfo>(impl->strand(), do_closed(impl));
}

PathSnapshot Connection::paths() const { return impl_->paths_now(); }

std::chrono::nanoseconds Connection::rtt() const {
  auto snap = impl_->paths_now();
  for (auto& p : snap.paths)
    if (snap.selected && p.id == *snap.selected) return p.rtt;
  return std::chrono::nanoseconds(0);
}

}  // namespace zn::quic
