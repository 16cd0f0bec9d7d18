// The process logger: one line "YYYY/MM/DD HH:MM:SS message" (local time) per
// call on standard error. Thread-safe; lines from concurrent callers never
// interleave.
#pragma once

#include <functional>
#include <string_view>

namespace fm {

// Formats like printf and logs the result as one line.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs message as one line. A line feed is added unless it ends with one.
void LogLine(std::string_view message);

// Sends every following line (time prefix and final line feed included) to
// sink instead of standard error; nullptr restores standard error. The sink is
// called with the logger's lock held, so it must not log itself.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace fm
