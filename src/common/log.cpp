#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/fs.h"
#include "common/time.h"

namespace fm {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = LocalStamp(Now());
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    // One write(2) for the whole line in the normal case; a short write is
    // completed rather than dropped.
    WriteAllFd(STDERR_FILENO, line);
  }
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  std::string message;
  if (n < 0) {
    message = fmt;  // a broken format is logged as written
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    message.assign(small, static_cast<size_t>(n));
  } else {
    message.resize(static_cast<size_t>(n));
    std::vsnprintf(message.data(), message.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  LogLine(message);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace fm
