// The value of a sample row. A sample of its list's own subject is stored
// packed: a letter naming its kind, then its numbers (and texts) separated by
// commas ("C1700000000,5000,0,1200,98000": time as seconds, nanoseconds and
// zone offset, then packets and bytes), a third of its JSON form or less.
// Any other sample (one filed under another rule's key, texts that are not
// plain printable ASCII, a non-finite number) keeps the compact JSON of
// older files, and readers take both forms: files written before packing
// read as they always did.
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

// Whether a row value is packed (else it is JSON).
inline bool IsPackedSample(std::string_view text) { return !text.empty() && text.front() != '{'; }

// Reads a packed row value of the list key into out; false when the text is
// not a well-formed packed sample of that kind.
bool ReadPackedSample(std::string_view key, std::string_view text, NodeMetricSample& out);
bool ReadPackedSample(std::string_view key, std::string_view text, RuleCounterSample& out);
bool ReadPackedSample(std::string_view key, std::string_view text, TargetIPSample& out);

// The time of a packed sample row, read without the rest; nullopt when the
// text is not packed or malformed.
std::optional<Time> PackedSampleTime(std::string_view text);

// The packed value of a JSON sample row of table (a sample table, schema.h)
// and list key, or nullopt when it stays as it is (already packed, not a
// sample of the list's own subject, or unreadable).
std::optional<std::string> RepackSampleRow(std::string_view table, std::string_view key,
                                           std::string_view text);

}  // namespace fm::panel
