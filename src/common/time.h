// Instants with nanosecond precision that keep the zone offset they were
// produced in, plus the clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Unix seconds of 0001-01-01T00:00:00Z, the never-set instant.
inline constexpr int64_t kZeroTimeUnix = -62135596800LL;

class Time {
 public:
  // The never-set instant (year 1, UTC).
  Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0);
  static Time FromUnixNano(int64_t ns, int32_t offset_seconds = 0);

  bool IsZero() const { return sec_ == kZeroTimeUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates outside the int64 range.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int32_t Offset() const { return offset_; }
  Time WithOffset(int32_t offset_seconds) const;
  Time UTC() const { return WithOffset(0); }

  Time Add(Duration d) const;
  // this - other.
  Duration Sub(const Time& other) const;

  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend bool operator<(const Time& a, const Time& b) { return a.Before(b); }
  friend bool operator>(const Time& a, const Time& b) { return b.Before(a); }
  friend bool operator<=(const Time& a, const Time& b) { return !b.Before(a); }
  friend bool operator>=(const Time& a, const Time& b) { return !a.Before(b); }

  // RFC 3339 with nanoseconds, trailing zeros dropped, own offset or "Z".
  std::string Format() const;
  // Appends the same text as Format to out.
  void AppendFormat(std::string& out) const;
  // Parses RFC 3339 (fractional seconds optional, "Z" or ±hh:mm).
  static std::optional<Time> Parse(std::string_view text);

 private:
  int64_t sec_ = kZeroTimeUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The current instant in the host's local zone.
Time Now();
// The local zone's offset from UTC at the given Unix second.
int32_t LocalOffsetAt(int64_t unix_seconds);

// "YYYY/MM/DD HH:MM:SS" in local time, the logger's prefix.
std::string LocalStamp(const Time& t);

// The clock seam.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock : public Clock {
 public:
  Time Now() const override { return fm::Now(); }
  static const SystemClock& Instance();
};

// A clock tests set and advance by hand. Safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time t = Time::FromUnix(1700000000)) : now_(t) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace fm
