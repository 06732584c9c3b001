#pragma once
// A machine's answer to one message it was sent. What the sender does with its outbox row follows from
// `kind`, set where the answer is made (or read once from an ack frame); `state` is the word the peer
// sees, spelled as the wire spells it.

#include <string>
#include <string_view>

namespace zn::peer {

// The code word of an error that refuses a peer's message for good (a policy of the receiving side);
// any other failure to take a message asks for it again.
inline constexpr std::string_view kRefusedCode = "refused";

struct Ack {
  enum class Kind {
    taken,    // delivered, queued, held, notified...: the sender drops its outbox row
    retry,    // not taken now: the row stays and goes out again
    refused,  // never taken: the row goes, and no sent message is counted
  };
  Kind kind = Kind::taken;
  std::string state;
  std::string note;

  static Ack retry(std::string note) { return {Kind::retry, "retry", std::move(note)}; }
  static Ack refused(std::string note) { return {Kind::refused, "refused", std::move(note)}; }
  // A state word other than "retry" and "refused" (those have their own makers).
  static Ack taken(std::string state, std::string note) { return {Kind::taken, std::move(state), std::move(note)}; }
  // What an ack frame's state word means: "retry" and "refused" exactly, any other word a message taken.
  static Ack from_wire(std::string state, std::string note);

  bool operator==(const Ack&) const = default;
};

}  // namespace zn::peer
