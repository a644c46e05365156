/*
 * Works out how long to wait before a request is tried again, then sleeps that long.
 * RetryWaiter::Wait hands a Retry-After text to ParseRetryAfter, which tries a count of seconds
 * first and ParseHttpDate second. The three date parsers each run a fresh DateReader over the
 * whole text and leave the range checks to ToTime. When no text is given or it cannot be read, the
 * wait comes from Backoff, which grows with step_.
 */
#include "ca_client/detail/retry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace tolvex {

Sleeper RealSleeper() {
  return [](const Deadline& deadline, std::chrono::milliseconds wait) { return deadline.SleepFor(wait); };
}

namespace {

// A left-to-right reader over a date text; every step fails the whole parse.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }

  bool Literal(std::string_view lit) {
    // substr stops at the end of the text, so a remainder shorter than lit compares unequal and
    // nothing is read past it.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int* out) {
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Text and out change only after n digits have matched, so a failed call leaves the reader
    // where it was.
    s_.remove_prefix(static_cast<std::size_t>(n));
    *out = v;
    return true;
  }
  // One of the names; out is its index.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* out) {
    // The first match wins, which is sound because no name in a table is a prefix of another in
    // the same table.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Takes any two digits for each field; ToTime refuses an hour such as 24.
  bool Time(std::tm* tm) {
    return Digits(2, &tm->tm_hour) && Literal(":") && Digits(2, &tm->tm_min) && Literal(":") &&
           Digits(2, &tm->tm_sec);
  }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The order matters: the index goes straight into tm_mon, where January is 0.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks the ranges itself because timegm would normalise a bad date instead of refusing it: 31
// Feb would turn into a day in March. tm_mon must be 0 to 11, which OneOf over kMonths ensures,
// since it indexes kDays unchecked.
std::optional<std::time_t> ToTime(std::tm tm) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = tm.tm_year + 1900;
  int maxDay = kDays[tm.tm_mon] + (tm.tm_mon == 1 && LeapYear(year) ? 1 : 0);
  if (tm.tm_mday < 1 || tm.tm_mday > maxDay || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  return timegm(&tm);
}

std::optional<std::time_t> ParseImfFixdate(std::string_view text) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  DateReader r(text);
  std::tm tm{};
  // The weekday must be a known name but is not compared with the date.
  int ignored = 0, year = 0;
  if (!(r.OneOf(kShortDays, &ignored) && r.Literal(", ") && r.Digits(2, &tm.tm_mday) && r.Literal(" ") &&
        r.OneOf(kMonths, &tm.tm_mon) && r.Literal(" ") && r.Digits(4, &year) && r.Literal(" ") &&
        r.Time(&tm) && r.Literal(" GMT") && r.done()))
    return std::nullopt;
  tm.tm_year = year - 1900;
  return ToTime(tm);
}

std::optional<std::time_t> ParseRfc850(std::string_view text) {
  // Sunday, 06-Nov-94 08:49:37 GMT
  DateReader r(text);
  std::tm tm{};
  int ignored = 0, yy = 0;
  // The long day name separates this layout from the previous one: there "Sun" matches, but "day"
  // follows where ", " is needed.
  if (!(r.OneOf(kLongDays, &ignored) && r.Literal(", ") && r.Digits(2, &tm.tm_mday) && r.Literal("-") &&
        r.OneOf(kMonths, &tm.tm_mon) && r.Literal("-") && r.Digits(2, &yy) && r.Literal(" ") && r.Time(&tm) &&
        r.Literal(" GMT") && r.done()))
    return std::nullopt;
  // Two-digit years: 69 to 99 are 1969 to 1999, 00 to 68 are 2000 to 2068.
  tm.tm_year = (yy >= 69 ? 1900 + yy : 2000 + yy) - 1900;
  return ToTime(tm);
}

std::optional<std::time_t> ParseAsctime(std::string_view text) {
  // Sun Nov  6 08:49:37 1994
  DateReader r(text);
  std::tm tm{};
  int ignored = 0, year = 0;
  if (!(r.OneOf(kShortDays, &ignored) && r.Literal(" ") && r.OneOf(kMonths, &tm.tm_mon) && r.Literal(" ")))
    return std::nullopt;
  // A one-digit day is padded with a second space: "Nov  6" takes the first branch, "Nov 16" the
  // second.
  if (!((r.Literal(" ") && r.Digits(1, &tm.tm_mday)) || r.Digits(2, &tm.tm_mday))) return std::nullopt;
  if (!(r.Literal(" ") && r.Time(&tm) && r.Literal(" ") && r.Digits(4, &year) && r.done()))
    return std::nullopt;
  tm.tm_year = year - 1900;
  return ToTime(tm);
}

}  // namespace

// At most one layout can fit a text, so the order of the attempts does not affect the result.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

// "120" gives 120000 ms; a negative count or a date not after now gives zero, meaning no wait.
// Only a text that is neither count nor date gives nullopt. Blanks are not trimmed.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view text, std::time_t now) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Far beyond any deadline, and small enough that no duration arithmetic overflows.
  constexpr std::int64_t kLongestSeconds = std::int64_t{1} << 40;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked before from_chars, which would accept a minus of its own and so let "--5" through.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (negative || secs == 0) return milliseconds(0);
      return std::chrono::duration_cast<milliseconds>(seconds(std::min(secs, kLongestSeconds)));
    }
    // A count too big for 64 bits is still a valid count, so it becomes the longest wait, or zero
    // if negative.
    if (ec == std::errc::result_out_of_range) {
      return negative ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(seconds(kLongestSeconds));
    }
  }
  if (auto when = ParseHttpDate(text)) {
    if (*when <= now) return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>(
        seconds(std::min<std::int64_t>(static_cast<std::int64_t>(*when - now), kLongestSeconds)));
  }
  return std::nullopt;
}

std::chrono::milliseconds JitterMs() {
  unsigned char bytes[4];
  // Without random bytes the wait simply goes without jitter.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::chrono::milliseconds(0);
  std::uint32_t v =
      std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  return std::chrono::milliseconds(v % 1000);
}

// Step 0 waits 1000 to 1999 ms, step 2 waits 4000 to 4999 ms. The cap comes after the jitter, so
// from step 4 (16000 ms) on the wait is exactly 10000 ms. The clamp keeps the shift within 64
// bits.
std::chrono::milliseconds RetryWaiter::Backoff() const {
  int n = std::clamp(step_, 0, 30);
  auto wait = std::chrono::milliseconds(std::int64_t{1000} << n) + JitterMs();
  return std::min(wait, std::chrono::milliseconds(10'000));
}

Error RetryWaiter::Wait(const std::optional<std::string>& retryAfter, int increment) {
  // Advances even when the server names the wait, so a later Backoff starts from the higher step.
  step_ += increment;
  std::optional<std::chrono::milliseconds> wait;
  if (retryAfter) wait = ParseRetryAfter(*retryAfter, std::time(nullptr));
  // A zero from ParseRetryAfter is a value and is kept; the 10 second cap applies to Backoff
  // alone, so a longer server wait reaches sleep_ whole, along with the deadline.
  return sleep_(deadline_, wait.value_or(Backoff()));
}

}  // namespace tolvex
