// Base32 decoding (second-factor secrets as users paste them) and the
// one-time-code check on whatever secret and code arrive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base32.h"
#include "common/time.h"
#include "common/totp.h"
#include "fuzz_util.h"

// Splits the input at NUL bytes into up to three pieces: a Base32 secret, a code and bytes folded
// into a time. Any secret that decodes must encode and decode back to the same bytes, or the
// target aborts. The code is then checked against that secret at that time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fm::fuzz::SplitNul(in, 3);
  if (auto bytes = fm::Base32Decode(parts[0])) {
    auto text = fm::Base32Encode(*bytes);
    auto back = fm::Base32Decode(text);
    if (!back || *back != *bytes) std::abort();
  }
  std::string_view code =
      parts.size() > 1 ? std::string_view(parts[1]) : std::string_view("000000");
  uint64_t secs = 0;
  if (parts.size() > 2) {
    // Folds the bytes base 31, so "ab" gives 97*31+98 = 3105; the modulo below keeps the value
    // within int64 before the cast.
    for (unsigned char c : parts[2]) secs = secs * 31 + c;
  }
  (void)fm::VerifyTOTP(parts[0], code,
                       fm::Time::FromUnix(static_cast<int64_t>(secs % 4102444800ULL)));
  return 0;
}
