// Case-insensitive user names: one comparison key per name so that every
// spelling the panel treats as the same name (Alice, ALICE, alice) maps to
// the same text. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fm::panel {

// The name with every character mapped to its simple case-folded form
// (Unicode simple folding through the C.UTF-8 tables; ASCII only when that
// locale is missing). Bytes that are not valid UTF-8 are kept as they are.
std::string FoldName(std::string_view name);

// True when a and b fold to the same text.
bool NamesEqualFold(std::string_view a, std::string_view b);

}  // namespace fm::panel
