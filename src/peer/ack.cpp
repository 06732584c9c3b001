/*
 * Sorts a peer's answer word into a kind.
 */
#include "peer/ack.hpp"

namespace zn::peer {

Ack Ack::from_wire(std::string state, std::string note) {
  Kind kind = Kind::taken;
  if (state == "retry") kind = Kind::retry;
  else if (state == "refused") kind = Kind::refused;
  // The word is moved only after the comparisons read it.
  return {kind, std::move(state), std::move(note)};
}

}  // namespace zn::peer
