#include "util/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace korvel::json {

namespace {

// v (finite, non-zero, positive) == digits * 10^k with no trailing zeros
// needed beyond what the shortest form carries.
struct Decimal {
  std::string digits;
  int k = 0;
};

Decimal shortest_decimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  // Callers pass finite values only, so the exponent is always there.
  std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Drop trailing zeros (to_chars gives none, but stay safe).
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.k = exp10 - static_cast<int>(d.digits.size()) + 1;
  return d;
}

// Infinities and NaN have no digits; error texts name them as TOML input may
// spell them (`version = inf`).
const char* non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string shortest_float_text(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  Decimal d = shortest_decimal(a);
  int length = static_cast<int>(d.digits.size());
  int kk = length + d.k;  // 10^(kk-1) <= a < 10^kk
  if (d.k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string plain_float_text(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  Decimal d = shortest_decimal(a);
  int length = static_cast<int>(d.digits.size());
  int kk = length + d.k;
  if (d.k >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.k), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace korvel::json
