// The kinds of value the command's options take, as CLI11 validators. Each checks the text
// before CLI11 converts it, so that a value that does not read gets one line that names the
// option, the value and what is accepted ("--count: "0" is not a count of events; give 1 or
// more") instead of CLI11's own wording, which may be a 309-digit range or "Could not convert".
#ifndef TOOLS_OPTIONS_OPTION_VALUES_H_
#define TOOLS_OPTIONS_OPTION_VALUES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace spcball::tools {

// A whole number from `low` to `high`, e.g. a count of events or a seed; `what` names it ("a
// count of events") and `accepted` says what to give ("1 or more").
CLI::Validator wholeNumber(std::string what, std::uint64_t low, std::uint64_t high,
                           std::string accepted);

// A decimal number from `low` to `high`.
CLI::Validator decimalNumber(std::string what, double low, double high, std::string accepted);

// One of `choices`, spelt exactly.
CLI::Validator oneOf(std::string what, std::vector<std::string> choices);

// A duration from `low` to `high`: a bare whole number of milliseconds, or a number with a unit
// (500ms, 5s, 1.5s, 2min). The validator rewrites the value to whole milliseconds, so it suits
// an integer option that counts milliseconds.
CLI::Validator duration(std::string what, std::chrono::milliseconds low,
                        std::chrono::milliseconds high);

// Reads a duration as duration() does; nothing when the text is not one.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// How a duration is written in help and messages: "0", "450ms", "5s", "2min", "1h".
std::string describeDuration(std::chrono::milliseconds duration);

// The known name nearest to `given` (by edit distance), when it is near enough to be a slip of
// the keyboard: "--devce" finds "--device".
std::optional<std::string> nearestName(std::string_view given,
                                       const std::vector<std::string>& known);

}  // namespace spcball::tools

#endif  // TOOLS_OPTIONS_OPTION_VALUES_H_
