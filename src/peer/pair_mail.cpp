#include "peer/pair_mail_impl.hpp"

namespace zn::peer {

std::size_t frame_bytes(const net::Msg& m) {
  // The frame's fields beside the body and the files (ids, names, an approval) are well under this.
  constexpr std::size_t kEnvelope = 2048;
  std::size_t bytes = kEnvelope + m.body.size();
  for (const auto& f : m.files) bytes += f.name.size() + f.content.size() + 64;
  return bytes;
}

template class BasicMailOut<MailOutDesign>;
template class BasicMailIn<MailInDesign>;

}  // namespace zn::peer
