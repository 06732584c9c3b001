// The relay's wire records: frames read from any bytes re-encode to exactly the bytes they were
// read from, and the records inside them (address records, logins) decode only into values that
// encode and decode again to themselves.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "quic/relay_proto.hpp"

namespace {

using namespace zn::quic;

[[noreturn]] void fail() { std::abort(); }

void check_payloads(const relay::Frame& f) {
  if (auto rec = relay::decode_record(f.payload)) {
    auto again = relay::decode_record(relay::encode_record(*rec));
    if (!again || again->relays != rec->relays || again->direct != rec->direct) fail();
  }
  if (auto login = relay::decode_login(f.payload)) {
    if (login->url.size() > relay::kMaxUrl) fail();
    if (relay::encode_login(*login) != f.payload) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t pos = 0;
  try {
    while (true) {
      size_t used = 0;
      auto f = relay::decode_frame(in.subspan(pos), used);
      if (!f) break;
      if (used == 0 || pos + used > size) fail();
      auto again = relay::encode_frame(f->type, f->payload);
      if (again.size() != used || !std::equal(again.begin(), again.end(), data + pos)) fail();
      check_payloads(*f);
      pos += used;
    }
  } catch (const std::exception&) {
    // An unknown type or an oversized frame ends the stream; what came before stands.
  }
  return 0;
}
