/*
 * Wraps OpenSSL for the program's secrets: random bytes and tokens, SHA-256 token hashes, PBKDF2
 * password hashes stored as tag$iterations$salt$key, HMAC-SHA256 hex signatures, constant-time
 * comparison and unpadded Base64. RandomToken draws from a RandomSource, so a caller can supply
 * its own source; DefaultRandom returns one shared system source. HashPassword builds its salt
 * with RandomToken and encodes the key with Base64RawEncode. VerifyPassword parses that format
 * back and compares through ConstantTimeEqual. On failure, the functions clear OpenSSL's
 * per-thread error queue so later calls do not report a stale error.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/slow_work.h"
#include "common/strings.h"
#include "common/time.h"

namespace fm {
namespace {

// OpenSSL wants a non-null pointer even for empty inputs.
const unsigned char* bytesOf(std::string_view s) {
  // A static byte gives a valid address that outlives every call.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

std::string openSSLError(std::string_view what) {
  std::string text(what);
  // Only the earliest queued error is described. The clear below drops the rest, so they are not
  // attached to a later message.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

constexpr std::string_view kPasswordTag = "pbkdf2_sha256";
constexpr int kSaltLength = 18;
constexpr size_t kPasswordKeyLength = 32;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Status SystemRandom::Fill(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; feed large requests in pieces.
  size_t done = 0;
  while (done < out.size()) {
    // Pieces of 1 << 20 bytes stay far below INT_MAX.
    size_t chunk = std::min<size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail(openSSLError("crypto/rand: RAND_bytes failed"));
    }
    done += chunk;
  }
  return {};
}

RandomSource& DefaultRandom() {
  static SystemRandom rng;
  return rng;
}

Result<std::string> RandomToken(int n, RandomSource& rng) {
  // Zero or negative lengths fall back to 32 characters.
  if (n <= 0) n = 32;
  // Rejection sampling: a byte below 248 (4 * 62) maps to value % 62 with
  // every index equally likely; bytes 248..255 are discarded.
  constexpr unsigned kLimit = 256 - 256 % kTokenAlphabet.size();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  std::vector<uint8_t> buf;
  size_t pos = 0;
  while (out.size() < static_cast<size_t>(n)) {
    if (pos == buf.size()) {
      size_t missing = static_cast<size_t>(n) - out.size();
      // Requests slightly more than needed, so a few rejected bytes rarely force a second Fill.
      // When they do, the refill covers only the characters still missing. Example: n = 32 asks
      // for 32 + 2 + 4 = 38 bytes.
      buf.assign(missing + missing / 16 + 4, 0);  // a little extra for rejections
      pos = 0;
      if (auto st = rng.Fill(buf); !st) return Fail(st.error());
    }
    unsigned b = buf[pos++];
    if (b < kLimit) out.push_back(kTokenAlphabet[b % kTokenAlphabet.size()]);
  }
  return out;
}

std::string RandomID(std::string_view prefix, RandomSource& rng) {
  auto tok = RandomToken(12, rng);
  if (!tok) {
    // When random bytes cannot be drawn, the id falls back to the current time in nanoseconds, so
    // an id is always returned.
    return std::string(prefix) + "_" + std::to_string(Now().UnixNano());
  }
  // The token is lower-cased, so ids hold no capital letters.
  return std::string(prefix) + "_" + ToLower(*tok);
}

std::string HashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(token), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only possible when the library is broken; no digest matches this.
    ERR_clear_error();
    return std::string();
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace internal {
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int64_t iterations,
                         size_t key_len) {
  if (key_len == 0) return std::string();
  // Clamped into 1..INT_MAX because the library takes the count as an int.
  if (iterations < 1) iterations = 1;
  if (iterations > INT_MAX) iterations = INT_MAX;
  std::string out(key_len, '\0');
  if (key_len > static_cast<size_t>(INT_MAX)) return std::string();
  int ok = 0;
  // The derivation is deliberately slow: the calling thread may have it run
  // at a lower priority (slow_work.h).
  RunSlowWork([&] {
    ok = PKCS5_PBKDF2_HMAC(
        reinterpret_cast<const char*>(bytesOf(password)), static_cast<int>(password.size()),
        bytesOf(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
        static_cast<int>(key_len), reinterpret_cast<unsigned char*>(out.data()));
    if (ok != 1) ERR_clear_error();  // the error queue is per thread
  });
  // Any failure yields an empty key. HashPassword detects this by the key's size, and
  // VerifyPassword by comparing against a non-empty expected key.
  if (ok != 1) return std::string();
  return out;
}
}  // namespace internal

Result<std::string> HashPassword(std::string_view password, RandomSource& rng) {
  auto salt = RandomToken(kSaltLength, rng);
  if (!salt) return Fail(salt.error());
  std::string key =
      internal::pbkdf2SHA256(password, *salt, kPasswordIterations, kPasswordKeyLength);
  if (key.size() != kPasswordKeyLength) return Fail("pbkdf2: key derivation failed");
  std::string out;
  out.reserve(83);
  out.append(kPasswordTag);
  out.append("$");
  out.append(std::to_string(kPasswordIterations));
  out.append("$");
  out.append(*salt);
  out.append("$");
  // Base64 text never contains '$', so VerifyPassword's Split sees exactly four parts for a hash
  // made here.
  out.append(Base64RawEncode(key));
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string> parts = Split(stored, "$");
  // Exactly four '$'-separated parts are required, so a stored value with an extra '$' anywhere is
  // refused.
  if (parts.size() != 4) return false;
  if (parts[0] != kPasswordTag) return false;
  std::optional<int64_t> iterations = ParseInt64(parts[1]);
  // Counts beyond what the key derivation accepts are treated as malformed.
  if (!iterations || *iterations < 1 || *iterations > INT_MAX) return false;
  std::optional<std::string> want = Base64RawDecode(parts[3]);
  // The stored key's length sets how many bytes are derived, so other key lengths still verify. An
  // empty key is refused because it would equal the empty result of a failed derivation.
  if (!want || want->empty()) return false;
  std::string got = internal::pbkdf2SHA256(password, parts[2], *iterations, want->size());
  return ConstantTimeEqual(got, *want);
}

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytesOf(key), static_cast<int>(key.size()), bytesOf(message),
           message.size(), md, &len) == nullptr) {
    ERR_clear_error();
    return std::string();
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool VerifyHMACSHA256Hex(std::string_view key, std::string_view message,
                         std::string_view signature) {
  std::string want = HMACSHA256Hex(key, message);
  // A failed HMAC returns an empty string. Requiring 64 hex characters keeps that from matching an
  // empty signature.
  if (want.size() != 64) return false;
  return ConstantTimeEqual(want, signature);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  // Visits every byte and ORs the differences; CRYPTO_memcmp is not
  // short-circuited by the compiler.
  return CRYPTO_memcmp(bytesOf(a), bytesOf(b), a.size()) == 0;
}

std::string Base64RawEncode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL, hence the +1. The
  // returned n excludes the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> Base64RawDecode(std::string_view text) {
  // No byte count encodes to a length of 1 mod 4, because one extra character carries only 6 bits.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    // Every character is checked first, so '=' and other symbols are refused before the library
    // sees them.
    if (base64Value(c) < 0) return std::nullopt;
  }
  if (text.empty()) return std::string();
  // Complete the last group with zero-valued characters so the library sees
  // whole groups, then keep only the bytes the text really encodes.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('A');
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock returns whole 3-byte groups, while the real length is 6 bits per character
  // rounded down. Example: 6 characters are padded to 8, decode to 6 bytes and are cut to 36/8 = 4
  // bytes.
  out.resize(text.size() * 6 / 8);
  return out;
}

}  // namespace fm
