/*
 * Converts between Unix seconds plus nanoseconds and RFC 3339 text, keeping each instant's zone
 * offset only for display. FromUnix normalizes any nanosecond count into 0..999999999 by floor
 * division, and Add, Parse and FromUnixNano all build their results through it. Formatting and
 * parsing go through the civil-date helpers, which map days since 1970-01-01 to and from proleptic
 * Gregorian dates. Sub ignores offsets. LocalOffsetAt reads the host zone for Now and LocalStamp.
 */
#include "common/time.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace fm {
namespace {

// Days from civil date, proleptic Gregorian (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that February's leap day falls at the year's end; January 1970 is
  // handled as month 11 of 1969.
  y -= m <= 2;
  // Eras are 400-year cycles of 146097 days; subtracting 399 makes the division floor for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 returns 0: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468
  // = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the next civil year;
  // the year increment below accounts for that.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero; this steps down by one when there is a remainder and the
  // signs differ, so FloorDiv(-1, 1000000000) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes v in decimal with at least width digits, zero-padded after the sign: -1 with width 4
// gives "-0001".
void Put(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negates as -(v+1)+1 in unsigned arithmetic, so INT64_MIN does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  Time t;
  // Moves whole seconds out of nsec with floor division, leaving nsec in 0..999999999: FromUnix(5,
  // -1) becomes 4 s and 999999999 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offset_seconds) {
  return FromUnix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000,
                  offset_seconds);
}

int64_t Time::UnixNano() const {
  // This is one below the largest whole second that fits in int64 nanoseconds, so sec_*1e9+nsec_
  // cannot overflow. Beyond it the result saturates.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (sec_ > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return sec_ * 1000000000 + nsec_;
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Splits d into floored seconds and a non-negative remainder: -1.5 s gives -2 s and +500000000
  // ns. FromUnix carries any nanosecond overflow.
  int64_t s = FloorDiv(ns, 1000000000);
  int64_t rem = ns - s * 1000000000;
  return FromUnix(sec_ + s, nsec_ + rem, offset_);
}

Duration Time::Sub(const Time& o) const {
  // Seconds beyond what int64 nanoseconds hold saturate.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t ds = 0;
  // A difference outside int64 or beyond kLimit saturates, and its sign picks max or min.
  if (__builtin_sub_overflow(sec_, o.sec_, &ds) || ds > kLimit || ds < -kLimit) {
    return sec_ > o.sec_ ? Duration::max() : Duration::min();
  }
  return Duration(ds * 1000000000 + (nsec_ - o.nsec_));
}

std::string Time::Format() const {
  std::string out;
  out.reserve(36);
  AppendFormat(out);
  return out;
}

void Time::AppendFormat(std::string& out) const {
  // Formats into a stack buffer, then appends once.
  char buf[48];
  char* p = buf;
  auto two = [&](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // The offset shifts only the printed wall clock; sec_ stays UTC.
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Years 0..9999 print as four digits. Others go through Put: year 10000 prints as "10000" and -1
  // as "-0001".
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    std::string ys;
    Put(ys, y, 4);
    std::memcpy(p, ys.data(), std::min<size_t>(ys.size(), 20));
    p += std::min<size_t>(ys.size(), 20);
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(secs / 3600);
  *p++ = ':';
  two((secs / 60) % 60);
  *p++ = ':';
  two(secs % 60);
  if (nsec_ != 0) {
    char frac[9];
    int32_t n = nsec_;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // Trailing zeros are trimmed: 500000000 ns prints ".5" and 1500 ns prints ".0000015".
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = offset_;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Offsets print as ±hh:mm with seconds dropped: -19800 gives "-05:30".
    two(off / 3600 % 100);
    *p++ = ':';
    two((off / 60) % 60);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

std::optional<Time> Time::Parse(std::string_view s) {
  size_t i = 0;
  auto digits = [&](int n, int64_t& v) -> bool {
    if (i + n > s.size()) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) -> bool {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return std::nullopt;
  ++i;
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, se)) {
    return std::nullopt;
  }
  // Hour 24 and second 60 are refused. Negative fields cannot occur, because digits reads only
  // '0'..'9'.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 fails.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int maxd = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > maxd) return std::nullopt;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int n = 0;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, truncating to nanoseconds: ".1234567899"
      // gives 123456789 ns.
      if (n < 9) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i] == '-';
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else {
    return std::nullopt;
  }
  // Any trailing text rejects the whole string.
  if (i != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  // local counts seconds in the text's own zone, and subtracting the offset gives UTC:
  // "2024-01-01T02:00:00+02:00" yields the same Unix second as "2024-01-01T00:00:00Z".
  return FromUnix(local - offset, nsec, offset);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local;
  // tm_gmtoff is in seconds east of UTC. If localtime_r fails, the zone is taken as UTC.
  if (localtime_r(&t, &tm_local) == nullptr) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, LocalOffsetAt(ts.tv_sec));
}

std::string LocalStamp(const Time& t) {
  // Uses the host offset at t's own second, whatever offset t carried.
  Time local = t.WithOffset(LocalOffsetAt(t.Unix()));
  std::string f = local.Format();  // YYYY-MM-DDTHH:MM:SS...
  // Keeps "YYYY-MM-DDTHH:MM:SS", dropping the fraction and offset, then swaps separators:
  // "2024-05-06T07:08:09" becomes "2024/05/06 07:08:09".
  std::string out = f.substr(0, 19);
  out[4] = '/';
  out[7] = '/';
  out[10] = ' ';
  return out;
}

const SystemClock& SystemClock::Instance() {
  // Built once on first call; C++ guarantees a single initialization even when first calls race.
  static SystemClock clock;
  return clock;
}

}  // namespace fm
