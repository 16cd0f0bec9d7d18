// Small ASCII text helpers shared by both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// True for the ASCII white space bytes: tab, line feed, vertical tab, form
// feed, carriage return and blank.
bool IsSpace(char c);

// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Splits s at every occurrence of the non-empty separator. An empty s gives
// one empty piece; separators next to each other give empty pieces.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Joins the pieces with sep between each two.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);

// Escapes s as a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte becomes "%XX" with upper-case hex.
std::string QueryEscape(std::string_view s);

// Parses a base-10 signed 64-bit integer with an optional "+" or "-" sign and
// nothing else around it. Empty text, other characters or overflow give
// nullopt.
std::optional<int64_t> ParseInt64(std::string_view s);

// Lower-case hex, two digits a byte, high nibble first.
std::string HexLower(std::string_view bytes);

}  // namespace fm
