/*
 * Lets applications on any thread use a connection that lives on one strand. The stream and
 * connection coroutines copy their shared pointer, then hand a small do_ coroutine to on_strand,
 * which runs it against the shared ConnImpl and StreamState. Snapshot getters and close call the
 * implementation straight from the caller's thread. Bytes that read_exact fetched beyond its need
 * wait in a RecvBuffer, which the read methods empty before asking the connection again.
 */
#include "quic/connection.hpp"

#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "quic/conn_impl.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"

namespace zn::quic {

namespace detail {
// Bytes from pos up to end are received but not yet delivered. take() may return less than asked:
// with pos 4 and end 10, asking for 8 gives 6 and puts both marks back to 0.
struct RecvBuffer {
  ReadBuffer data;  // keeps its size between fills
  size_t pos = 0, end = 0;
  size_t available() const { return end - pos; }
  size_t take(uint8_t* out, size_t len) {
    size_t n = std::min(len, available());
    if (n == 0) return 0;
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    if (pos == end) pos = end = 0;
    return n;
  }
};
}  // namespace detail

using detail::ConnImpl;
using detail::RecvBuffer;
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
constexpr size_t kReadAhead = 16384;

// Fills `rb` (empty on entry) with at least `need` bytes; `before` bytes were already delivered
// for this read_exact, for the error text.
asio::awaitable<void> do_fill(Impl c, Stream s, RecvBuffer* rb, size_t need, size_t before) {
  // Asks for more than needed so that small reads share a trip: need 4 gives want 16384, need
  // 20000 gives want 20000. The loop stops once need is met, so it doesn't wait just to fill the
  // read-ahead.
  size_t want = std::max(need, kReadAhead);
  if (rb->data.size() < want) rb->data.resize(want);
  rb->pos = rb->end = 0;
  size_t got = 0;
  while (got < need) {
    size_t n = co_await c->read_some(s, rb->data.data() + got, want - got);
    if (n == 0) throw Error(fmt::format("ended early after {} bytes", before + got));
    got += n;
  }
  // Set only on success: when the loop throws, pos and end are both still 0 and no partial data is
  // offered.
  rb->end = got;
}
asio::awaitable<Bytes> do_read_to_end(Impl c, Stream s, size_t limit) {
  Bytes out;
  Bytes buf(16384);
  while (true) {
    size_t n = co_await c->read_some(s, buf.data(), buf.size());
    if (n == 0) co_return out;
    // Checked before appending, so out never grows past limit. Exactly limit bytes pass.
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

// A default-constructed stream has no connection; this turns its use into an Error before conn_ is
// dereferenced.
void check(const Impl& c) {
  if (!c) throw Error("stream is not open");
}

}  // namespace

SendStream::SendStream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

asio::awaitable<void> SendStream::write_all(std::span<const uint8_t> data) {
  check(conn_);
  auto conn = conn_;
  // The bytes are copied before the hop to the strand, so a long wait for the transport doesn't
  // depend on the caller's span.
  co_await on_strand<void>(conn->strand(), do_write(conn, s_, Bytes(data.begin(), data.end())));
}

asio::awaitable<void> SendStream::finish() {
  check(conn_);
  auto conn = conn_;
  co_await on_strand<void>(conn->strand(), do_finish(conn, s_));
}

RecvStream::RecvStream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)), buf_(std::make_shared<RecvBuffer>()) {}

asio::awaitable<size_t> RecvStream::read_some(std::span<uint8_t> out) {
  check(conn_);
  // Buffered bytes go out first, even when fewer than asked for; going to the connection past them
  // would reorder the stream.
  if (buf_->available() > 0 && !out.empty()) co_return buf_->take(out.data(), out.size());
  auto conn = conn_;
  co_return co_await on_strand<size_t>(conn->strand(), do_read_some(conn, s_, out.data(), out.size()));
}

asio::awaitable<void> RecvStream::read_exact(std::span<uint8_t> out) {
  check(conn_);
  size_t got = buf_->take(out.data(), out.size());
  if (got == out.size()) co_return;
  auto conn = conn_;
  // do_fill gets a raw pointer, so this copy keeps the buffer alive if the handle goes away
  // meanwhile. The buffer is empty by now, as do_fill requires: take() returns less than asked
  // only by draining it.
  auto rb = buf_;
  co_await on_strand<void>(conn->strand(), do_fill(conn, s_, rb.get(), out.size() - got, got));
  rb->take(out.data() + got, out.size() - got);
}

asio::awaitable<Bytes> RecvStream::read_to_end(size_t limit) {
  check(conn_);
  Bytes head(buf_->available());
  buf_->take(head.data(), head.size());
  if (head.size() > limit) throw Error(fmt::format("stream is longer than {} bytes", limit));
  auto conn = conn_;
  // The check above keeps this subtraction from wrapping: with limit 100 and 30 buffered bytes, 70
  // more may come.
  auto rest = co_await on_strand<Bytes>(conn->strand(), do_read_to_end(conn, s_, limit - head.size()));
  head.insert(head.end(), rest.begin(), rest.end());
  co_return head;
}

asio::awaitable<std::optional<PathSnapshot>> PathWatcher::next() {
  auto conn = conn_;
  // The helper reads seen_ through this pointer on the strand, so the watcher must stay alive and
  // in place until next() completes.
  co_return co_await on_strand<std::optional<PathSnapshot>>(conn->strand(), do_next_paths(conn, &seen_));
}

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

asio::any_io_executor Connection::executor() const { return impl_->strand(); }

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

void Connection::allow_direct() const {
  // Returns without waiting for the change; the lambda's own pointer keeps the implementation
  // alive until the strand runs it.
  asio::post(impl_->strand(), [impl = impl_] { impl->allow_direct(); });
}

bool Connection::is_closed() const { return impl_->close_requested(); }

std::optional<CloseInfo> Connection::close_reason() const { return impl_->close_info_now(); }

asio::awaitable<CloseInfo> Connection::closed() {
  auto impl = impl_;
  co_return co_await on_strand<CloseInfo>(impl->strand(), do_closed(impl));
}

PathSnapshot Connection::paths() const { return impl_->paths_now(); }

std::chrono::nanoseconds Connection::unanswered_for() const {
  const uint64_t since = impl_->unanswered_since();
  if (since == 0) return std::chrono::nanoseconds(0);
  const uint64_t now = detail::now_ns();
  // The values are unsigned, so a since that is not before now gives 0 instead of wrapping to a
  // huge duration.
  return std::chrono::nanoseconds(now > since ? now - since : 0);
}

uint64_t Connection::unacknowledged() const { return impl_->unacknowledged(); }

std::chrono::nanoseconds Connection::rtt() const {
  auto snap = impl_->paths_now();
  // The result is also 0 when no path is selected or the selected id is not in the list.
  for (auto& p : snap.paths)
    if (snap.selected && p.id == *snap.selected) return p.rtt;
  return std::chrono::nanoseconds(0);
}

}  // namespace zn::quic
