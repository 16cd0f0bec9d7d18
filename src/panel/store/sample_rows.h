// The value of a sample row. A sample of its list's own subject is stored
// packed in a binary form: a kind byte below any printable character, the
// time (seconds, nanoseconds, zone offset) and the sample's numbers as
// varints, fractions as eight bytes, texts with their lengths; about a
// sixth of its JSON form. Any other sample (one filed under another rule's
// key, a non-finite number) keeps the compact JSON of older files. Readers
// take every form a file may hold: JSON, the binary form, and the packed
// text of version 3 files (a letter naming the kind, then the numbers and
// texts separated by commas: "C1700000000,5000,0,1200,98000").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "panel/store/data.h"

namespace fm::panel {

// The row value of sample s of the list key.
Result<std::string> SampleRow(std::string_view key, const NodeMetricSample& s);
Result<std::string> SampleRow(std::string_view key, const RuleCounterSample& s);
Result<std::string> SampleRow(std::string_view key, const TargetIPSample& s);

// The packed text form of version 3 files of sample s of the list key
// (tests write such files); JSON where that form packed nothing.
Result<std::string> TextSampleRow(std::string_view key, const NodeMetricSample& s);
Result<std::string> TextSampleRow(std::string_view key, const RuleCounterSample& s);
Result<std::string> TextSampleRow(std::string_view key, const TargetIPSample& s);

// Whether a row value is packed, in either form (else it is JSON).
inline bool IsPackedSample(std::string_view text) { return !text.empty() && text.front() != '{'; }

// Whether a row value is in the binary form.
bool IsBinarySample(std::string_view text);

// Reads a packed row value (either form) of the list key into out; false when the text is
// not a well-formed packed sample of that kind.
bool ReadPackedSample(std::string_view key, std::string_view text, NodeMetricSample& out);
bool ReadPackedSample(std::string_view key, std::string_view text, RuleCounterSample& out);
bool ReadPackedSample(std::string_view key, std::string_view text, TargetIPSample& out);

// The time of a packed sample row, read without the rest; nullopt when the
// text is not packed or malformed.
std::optional<Time> PackedSampleTime(std::string_view text);

// The binary value of a JSON or packed text sample row of table (a sample
// table, schema.h) and list key, or nullopt when it stays as it is (already
// binary, not a sample of the list's own subject, or unreadable).
std::optional<std::string> RepackSampleRow(std::string_view table, std::string_view key,
                                           std::string_view text);

}  // namespace fm::panel
