#pragma once
// Which of the connections between two machines is the one their mail goes over, apart from sockets
// and timers: it is told what happens to each connection (opened, its peer's first hello, closed) and
// what time it is, and says what to do (send our hello, take a connection, send its opening, close
// one). The connection code (connection.cpp) carries the events in and the actions out.
//
// The machine with the lower id chooses; the other follows. A hello is the first frame a machine
// sends on a connection it holds, so a peer's hello proves the peer holds it:
// - the higher end sends its hello on every connection as it opens, and takes as its own the
//   connection on which the lower end's first hello came last (when that one closes, the one before
//   it that is still open);
// - the lower end takes the connection on which the higher end's first hello came last, and closes
//   every other one it took before (once nothing is under way on it). It says its hello on a
//   connection it dialled as it opens (the dialler's first frame opens the stream), on another once
//   it takes it.
// So neither end ever takes a connection the other does not hold, and whatever the order of dials,
// accepts, closes and restarts, once the path carries packets both hold the one the lower end took
// last. A connection whose hello does not come within `hello_wait` is closed: its peer does not hold
// it. A peer of the older version sends its hello only on the connection it holds (it gives way with
// a close otherwise), which both ends read as above.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zn::peer {

class PairChoice {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // How long a connection may wait for its peer's first hello before it is closed.
    Clock::duration hello_wait = std::chrono::seconds(5);
  };

  enum class Do {
    send_hello,      // our hello, first on the connection
    take,            // mail goes over this connection from now on
    send_opening,    // presence and queued mail, once per connection
    close_replaced,  // another connection was taken: close it once nothing is under way on it
    close_unheld,    // its peer's hello did not come: close it ("duplicate connection")
  };
  struct Action {
    Do what;
    std::uint64_t conn;
    bool operator==(const Action&) const = default;
  };
  using Actions = std::vector<Action>;

  // `lower`: this machine's id is the lower of the pair's.
  PairChoice(bool lower, Limits limits) : lower_(lower), limits_(limits) {}

  // A connection of the pair opened, `dialed` by this machine or accepted; `conn` is unique for this
  // machine's run.
  Actions opened(std::uint64_t conn, bool dialed, Clock::time_point now);
  // A hello arrived on `conn`: only the first on each connection counts (later ones announce ledgers).
  Actions hello_received(std::uint64_t conn);
  // `conn` closed, from either end.
  Actions closed(std::uint64_t conn);
  // Closes the connections whose hello did not come in time.
  Actions poll(Clock::time_point now);

  // The connection taken, if any.
  std::optional<std::uint64_t> current() const { return current_; }
  // A connection this machine dialled within the hello wait still waits for its peer's hello: a dial
  // now would only cross it. (One it accepted does not hold dials back: its dialler's hello comes
  // first on it, and when it does not, the paths may carry this machine's dials.)
  bool waiting(Clock::time_point now) const;
  // When poll() has something to do next, if ever.
  std::optional<Clock::time_point> next_poll() const;
  // The open connections this machine knows of.
  std::size_t open_count() const { return conns_.size(); }

 private:
  struct Conn {
    Clock::time_point opened_at{};
    bool dialed = false;
    bool hello_sent = false;
    std::optional<std::uint64_t> heard;  // the order in which its peer's first hello came
    bool opening_sent = false;
    bool closing = false;  // this end closes it
  };
  void take(std::uint64_t conn, Actions& out);

  bool lower_;
  Limits limits_;
  std::map<std::uint64_t, Conn> conns_;
  std::optional<std::uint64_t> current_;
  std::uint64_t hellos_ = 0;
};

}  // namespace zn::peer
