// Text forms of a double shared by the writer and the fault messages.
#pragma once

#include <string>

namespace korvel::json {

// The shortest digits that read back to `v`, written plainly inside
// 1e-5 <= |v| < 1e16 ("5.0", "0.001", "123.45") and in exponent form outside
// it ("1e300", "1.5e-7"); zero is "0.0" or "-0.0". Infinities are "inf" and
// "-inf", NaN is "NaN".
std::string shortest_float_text(double v);

// The same digits always in plain decimal notation, with ".0" added when there
// is no decimal point ("18446744073709552000.0", "0.0000001", "-0.0"); the
// non-finite values as above.
std::string plain_float_text(double v);

}  // namespace korvel::json
