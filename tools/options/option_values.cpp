/*
 * Checks the text of option values, words the refusals and converts durations to and from text.
 * Each validator hands CLI11 an empty string to accept a value, or a message that quotes it to
 * refuse it. The two number parsers underneath take a text only if it is a number up to its last
 * character. Mistyped names are matched separately, by edit distance.
 */
#include "tools/options/option_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "host/word_list.h"
#include "tools/config/config_values.h"

namespace spcball::tools {
namespace {

std::string refusal(std::string_view value, const std::string& what, const std::string& accepted) {
  return quoted(value) + " is not " + what + "; give " + accepted;
}

// For an unsigned type from_chars takes no sign and skips no blanks, and comparing `stop` with
// `end` refuses leftovers: "12x" gives nothing, and neither does a number past 64 bits.
std::optional<std::uint64_t> parseWhole(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

// Unlike parseWhole this takes a minus sign, a fraction or an exponent. from_chars also reads
// "inf" and "nan", which the isfinite test turns away.
std::optional<double> parseDecimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string listed(const std::vector<std::string>& choices) {
  return host::listedInWords(choices, "or");
}

struct DurationUnit {
  std::string_view suffix;
  long long milliseconds;
};

// Longest suffix first, so that "ms" is not read as "m" and "s".
constexpr DurationUnit kDurationUnits[] = {
    {"min", 60'000}, {"ms", 1}, {"s", 1000}, {"h", 3'600'000}};

// Letters inserted, left out, changed or swapped with the next one, each counting once.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. Against an
  // empty text it is the other's length, which fills the first column and row.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of neighbours costs 1 where two changes would cost 2: "raet" against "rate" takes
      // d[2][2] = 0 plus 1. The tests on i and j come first to keep the indices from wrapping
      // below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string_view withoutDashes(std::string_view name) {
  // For an empty name or one of dashes alone the search gives npos, and substr throws when it
  // starts past the end; the minimum yields an empty view instead.
  return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

}  // namespace

CLI::Validator wholeNumber(std::string what, std::uint64_t low, std::uint64_t high,
                           std::string accepted) {
  // Captured by copy, since the validator is called after this function's parameters are gone.
  return CLI::Validator(
      [=](std::string& value) {
        const auto parsed = parseWhole(value);
        return parsed && *parsed >= low && *parsed <= high ? std::string()
                                                           : refusal(value, what, accepted);
      },
      "");
}

CLI::Validator decimalNumber(std::string what, double low, double high, std::string accepted) {
  return CLI::Validator(
      [=](std::string& value) {
        const auto parsed = parseDecimal(value);
        return parsed && *parsed >= low && *parsed <= high ? std::string()
                                                           : refusal(value, what, accepted);
      },
      "");
}

CLI::Validator oneOf(std::string what, std::vector<std::string> choices) {
  return CLI::Validator(
      [what, choices](std::string& value) {
        return std::find(choices.begin(), choices.end(), value) != choices.end()
                   ? std::string()
                   : refusal(value, what, listed(choices));
      },
      "");
}

CLI::Validator duration(std::string what, std::chrono::milliseconds low,
                        std::chrono::milliseconds high) {
  const std::string accepted =
      "a time such as 500ms, 5s or 2min (a bare number counts "
      "milliseconds), from " +
      describeDuration(low) + " to " + describeDuration(high);
  return CLI::Validator(
      [=](std::string& value) {
        const auto parsed = parseDuration(value);
        if (!parsed || *parsed < low || *parsed > high) {
          return refusal(value, what, accepted);
        }
        // Rewritten only once accepted, so that a refusal quotes what was typed; "1.5s" becomes
        // "1500".
        value = std::to_string(parsed->count());
        return std::string();
      },
      "");
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  // A count above the largest signed value is refused, as the conversion would not keep it. The
  // one-year limit further down applies only to numbers with a unit.
  if (const auto bare = parseWhole(text)) {
    return *bare <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())
               ? std::optional(std::chrono::milliseconds(*bare))
               : std::nullopt;
  }
  for (const DurationUnit& unit : kDurationUnits) {
    // Requiring more than the suffix leaves at least one character in `number`, which the call to
    // front() relies on.
    if (text.size() <= unit.suffix.size() || !text.ends_with(unit.suffix)) {
      continue;
    }
    const std::string_view number = text.substr(0, text.size() - unit.suffix.size());
    // A sign or blank is not part of a duration; from_chars would take a minus sign.
    if (number.front() < '0' || number.front() > '9') {
      return std::nullopt;
    }
    const auto value = parseDecimal(number);
    if (!value) {
      return std::nullopt;
    }
    const double milliseconds = *value * static_cast<double>(unit.milliseconds);
    // The result must be whole milliseconds, give or take floating-point error: "1.5s" gives 1500,
    // while "1.0005s" gives 1000.5 and is refused.
    const double rounded = std::round(milliseconds);
    // Past a year is no pause anyone means, and keeps the conversion in range.
    if (std::abs(milliseconds - rounded) > 1e-6 || rounded > 365.0 * 86'400'000) {
      return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<long long>(rounded));
  }
  return std::nullopt;
}

std::string describeDuration(std::chrono::milliseconds duration) {
  const long long milliseconds = duration.count();
  // Zero divides evenly by any unit and would otherwise come out as "0h".
  if (milliseconds == 0) {
    return "0";
  }
  // The largest unit that divides evenly is used, so nothing is rounded: 7200000 gives "2h", 90000
  // gives "90s" and 1500 gives "1500ms".
  for (const auto& [suffix, size] :
       {std::pair{"h", 3'600'000LL}, std::pair{"min", 60'000LL}, std::pair{"s", 1000LL}}) {
    if (milliseconds % size == 0) {
      return std::to_string(milliseconds / size) + suffix;
    }
  }
  return std::to_string(milliseconds) + "ms";
}

std::optional<std::string> nearestName(std::string_view given,
                                       const std::vector<std::string>& known) {
  // Dashes are dropped on both sides so that they neither count as slips nor lengthen a short
  // name; the result keeps them.
  const std::string_view bare = withoutDashes(given);
  std::optional<std::string> nearest;
  std::size_t nearestDistance = 0;
  for (const std::string& name : known) {
    const std::string_view candidate = withoutDashes(name);
    const std::size_t distance = editDistance(bare, candidate);
    // Two slips at most, and fewer than half the name: "--x" is no slip for "--rate".
    if (distance <= 2 && distance * 2 < candidate.size() &&
        (!nearest || distance < nearestDistance)) {
      // On a tie the earlier name in `known` stays. The length test allows "rate" one slip but not
      // two, since 2 * 2 is not below 4; two slips need a name of five letters or more.
      nearest = name;
      nearestDistance = distance;
    }
  }
  return nearest;
}

}  // namespace spcball::tools
