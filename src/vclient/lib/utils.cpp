/*
 * Turns byte counts and durations into short texts and copies a bounded stretch of a stream. The
 * octet overloads bring integers, reals, decimal strings and Value contents to one double, which
 * format_size scales and prints. The seconds2human overloads split seconds into hours, minutes and
 * seconds by floor division and end in format_duration. No state is kept between calls.
 */
#include "vclient/lib/utils.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

constexpr const char* kUnits[] = {"octets", "Ko", "Mo", "Go", "To"};

// The size text of a whole number of bytes held as a real.
std::string format_size(double value) {
  if (value == 0) return "0 Mo";
  const std::size_t last = std::size(kUnits) - 1;
  for (std::size_t i = 0;; ++i) {
    // Divides by 1000 until the value is below 1000 or the units run out: 1500000 becomes 1500,
    // then 1.5, giving "1.5 Mo".
    if (value < 1000 || i == last) return strprintf("%3.1f %s", value, kUnits[i]);
    value /= 1000;
  }
}

double checked_finite(double x, const char* what) {
  if (!std::isfinite(x)) throw ValueError(strprintf("%s: not a finite number", what));
  return x;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Floor quotient and non-negative remainder of x by 60, for reals.
std::pair<double, double> divmod60(double x) {
  // fmod takes the sign of x, so a negative remainder is raised by 60 and the quotient lowered by
  // one: -61 first gives -1 and -1, then -2 and 59.
  double mod = std::fmod(x, 60.0);
  double div = (x - mod) / 60.0;
  if (mod != 0) {
    if (mod < 0) {
      mod += 60.0;
      div -= 1.0;
    }
  } else {
    mod = 0.0;
  }
  double floordiv = std::floor(div);
  // Rounding in the division can leave div just under a whole number, where floor alone would lose
  // one.
  if (div - floordiv > 0.5) floordiv += 1.0;
  return {floordiv, mod};
}

std::string format_duration(long long hours, long long minutes, long long seconds) {
  if (hours > 0) return strprintf("%02lldh %02lldm %02llds", hours, minutes, seconds);
  return strprintf("%02lldm %02llds", minutes, seconds);
}

}  // namespace

std::string octet(std::int64_t size) { return format_size(static_cast<double>(size)); }

std::string octet(std::uint64_t size) { return format_size(static_cast<double>(size)); }

std::string octet(double size) { return format_size(std::trunc(checked_finite(size, "octet"))); }

std::string octet(std::string_view size) {
  std::size_t b = 0, e = size.size();
  while (b < e && is_blank(size[b])) ++b;
  while (e > b && is_blank(size[e - 1])) --e;
  std::string_view digits = size.substr(b, e - b);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw ValueError("octet: not a decimal integer: '" + std::string(size) + "'");
  double value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      throw ValueError("octet: not a decimal integer: '" + std::string(size) + "'");
    }
    // Summing in a double keeps a text beyond the 64-bit range from wrapping; its lowest digits
    // may be rounded.
    value = value * 10 + (c - '0');
  }
  return format_size(negative ? -value : value);
}

std::string octet(const Value& size) {
  // Unsigned comes first because is_number_integer holds for unsigned values too, and large ones
  // do not fit int64_t.
  if (size.is_number_unsigned()) return octet(size.get<std::uint64_t>());
  if (size.is_number_integer()) return octet(size.get<std::int64_t>());
  if (size.is_number_float()) return octet(size.get<double>());
  if (size.is_string()) return octet(std::string_view(size.get_ref<const std::string&>()));
  throw TypeError(std::string("octet: a size cannot be ") + size.type_name());
}

std::string seconds2human(std::int64_t seconds) {
  // Floor quotients with non-negative remainders.
  std::int64_t minutes = seconds / 60, secs = seconds % 60;
  // Integer division cuts toward zero: -1 second gives 0 and -1, corrected here to minute -1 and
  // second 59.
  if (secs < 0) {
    secs += 60;
    minutes -= 1;
  }
  std::int64_t hours = minutes / 60, mins = minutes % 60;
  if (mins < 0) {
    mins += 60;
    hours -= 1;
  }
  return format_duration(hours, mins, secs);
}

std::string seconds2human(double seconds) {
  checked_finite(seconds, "seconds2human");
  const auto [minutes, secs] = divmod60(seconds);
  const auto [hours, mins] = divmod60(minutes);
  return format_duration(static_cast<long long>(hours), static_cast<long long>(mins),
                         static_cast<long long>(secs));
}

std::string seconds2human(const Value& seconds) {
  if (seconds.is_number_integer() && !seconds.is_number_unsigned()) {
    return seconds2human(seconds.get<std::int64_t>());
  }
  if (seconds.is_number()) return seconds2human(seconds.get<double>());
  throw TypeError(std::string("seconds2human: a duration cannot be ") + seconds.type_name());
}

void copyfilelength(std::istream& source, std::ostream& dest, std::uint64_t length) {
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBlockSize)));
  auto copy_once = [&](std::size_t want) -> std::size_t {
    source.read(block.data(), static_cast<std::streamsize>(want));
    // The end of the source sets eofbit and failbit but not badbit, so a short read is a normal
    // result and only a stream error throws.
    if (source.bad()) throw ReadError("copyfilelength: read failed", EIO);
    const auto got = static_cast<std::size_t>(source.gcount());
    if (got > 0) {
      dest.write(block.data(), static_cast<std::streamsize>(got));
      if (!dest) throw IOError("copyfilelength: write failed", EIO);
    }
    return got;
  };
  std::uint64_t copied = 0;
  // A length of 2621440 takes two whole blocks here and leaves 524288 bytes for the last read.
  // After a short block, copied still grows by a full block; that does no harm, since the ended
  // stream then delivers 0 bytes.
  while (copied + kCopyBlockSize <= length) {
    if (copy_once(kCopyBlockSize) == 0) return;  // the source has ended
    copied += kCopyBlockSize;
  }
  if (length > copied) copy_once(static_cast<std::size_t>(length - copied));
}

}  // namespace vclient
