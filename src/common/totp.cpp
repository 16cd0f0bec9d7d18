/*
 * Generates Base32 TOTP secrets, builds otpauth provisioning URIs and checks six-digit codes.
 * VerifyTOTP maps an instant to its 30-second step, then asks hotp for that step and its two
 * neighbours. hotp decodes the secret, runs HMAC-SHA1 over the big-endian counter and truncates
 * the digest to six digits. Calls share no state.
 */
#include "common/totp.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

#include "common/base32.h"
#include "common/strings.h"

namespace fm {

namespace {
constexpr size_t kSecretBytes = 20;
constexpr int64_t kStepSeconds = 30;
constexpr size_t kDigits = 6;
}  // namespace

Result<std::string> GenerateTOTPSecret(RandomSource& rng) {
  std::array<uint8_t, kSecretBytes> raw{};
  // A failing random source ends generation with its error, so no partial secret is returned.
  if (auto st = rng.Fill(raw); !st) return Fail(st.error());
  std::string out =
      Base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

// Percent-encoding with a space as %20: authenticator apps read the label as
// a URI path, where "+" is a plus sign ("ops+team"), and several read the
// issuer the same way.
std::string uriEscape(std::string_view s) {
  std::string q = QueryEscape(s);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    // QueryEscape writes a literal "+" as %2B, so every "+" here is a space.
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = std::string(issuer) + ":" + std::string(account);
  std::string out = "otpauth://totp/";
  out += uriEscape(label);
  out += "?algorithm=SHA1&digits=6&issuer=";
  out += uriEscape(issuer);
  out += "&period=30&secret=";
  out += uriEscape(secret);
  return out;
}

std::string hotp(std::string_view secret, uint64_t counter) {
  std::optional<std::string> key = Base32Decode(ToUpper(TrimSpace(secret)));
  if (!key) return std::string();
  unsigned char msg[8];
  // Big-endian counter: counter 1 gives the bytes 00 00 00 00 00 00 00 01.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  static const unsigned char kEmpty = 0;
  // An empty key still gets a valid pointer to a static byte; its length of 0 is what HMAC uses.
  const unsigned char* k =
      key->empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key->data());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), k, static_cast<int>(key->size()), msg, sizeof(msg), md, &len) == nullptr ||
      len < 20) {
    // Clears OpenSSL's per-thread error queue so this failure cannot surface in later OpenSSL
    // calls.
    ERR_clear_error();
    return std::string();
  }
  // The low 4 bits of the last byte (0..15) choose where 4 bytes are read, and offset+3 ≤ 18 stays
  // inside the 20-byte SHA-1 digest. Masking the top bit makes the value a non-negative 31-bit
  // number.
  unsigned offset = md[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(md[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(md[offset + 1]) << 16) |
                 (static_cast<uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
  char buf[16];
  // %06u pads with leading zeros, so 1234 becomes "001234".
  std::snprintf(buf, sizeof(buf), "%06u", bin % 1000000u);
  return buf;
}

int64_t TOTPStep(const Time& t) { return t.Unix() / kStepSeconds; }

TOTPMatch VerifyTOTP(std::string_view secret, std::string_view code, const Time& t) {
  code = TrimSpace(code);
  // Wrong-length codes are rejected before any HMAC work.
  if (code.size() != kDigits) return {};
  int64_t step = TOTPStep(t);
  // Steps -1, 0 and +1 accept a code from roughly 30 s before to 30 s after t, tolerating clock
  // drift.
  for (int64_t delta : {-1, 0, 1}) {
    int64_t s = step + delta;
    std::string want = hotp(secret, static_cast<uint64_t>(s));
    // An undecodable secret gives an empty want, which never matches.
    if (want.size() == kDigits && want == code) return {s, true};
  }
  return {};
}

}  // namespace fm
