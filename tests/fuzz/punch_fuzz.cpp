// The direct-path records from any bytes. The control stream: read in two pieces (cut where the first
// input byte says) it yields the same messages as read whole, each within what came, and a candidates
// list decodes only to distinct probe targets, at most kMaxCandidates, that encode and decode again to
// themselves. Probes and their replies: a datagram parses only when it has a probe's shape and kind,
// its MAC checks only when it is exactly what the pair's key makes of its fields, and a probe made
// of any fields parses back to them.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/punch_proto.hpp"

namespace {

using namespace zn::quic;

[[noreturn]] void fail() { std::abort(); }

struct Message {
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Message&) const = default;
};

// What the stream's reader makes of `pieces` arriving one after another, as a connection feeds it;
// false once the stream is broken (a message over the limit).
bool read_stream(const std::vector<std::span<const uint8_t>>& pieces, std::vector<Message>& out) {
  std::vector<uint8_t> buf;
  for (auto piece : pieces) {
    buf.insert(buf.end(), piece.begin(), piece.end());
    auto used = punch::read_control(buf, [&](uint8_t type, std::span<const uint8_t> payload) {
      if (payload.size() > punch::kMaxControlMessage) fail();
      if (payload.data() < buf.data() || payload.data() + payload.size() > buf.data() + buf.size()) fail();
      out.push_back({type, {payload.begin(), payload.end()}});
    });
    if (!used) return false;
    if (*used > buf.size()) fail();
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*used));
  }
  return true;
}

void check_candidates(std::span<const uint8_t> payload) {
  auto addrs = punch::decode_candidates(payload);
  if (!addrs) return;
  if (addrs->size() > punch::kMaxCandidates) fail();
  for (size_t i = 0; i < addrs->size(); ++i) {
    if (!punch::is_probe_target((*addrs)[i])) fail();
    for (size_t j = 0; j < i; ++j)
      if ((*addrs)[i] == (*addrs)[j]) fail();
  }
  auto message = punch::encode_candidates(*addrs);
  if (message.size() < 3 || message[0] != punch::kCandidates) fail();
  auto again = punch::decode_candidates(std::span<const uint8_t>(message).subspan(3));
  if (!again || *again != *addrs) fail();
}

void check_probe(std::span<const uint8_t> data) {
  punch::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto probe = punch::parse_probe(data);
  if (probe && !punch::looks_like_probe(data)) fail();
  if (punch::verify_probe(key, data)) {
    // Only what the key itself made checks: the same bytes again from the fields.
    if (!probe) fail();
    EndpointId sender;
    std::copy(probe->sender.begin(), probe->sender.end(), sender.bytes.begin());
    auto made = punch::encode_probe(key, probe->kind, sender, probe->nonce);
    if (!std::equal(made.begin(), made.end(), data.begin(), data.end())) fail();
  }
  // Any fields, as a peer makes them: they parse back, and check under that key only.
  if (data.size() < 1 + 8 + 16) return;
  auto kind = data[0] % 2 ? punch::ProbeKind::probe : punch::ProbeKind::reply;
  EndpointId sender;
  std::copy_n(data.begin() + 1, 8, sender.bytes.begin());
  punch::Nonce nonce;
  std::copy_n(data.begin() + 9, 16, nonce.begin());
  auto made = punch::encode_probe(key, kind, sender, nonce);
  auto back = punch::parse_probe(made);
  if (made.size() != punch::kProbeLen || !back || back->kind != kind || back->nonce != nonce ||
      !std::equal(back->sender.begin(), back->sender.end(), sender.bytes.begin()) || !punch::verify_probe(key, made))
    fail();
  punch::Key other = key;
  other[0] ^= 1;
  if (punch::verify_probe(other, made)) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  check_probe(in);
  if (size == 0) return 0;
  auto stream = in.subspan(1);
  const size_t cut = std::min<size_t>(data[0], stream.size());
  std::vector<Message> whole, pieces;
  const bool whole_ok = read_stream({stream}, whole);
  const bool pieces_ok = read_stream({stream.first(cut), stream.subspan(cut)}, pieces);
  // Broken in pieces as whole, after the same messages.
  if (whole_ok != pieces_ok || whole != pieces) fail();
  for (const auto& m : whole)
    if (m.type == punch::kCandidates) check_candidates(m.payload);
  // A candidates payload of any bytes, whatever the stream made of them.
  check_candidates(stream);
  return 0;
}
