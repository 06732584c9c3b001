/*
 * Compares the three BLAKE3 modes (plain, keyed, key derivation) with a table of known digests,
 * then checks the incremental hasher against the same table. Inputs are generated from their
 * length alone, so the table stores lengths instead of data. The first test runs each row through
 * the one-shot functions; the second takes two rows by position and reaches their digests through
 * update and finalize, with longer output and with input cut into pieces.
 */
#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace zn::crypto {
namespace {

// The period of 251 is prime, so it does not line up with BLAKE3's 64-byte blocks or 1024-byte
// chunks: byte 0 is 0, but byte 1024 is 1024 % 251 = 20. Chunks that are swapped or read twice
// therefore change the input, which a period of 256 would hide.
ByteVec pattern(size_t n) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// The text is exactly 32 characters and fills the key. std::copy does not check the destination,
// so a longer text would write past the array, and a shorter one would leave zeros at the end.
const std::array<uint8_t, 32> test_key = [] {
  std::array<uint8_t, 32> k{};
  std::string_view s = "0123456789abcdef0123456789abcdef";
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}();
// The context is an input to key derivation, so changing a single character invalidates the whole
// derived column below.
constexpr std::string_view test_context = "zephanor-network 2026 test context";

// One input length with its 32-byte digests in hex, one for each mode. The lengths sit on and
// around block and chunk edges, such as 63, 64, 65 and 1023, 1024, 1025, where padding and tree
// shape change. The second test picks rows 7 (1025 bytes) and 17 (31744 bytes) by index, so new
// rows belong at the end or those indexes must move too.
struct Blake3Vector {
  size_t len;
  std::string hash, keyed, derived;
};

// Checked against b3sum 1.2.0 (plain, --keyed and --derive-key) on bytes i % 251.
const std::vector<Blake3Vector> blake3_vectors = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "81591338b3d8b9dc4ff3b228cdd28b23df07fcecb1e2e77c4725beeccd77e916",
     "e8195e44eb2718774ee7ee361d8f7f0d2b77e11c7f94cc7a10b4ae993de285d4"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "fd22de40c7e543a3f89cf27d29e5c8d4ac122470980785f2babfc274bc93420c",
     "e0aae17fe22a986a8669d2447a7f3aa84a0dd73f60222a2cb6e6311f6e6026a3"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
     "9afeb2878c0eca5949401e1185b5c712da10e74a1debab85b66dbe159b5898f9",
     "bf4fb5539bb53c9c92155594fd4fa6dd271282219e1afbc42d739e40477a054a"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
     "73382b152b7f31a042205a04671c4b8dce162bdfdd13ca8d356bcee9da5a4b44",
     "61b2a2903eb6b971358882717fa1d6ac15a8feacea1c1a887d72eb182c5e60da"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
     "a9e77c94d519e961bcb10e1188573c6371ed12d09e649a26836b0ef9d7eace2a",
     "62998396b9a4ab1d28c024b0bef2a98f975c321132f3a9cfb0e6431142224e55"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "2a3307f1a84c770f588c2fbc9f1c7064b183a9e6e2bf7930fc06aeb096340743",
     "70995aa4ca3b961e8aa02aa73b8f88f2fa798e787322631e0f8cf198dc1735ea"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "cff78884a2bc9a1d3cd8cdf306091de5f430415ea962cb2389aa9d3971a4c784",
     "de0d10f809a40a5ddd99708e3e7bd40349a536b7734026a8263f6921727582bb"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "318d2b8811eb98bd8d99097cb81efa02062a6c11546480062d212be4c48acb7a",
     "f5b0f9d898b96fb0e39d719d30d47df9aa54e2afb3267b56ad44839f7b38f01f"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "c7b42412198d2ca3101beb027fa162826117e1572ef9bbbbb6a7cdba679cb386",
     "658f963643a4ca62ff715c6e687edf0b2c14ab120259b3bd56d9fec70a4562ef"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "4ac4fc8d5f9a47b9c375e9997a78e6b7bdfb3ceb435a3a129d56f4289fa970eb",
     "743c3734923b3722b37560fb7df0b1431cfa50353948362aa930b7af9240884f"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "5fbce3f9ce4fc0ef1ab19fd2163dd7fbd1e5bf181f7d8d375500fed845028698",
     "8f9a45aa53edf748fbdd5b7db65aee479b2f1aefaf00ac1cb869e58b7342d331"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "375f248d7588b1df1fc4052f7d18cc63fbc011ec0a94bf627d1f1fe49026307d",
     "25cd70891c8a0c98066588fe7b4ac64881dc2ebe46daa8181699359c042af75a"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "1ce1bb9550e77dd77f44ec4aef368bd834a7e35ab9385361a52ad0e3b0704ec5",
     "f5f9f2290b9a474060727da80269cb63c4cccc6bb57f8a29b95e48f1a514dbcb"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "6771c49faf0df5033019137b95535735022fe6cbb4fed9922d106156cc6d10bf",
     "7bc0cc765b31b90b9c4e5dad98dc721a91513f3c336251598b0d5b12fdfcbbb7"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "4ba63f6ff46abe1940bb4f52f95db2df2962c1669eb347add1d826de141efcd9",
     "1842780b971318dbdb0f801d3c4a410892080741ac3cc4ee0746965e21eb322e"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "16dd5b034fd18d744df75bc40b3375ad783f8365634462933a7f885a25069c06",
     "47f51ef819ff582b563b447cfb26d57786ca18321e25dc44a15c34c48b0c2c05"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "938d8273d863cc7b3dd720934156b3f7b0c14f7f8d3307637e3e79363e726b4a",
     "1bf43e336787a0932cf3bc96b9a72c14d4b74f6a3a435b5f7b38305204c3bfa6"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "11702914794f21357010ca60c8d78c1965a5b43ee1d2ba95d964690477a15e6c",
     "af94763dfd89fc5c9c482ebec04fe9983f2ee5b45477de31aafdf830bdfe8538"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "f287720b9a44c30c77d8d240da2f8a146ccbe0f01b2b8e8c5d8f9059faed7216",
     "70dfb0ef29b4cd8bb1fa75971bd9d5f78cca774aa2c5647e4e754ea4169e971d"},
};

TEST(Blake3, HashKeyedAndDerivedMatchTheReferenceTool) {
  for (const auto& v : blake3_vectors) {
    auto data = pattern(v.len);
    EXPECT_EQ(hex(blake3(data)), v.hash) << v.len;
    EXPECT_EQ(hex(blake3_keyed(test_key, data)), v.keyed) << v.len;
    // Here the generated bytes are the key material and the context is the separate label;
    // swapping the two gives another result.
    EXPECT_EQ(hex(blake3_derive_key(test_context, data)), v.derived) << v.len;
  }
  EXPECT_EQ(hex(blake3(bytes_of("abc"))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, LongOutputAndPiecewiseInput) {
  auto data = pattern(1025);
  Blake3 h;
  h.update(data);
  // Output comes in 64-byte blocks, so 131 bytes take two full blocks and 3 bytes of a third. The
  // first 32 bytes are the ordinary digest: the expected text below begins with the plain hash of
  // the 1025-byte row.
  ByteVec out(131);
  h.finalize(out);
  EXPECT_EQ(hex(out),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de600357"
            "42ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5"
            "f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a");
  auto k = Blake3::keyed(test_key);
  k.update(data);
  // Overwrites the same 131-byte buffer. Only its first 64 hex digits, 32 bytes, are compared, as
  // the table holds no longer keyed output.
  k.finalize(out);
  EXPECT_EQ(hex(out).substr(0, 64), blake3_vectors[7].keyed);

  // Input fed in uneven pieces hashes like the whole.
  auto big = pattern(31744);
  // Sizes 64 and 1024 end each update on a block or chunk edge, 1, 7, 65 and 1000 leave partly
  // filled blocks between calls, and 4097 passes more than four chunks at once.
  for (size_t piece : {1, 7, 64, 65, 1000, 1024, 4097}) {
    Blake3 p;
    // The last piece may be short: with 1000 the final offset is 31000 and 744 bytes remain.
    // Without the min, subspan would be asked for more than the input holds.
    for (size_t at = 0; at < big.size(); at += piece) p.update(Bytes(big).subspan(at, std::min(piece, big.size() - at)));
    EXPECT_EQ(hex(p.finalize()), blake3_vectors[17].hash) << piece;
  }
}

}  // namespace
}  // namespace zn::crypto
