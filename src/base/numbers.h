// Numbers read from and turned into text that comes from outside (ffmpeg's output, the
// manifest's values): 64-bit integers that never overflow, and clock times.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Saturating conversion: NaN gives 0, values beyond the range give its ends.
std::int64_t to_i64(double value);

// Sums and differences that saturate at the range's ends: frame counts of absurd times
// (1e308 s) are already saturated, and arithmetic on them must not wrap.
std::int64_t add_sat(std::int64_t a, std::int64_t b);
std::int64_t sub_sat(std::int64_t a, std::int64_t b);

// Rounds half away from zero, then converts saturating.
std::int64_t round_i64(double value);

// A signed decimal 64-bit integer (optional "+" or "-", then digits only); none for
// anything else or when it does not fit.
std::optional<std::int64_t> parse_i64(std::string_view text);

// A clock "HH:MM:SS" with an optional fraction ("01:02:03.5"), in microseconds, negative
// after a "-"; digits past the sixth of the fraction are dropped. Each piece is read as
// parse_i64 reads it; none for fewer than three pieces, a piece that is no number, or a
// total beyond 64 bits.
std::optional<std::int64_t> parse_clock_us(std::string_view text);

}  // namespace qv
