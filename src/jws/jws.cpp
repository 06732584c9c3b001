/*
 * Verifies compact RS256-signed documents against a list of RSA public keys and returns the
 * payload bytes. Built-in keys and those of a JWKS file both pass through decode_public_keys(), so
 * the same limits hold for both, and trusted_keys() joins them once per process. verify_jws()
 * splits the text, reads the header with a strict SAX reader, picks one key by its id and checks
 * the signature over the text as received. The payload is decoded only after that check has
 * passed, and its content is left to the caller to interpret.
 */
#include "jws/jws.hpp"

#include <bit>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/encoding.hpp"
#include "json/reader.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace zn::jws {

namespace {

// Kept as text so that the table can be constexpr; trusted_keys() decodes it on first use.
struct BuiltInKey {
  const char* kid;
  const char* n;  // base64url
  const char* e;  // base64url
};

// Public halves only: the private key never leaves the maker's signing service.
constexpr BuiltInKey kBuiltInKeys[] = {
    {"zephanor-network-2026-10",
     "wYVNarFSHQtmNd1h6PmvfP2yQaBo4UMxbk38UcKX0ZpYLIdSHLoz2pgIQSMghml3AQYSqffWq6PP_MDg6OtIzy1UBbvaIYzG7cXTrXqO8LdsKPC-YUR8TvCLM7Cr-VLS"
     "8KmDX5fYkt5_IsfcDbkvU-sRxdSQDfyOfJJzGLeHEkdF1ezaCpVq5N0pkczG7RZF34slypVl_RNVM8bSChdD1a4yyVVe7VKAtPp706dqaAZ__KSC6szasP7xhO2ECqcH"
     "2LnAZjLNI2x0WBt3m1_VgKcT7xsEHRmfD__XeGSwz7teevuI5FZQxK5_6qPMB0seQ3lV6OIzBV5ph7jkSjuEYzmXB2AEV1ypcwL5W41isNqIC3zOf86WLo52W27fcHg-"
     "7xsyhCPFgbFeCvCmUIf-ZiXZ9TKX2lGjvzXt0QxgXwBxJqiRMt68z2Q85dD7fYQMF37RKKbKIDgtg05Txe_3Z3T8oXyte_Dyj253faBoxMFdCAgMpd3l7zsm1mAgf1Yv",
     "AQAB"},
};

// The numbers are big-endian, so leading zero bytes add nothing to the value: 00 00 01 becomes 01.
// The bit count in decode_public_keys() relies on a first byte that is not zero. An all-zero
// number becomes empty.
std::vector<std::uint8_t> strip_leading_zeros(std::vector<std::uint8_t> v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
  return v;
}

struct Header {
  std::string alg, kid, typ;
};

// The protected header: one object with exactly the text fields alg, kid and typ, each once.
class HeaderReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Header header;
  // The bits of the three fields, 1 for alg, 2 for kid and 4 for typ, add up to 7.
  bool complete() const { return seen_ == 7; }

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& val) override {
    // field_ is set only between a key and its value, so a document that is just a string is
    // refused here.
    if (!field_) return false;
    *field_ = val;
    field_ = nullptr;
    return true;
  }
  // Only the outermost object finds depth_ at 0. A nested one finds 1 and returns false, which
  // stops the parse.
  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool key(string_t& val) override {
    int bit = val == "alg" ? 1 : val == "kid" ? 2 : val == "typ" ? 4 : 0;
    // An unknown key has bit 0, and a repeated one finds its bit already set: a second alg meets
    // seen_ & 1. Either ends the parse, so a header with an extra field such as crit is refused,
    // not read in part.
    if (bit == 0 || (seen_ & bit)) return false;
    seen_ |= bit;
    field_ = bit == 1 ? &header.alg : bit == 2 ? &header.kid : &header.typ;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  int seen_ = 0;
  std::string* field_ = nullptr;
};

std::optional<Header> parse_header(const std::vector<std::uint8_t>& bytes) {
  HeaderReader reader;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool ok = false;
  try {
    // The last argument asks for strict parsing: anything but white space after the object is an
    // error.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  // A parse can succeed with fields missing, as for {}, so complete() is asked as well.
  if (!ok || !reader.complete()) return std::nullopt;
  return reader.header;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds an OpenSSL key from the raw modulus and exponent: both go into a parameter list, from
// which EVP_PKEY_fromdata() makes the key. Returns null when a step fails; the smart pointers free
// whatever was made until then.
Pkey rsa_public_key(const TrustedKey& key) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return nullptr;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr), BN_free);
  // The builder keeps references to the big numbers, not copies, so n and e must live until
  // OSSL_PARAM_BLD_to_param() has run.
  if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Pkey(pkey);
}

// RSASSA-PKCS1-v1_5 with SHA-256 over `input`, by a key of at least 2048 bits.
bool rs256_verifies(const TrustedKey& key, std::string_view input, const std::vector<std::uint8_t>& sig) {
  Pkey pkey = rsa_public_key(key);
  // The size is checked here again because verify_jws() accepts any key list, including one that
  // did not come from decode_public_keys().
  if (!pkey || EVP_PKEY_get_bits(pkey.get()) < 2048) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Filled in by EVP_DigestVerifyInit() and owned by md, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means a match; 0 is a wrong signature and a negative value another error, so the result
  // must not be used as a plain truth value.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

}  // namespace

std::vector<TrustedKey> decode_public_keys(const std::vector<PublicKeyText>& entries) {
  std::vector<TrustedKey> out;
  for (const auto& k : entries) {
    auto n = crypto::unbase64url(k.n);
    auto e = crypto::unbase64url(k.e);
    if (!n || !e) continue;
    TrustedKey key{std::string(k.kid), strip_leading_zeros(std::move(*n)), strip_leading_zeros(std::move(*e))};
    // Has to come before the bit count, which reads the first byte of the modulus.
    if (key.e.empty() || key.n.empty()) continue;
    // Counts from the highest set bit: 256 bytes starting with 0x80 give 2048 - 0 = 2048 and are
    // kept, while a first byte of 0x7f gives 2048 - 1 = 2047 and is dropped.
    std::size_t bits = key.n.size() * 8 - static_cast<std::size_t>(std::countl_zero(key.n.front()));
    if (bits < 2048) continue;
    out.push_back(std::move(key));
  }
  return out;
}

namespace {

struct Jwk {
  std::string kty, kid, n, e;
  static Jwk from_json(const json::Value& v) {
    auto o = v.object("struct Jwk");
    Jwk k;
    k.kty = o.req<std::string>("kty");
    o.check();
    // The other fields are required of RSA keys only. A key of another kind, such as EC, has no n
    // and e, and must not make the whole file fail.
    if (k.kty == "RSA") {
      k.kid = o.req<std::string>("kid");
      k.n = o.req<std::string>("n");
      k.e = o.req<std::string>("e");
    }
    o.finish();
    return k;
  }
};

struct Jwks {
  std::vector<Jwk> keys;
  static Jwks from_json(const json::Value& v) {
    auto o = v.object("struct Jwks");
    Jwks j;
    j.keys = o.req<std::vector<Jwk>>("keys");
    o.finish();
    return j;
  }
};

// A key file is small; anything larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

}  // namespace

std::vector<TrustedKey> read_public_key_file(const std::string& path) {
  std::string text = util::read_file_capped(path, kMaxKeyFileBytes);
  Jwks jwks = json::read<Jwks>(text);
  // The entries are views into the strings of jwks, which must stay alive until
  // decode_public_keys() has made its copies.
  std::vector<PublicKeyText> entries;
  for (const auto& k : jwks.keys)
    if (k.kty == "RSA") entries.push_back({k.kid, k.n, k.e});
  return decode_public_keys(entries);
}

const std::vector<TrustedKey>& trusted_keys() {
  // A function-local static is initialised once even when several threads arrive together. Later
  // changes to the environment variable or its file have no effect in this process.
  static const std::vector<TrustedKey> keys = [] {
    std::vector<PublicKeyText> built_in;
    for (const auto& k : kBuiltInKeys) built_in.push_back({k.kid, k.n, k.e});
    std::vector<TrustedKey> out = decode_public_keys(built_in);
    const char* path = std::getenv("ZEPHANOR_NETWORK_TRUSTED_KEYS");
    if (path && *path) {
      try {
        auto extra = read_public_key_file(path);
        // Appended after the built-in keys, and verify_jws() takes the first match: a file key
        // that repeats an id already in the list is never chosen.
        out.insert(out.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
      } catch (const Error& e) {
        util::log_line(fmt::format("trusted keys: {}: {}", path, e.short_form()));
      }
    }
    return out;
  }();
  return keys;
}

std::string verify_jws(std::string_view document, std::string_view typ, std::string_view name, std::size_t limit,
                       const std::vector<TrustedKey>& keys) {
  // The limit applies to the text as given, before trimming, so white space around it counts.
  if (document.size() > limit) throw Error(fmt::format("this {} is too long", name));
  auto damaged = [&] { return Error(fmt::format("this {} is damaged", name)); };

  std::string_view doc = text::trim_white_space(document);
  auto first = doc.find('.');
  // Without a first dot, second becomes npos too, so one test below covers both. Exactly two dots
  // are allowed: "a.b.c" has them at 1 and 3, which gives the parts "a", "b" and "c".
  auto second = first == std::string_view::npos ? first : doc.find('.', first + 1);
  if (second == std::string_view::npos || doc.find('.', second + 1) != std::string_view::npos) throw damaged();
  std::string_view header_part = doc.substr(0, first);
  std::string_view payload_part = doc.substr(first + 1, second - first - 1);
  std::string_view signature_part = doc.substr(second + 1);

  auto header_bytes = crypto::unbase64url(header_part);
  if (!header_bytes) throw damaged();
  auto header = parse_header(*header_bytes);
  if (!header) throw damaged();
  // The algorithm is fixed, so a header cannot select another one. The typ check keeps one kind of
  // document from passing as another when the same key signs both.
  if (header->alg != "RS256" || header->typ != typ) throw Error(fmt::format("not a zephanor-network {}", name));

  // The key id only selects the key. If the signature fails with the first match, no other key is
  // tried.
  const TrustedKey* key = nullptr;
  for (const auto& k : keys)
    if (k.kid == header->kid) {
      key = &k;
      break;
    }
  if (!key)
    throw Error(fmt::format("this {} is signed with a key this version doesn't know (update zephanor-network)", name));

  // The encoded header, the dot and the encoded payload, exactly as received: "a.b" of "a.b.c".
  // The signature covers these characters, so decoding and encoding them again could change what
  // is checked.
  std::string_view signing_input = doc.substr(0, second);
  auto signature = crypto::unbase64url(signature_part);
  if (!signature) throw damaged();
  if (!rs256_verifies(*key, signing_input, *signature)) throw Error(fmt::format("this {}'s signature doesn't verify", name));

  auto payload = crypto::unbase64url(payload_part);
  if (!payload) throw damaged();
  return std::string(payload->begin(), payload->end());
}

}  // namespace zn::jws
