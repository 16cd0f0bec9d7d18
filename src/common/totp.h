// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA1,
// 6 digits, 30-second steps. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/error.h"
#include "common/time.h"

namespace fm {

// 20 random bytes as 32 characters of unpadded Base32. Fails with the random
// source's error.
Result<std::string> GenerateTOTPSecret(RandomSource& rng = DefaultRandom());

// "otpauth://totp/<issuer:account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..",
// the label and every value query-escaped.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The 6-digit HOTP code of counter under the Base32 secret (white space around
// it is ignored, letter case too); an empty text when the secret does not
// decode.
std::string hotp(std::string_view secret, uint64_t counter);

struct TOTPMatch {
  int64_t step = 0;
  bool valid = false;
};

// The 30-second step of an instant: Unix seconds / 30, truncated toward zero.
int64_t TOTPStep(const Time& t);

// Checks code (white space around it ignored) against the steps before, at
// and after the one of t, in that order; the first match gives its step.
// No match, a malformed code or an undecodable secret give {0, false}.
TOTPMatch VerifyTOTP(std::string_view secret, std::string_view code, const Time& t);

}  // namespace fm
