// Base32 with the standard RFC 4648 alphabet (A-Z, 2-7) and no padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// Encodes bytes without "=" padding (20 bytes give 32 characters).
std::string Base32Encode(std::string_view bytes);

// Decodes unpadded upper-case Base32. nullopt for any character outside
// A-Z2-7 ("=", lower case and white space included) or for a length that no
// byte count encodes to (1, 3 or 6 characters past a multiple of 8).
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace fm
