// Random tokens and identifiers, token hashing, salted password hashing and
// HMAC-SHA256 signatures. All functions are stateless and may be called from
// any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fm {

// A source of cryptographically strong random bytes (the randomness seam).
// Implementations must be safe to call from several threads.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte of out, or returns the source's error.
  virtual Status Fill(std::span<uint8_t> out) = 0;
};

// The operating system's source through OpenSSL's RAND_bytes.
class SystemRandom : public RandomSource {
 public:
  Status Fill(std::span<uint8_t> out) override;
};

// The process-wide SystemRandom.
RandomSource& DefaultRandom();

// The 62 token characters in index order.
inline constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The count stored in every newly written password hash.
inline constexpr int kPasswordIterations = 120000;

// n characters drawn uniformly and independently from kTokenAlphabet (n <= 0
// means 32). Fails with the random source's error.
Result<std::string> RandomToken(int n, RandomSource& rng = DefaultRandom());

// prefix + "_" + 12 characters from a-z0-9. Never fails: when the random
// source does, the result is prefix + "_" + the Unix time in nanoseconds.
std::string RandomID(std::string_view prefix, RandomSource& rng = DefaultRandom());

// SHA-256 of the token's bytes as 64 lower-case hex characters.
std::string HashToken(std::string_view token);

// "pbkdf2_sha256$120000$<18-character salt>$<unpadded Base64 of 32 bytes>".
// Fails only when the random source does.
Result<std::string> HashPassword(std::string_view password, RandomSource& rng = DefaultRandom());

// True when password matches a stored hash of the form HashPassword writes
// (any iteration count of 1 or more). Every malformed hash is a mismatch.
bool VerifyPassword(std::string_view password, std::string_view stored);

// HMAC-SHA256 of message under key as 64 lower-case hex characters.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// True when signature is exactly the lower-case hex HMAC-SHA256 of message
// under key; compared in constant time.
bool VerifyHMACSHA256Hex(std::string_view key, std::string_view message,
                         std::string_view signature);

// Equal length and equal bytes; the time taken depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648) without "=" padding.
std::string Base64RawEncode(std::string_view bytes);
// Decodes unpadded standard Base64; nullopt for any character outside the
// alphabet ("=" and white space included) or an impossible length.
std::optional<std::string> Base64RawDecode(std::string_view text);

namespace internal {
// PBKDF2 (RFC 8018) with HMAC-SHA256. A count below 1 acts as 1; key_len 0
// gives no bytes. Counts above INT32_MAX are clamped to INT32_MAX.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int64_t iterations,
                         size_t key_len);
}  // namespace internal

}  // namespace fm
