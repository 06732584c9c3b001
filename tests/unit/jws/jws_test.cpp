/*
 * Checks documents of the form header.payload.signature against verify_jws, with RSA keys
 * generated while the tests run. The helpers build a header, encode the parts and sign them, so a
 * test can spoil one part and still carry a signature that matches it. The refusal table pins the
 * error text and, where a document has several faults, which check speaks first. The last tests
 * cover key lists built from encoded text and from a key file. Key pairs sit in function statics,
 * made on first use and shared between tests.
 */
#include "jws/jws.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/encoding.hpp"
#include "rt/error.hpp"

namespace zn::jws {
namespace {

// A key pair made for these tests only; the program's own list holds public keys alone.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  TrustedKey trusted;

  TestKey(std::string kid, unsigned bits) {
    // The key pair has to exist before the two param calls below read its numbers.
    pkey.reset(EVP_RSA_gen(bits));
    EXPECT_NE(pkey, nullptr);
    trusted.kid = std::move(kid);
    trusted.n = param(OSSL_PKEY_PARAM_RSA_N);
    trusted.e = param(OSSL_PKEY_PARAM_RSA_E);
  }

  // Gives the number as big-endian bytes without leading zeros, because BN_num_bytes counts
  // significant bytes only: 65537 becomes 1, 0, 1.
  std::vector<std::uint8_t> param(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, so this function owns it and has to
    // free it.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), name, &bn), 1);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }

  // Makes an RS256 signature, RSA over SHA-256 with OpenSSL's default PKCS#1 v1.5 padding, and
  // returns it in base64url, ready to be the third part.
  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
    std::size_t len = 0;
    auto data = reinterpret_cast<const unsigned char*>(input.data());
    // With a null buffer this call only reports the largest possible length; the second call
    // writes the signature and sets len to its real size.
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, data, input.size()), 1);
    std::vector<std::uint8_t> sig(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, data, input.size()), 1);
    sig.resize(len);
    return crypto::base64url(sig);
  }
};

const TestKey& good_key() {
  static const TestKey key("test-key", 2048);
  return key;
}
// Carries the same kid as good_key but is another key pair, so the lookup by kid succeeds and only
// the signature can fail.
const TestKey& other_key() {
  static const TestKey key("test-key", 2048);
  return key;
}
const TestKey& weak_key() {
  static const TestKey key("weak-key", 1024);
  return key;
}

std::string b64(std::string_view text) { return crypto::base64url(crypto::bytes_of(text)); }

// The doubled braces are how fmt writes literal ones.
std::string header(std::string_view kid = "test-key", std::string_view typ = "zephanor-network-relays") {
  return fmt::format(R"({{"alg":"RS256","kid":"{}","typ":"{}"}})", kid, typ);
}

// header.payload.signature, signed by `key` over the encoded header and payload as given.
std::string compact(const std::string& header_part, const std::string& payload_part, const TestKey& key) {
  std::string input = header_part + "." + payload_part;
  return input + "." + key.sign(input);
}

// Encodes both parts before signing; compact takes them as given, which lets a test sign a part
// that is not valid base64url.
std::string doc(std::string_view header_json, std::string_view payload, const TestKey& key = good_key()) {
  return compact(b64(header_json), b64(payload), key);
}

const std::vector<TrustedKey>& keys() {
  // Put together directly instead of through decode_public_keys, which would drop the 1024-bit
  // key: here verify_jws itself has to refuse it.
  static const std::vector<TrustedKey> list{good_key().trusted, weak_key().trusted};
  return list;
}

std::string verify(std::string_view document, std::size_t limit = 65536) {
  return verify_jws(document, "zephanor-network-relays", "relay list", limit, keys());
}

TEST(Jws, VerifiesAndReturnsThePayload) {
  std::string d = doc(header(), R"({"relays":["a"]})");
  EXPECT_EQ(verify(d), R"({"relays":["a"]})");
  // White space around the document is no part of it and does not disturb the signature.
  EXPECT_EQ(verify(" \n" + d + "\r\n"), R"({"relays":["a"]})");
  // An empty payload is valid, so an empty result does not mean failure.
  EXPECT_EQ(verify(compact(b64(header()), "", good_key())), "");
  EXPECT_EQ(verify(doc(R"(  {"typ":"zephanor-network-relays", "kid":"test-key","alg":"RS256"} )", "x")), "x");
}

TEST(Jws, LengthLimitCountsWhiteSpace) {
  std::string d = doc(header(), "p");
  // The limit is inclusive: a document of exactly that many bytes passes.
  EXPECT_EQ(verify(d, d.size()), "p");
  EXPECT_EQ(verify(d + "\n", d.size() + 1), "p");
  try {
    // The newline would be ignored later, yet it puts the length one byte over the limit.
    verify(d + "\n", d.size());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "this relay list is too long");
  }
}

struct RefusalCase {
  const char* name;
  std::string document;
  std::string error;
};

TEST(Jws, RefusalsInTheirOrder) {
  const std::string good = doc(header(), "payload");
  const std::string h = b64(header());
  const std::string p = b64("payload");
  // The signature text after the last dot, for joining to altered headers and payloads below.
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string damaged = "this relay list is damaged";
  const std::string foreign = "not a zephanor-network relay list";
  const std::string unknown_key =
      "this relay list is signed with a key this version doesn't know (update zephanor-network)";
  const std::string bad_sig = "this relay list's signature doesn't verify";

  // The expected texts fix the order of checks. 70000 dots would be damaged too, but the length
  // comes first; a wrong typ wins over an unknown kid; an unknown kid wins over a signature of
  // "%%%" that cannot be decoded. In the last two cases the signature matches the odd payload
  // text, so the refusal has to come from the payload's encoding.
  const RefusalCase cases[] = {
      {"too long before anything else", std::string(70000, '.'), "this relay list is too long"},
      {"two parts", h + "." + p, damaged},
      {"four parts", good + ".", damaged},
      {"no dots", "abc", damaged},
      {"header with padding", h + "=." + p + "." + sig, damaged},
      {"header in standard base64", "+" + h.substr(1) + "." + p + "." + sig, damaged},
      {"header with a line break", h.substr(0, 4) + "\n" + h.substr(4) + "." + p + "." + sig, damaged},
      {"header not JSON", doc("alg=RS256", "x"), damaged},
      {"extra header field", doc(R"({"alg":"RS256","kid":"test-key","typ":"zephanor-network-relays","cty":"x"})", "x"),
       damaged},
      {"repeated header field", doc(R"({"alg":"RS256","alg":"RS256","kid":"test-key","typ":"zephanor-network-relays"})", "x"),
       damaged},
      {"missing header field", doc(R"({"alg":"RS256","typ":"zephanor-network-relays"})", "x"), damaged},
      {"header field not text", doc(R"({"alg":"RS256","kid":7,"typ":"zephanor-network-relays"})", "x"), damaged},
      {"header field an object", doc(R"({"alg":"RS256","kid":{},"typ":"zephanor-network-relays"})", "x"), damaged},
      {"text after the header", doc(header() + " x", "x"), damaged},
      {"header an array", doc(R"(["RS256"])", "x"), damaged},
      {"alg in lower case", doc(R"({"alg":"rs256","kid":"test-key","typ":"zephanor-network-relays"})", "x"), foreign},
      {"other alg", doc(R"({"alg":"HS256","kid":"test-key","typ":"zephanor-network-relays"})", "x"), foreign},
      {"other typ, checked before the key", doc(header("nobody", "zephanor-network-proof"), "x"), foreign},
      {"typ in another case", doc(header("test-key", "Zephanor-Network-Relays"), "x"), foreign},
      {"unknown key, checked before the signature", b64(header("nobody")) + "." + p + ".%%%", unknown_key},
      {"signature with padding", h + "." + p + "." + sig + "=", damaged},
      {"signature by another key", doc(header(), "payload", other_key()), bad_sig},
      {"payload changed", h + "." + b64("payloae") + "." + sig, bad_sig},
      {"empty signature", h + "." + p + ".", bad_sig},
      {"key below 2048 bits", doc(header("weak-key"), "x", weak_key()), bad_sig},
      {"payload with padding, signed as it stands", compact(h, p + "=", good_key()), damaged},
      {"payload not base64url, signed as it stands", compact(h, "pay load", good_key()), damaged},
  };
  for (const auto& c : cases) {
    try {
      verify(c.document);
      // Records the failure without leaving the loop, so one accepted document does not hide the
      // cases after it.
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
      // The text stands alone: no underlying error, such as one from parsing the header, may be
      // attached.
      EXPECT_TRUE(e.causes().empty()) << c.name;
    }
  }
}

TEST(Jws, DocumentNamesFillTheTexts) {
  // The typ is the right one for a sign-in proof, so the check gets as far as the unknown kid.
  std::string proof = doc(header("nobody", "zephanor-network-proof"), "{}");
  try {
    verify_jws(proof, kSignInProof, keys());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "this sign-in proof is signed with a key this version doesn't know (update zephanor-network)");
  }
  try {
    // 5000 bytes are over the sign-in proof's own limit, though well under the 65536 that verify
    // uses by default.
    verify_jws(std::string(5000, 'a'), kSignInProof, keys());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "this sign-in proof is too long");
  }
  EXPECT_EQ(verify_jws(doc(header("test-key", "zephanor-network-proof"), "{}"), kSignInProof, keys()), "{}");
}

TEST(Jws, BuiltInListHoldsOnePublicKey) {
  const auto& list = trusted_keys();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kid, "zephanor-network-2026-10");
  EXPECT_EQ(list[0].n.size(), 384u);  // 3072 bits
  // With no leading zero byte, all 384 bytes count towards the key's size.
  EXPECT_NE(list[0].n[0], 0);
  EXPECT_EQ(list[0].e, (std::vector<std::uint8_t>{1, 0, 1}));
  // Nothing of ours is signed by it here: a test document fails on the signature, not before.
  std::string d = doc(header("zephanor-network-2026-10"), "x");
  EXPECT_THROW(verify_jws(d, kRelayList, list), Error);
}


TEST(Jws, UnusableKeysAreSkippedWhenTheListIsBuilt) {
  const std::string n2048 = crypto::base64url(good_key().trusted.n);
  const std::string n1024 = crypto::base64url(weak_key().trusted.n);
  // 2048 bits counted without leading zero bytes: a zero byte in front changes nothing.
  std::vector<std::uint8_t> padded = good_key().trusted.n;
  padded.insert(padded.begin(), 0);
  const std::string n_padded = crypto::base64url(padded);
  // 2047 significant bits: the top bit of the first byte cleared.
  std::vector<std::uint8_t> short_n = good_key().trusted.n;
  // Seven bits here and 255 full bytes after it make 7 + 2040 = 2047, one bit short of the
  // minimum.
  short_n[0] = 0x7f;
  const std::string n2047 = crypto::base64url(short_n);
  // Entries that can't be used are left out without an error, and the rest keep their order. AQAB
  // is the bytes 1, 0, 1, or 65537; AAEAAQ is the same number with a zero byte in front; AA is a
  // single zero byte.
  auto keys = decode_public_keys({
      {"a", n2048, "AQAB"},
      {"weak", n1024, "AQAB"},
      {"2047", n2047, "AQAB"},
      {"no-e", n2048, ""},
      {"zero-e", n2048, "AA"},
      {"bad-n", n2048 + "=", "AQAB"},
      {"b", n_padded, "AAEAAQ"},
  });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kid, "a");
  EXPECT_EQ(keys[1].kid, "b");
  // The zero byte in front is gone from the stored modulus, and likewise from the exponent below.
  EXPECT_EQ(keys[1].n, good_key().trusted.n);
  EXPECT_EQ(keys[1].e, (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST(Jws, KeyFileAddsItsUsableRsaKeys) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/zn-jwks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Returns the full path, so a call can stand directly as the argument of read_public_key_file.
  auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return dir + "/" + name;
  };
  const std::string n = crypto::base64url(good_key().trusted.n);
  const std::string weak = crypto::base64url(weak_key().trusted.n);
  // The EC key and the 1024-bit RSA key are passed over, and the extra members "use" and "other"
  // do no harm, which leaves one key.
  auto path = write("keys.json", R"({"keys":[{"kty":"EC","crv":"P-256","x":"a","y":"b"},{"kty":"RSA","kid":"weak","n":")" +
                                     weak + R"(","e":"AQAB"},{"kty":"RSA","kid":"mine","n":")" + n +
                                     R"(","e":"AQAB","use":"sig"}],"other":1})");
  auto keys = read_public_key_file(path);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kid, "mine");
  // Keys read from a file work in verify_jws as they are: good_key signs, and the file lists its
  // public half as "mine".
  EXPECT_EQ(verify_jws(doc(header("mine"), "p"), kRelayList, keys), "p");

  EXPECT_THROW(read_public_key_file(dir + "/missing.json"), Error);
  EXPECT_THROW(read_public_key_file(write("not.json", "keys")), Error);
  // The brackets balance, so this is well-formed JSON that is merely nested 200 deep, and it has
  // to end in an Error.
  EXPECT_THROW(read_public_key_file(write("deep.json", R"({"keys":)" + std::string(200, '[') + std::string(200, ']') + "}")),
               Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zn::jws
