// The option, configuration-file and command-line parsing of the spcball command, fed arbitrary
// input. Returns the first broken rule, or an empty text.
#ifndef FUZZ_SETTINGS_HARNESS_H_
#define FUZZ_SETTINGS_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace spcball::fuzzing {

// Input: one selector byte, then the text. Selector 0: the text is one --option assignment;
// 1: a TOML configuration file; 2: a command line whose arguments the text separates with NUL
// bytes. Whatever the text, parsing must not throw, and every rejection must leave the settings
// unchanged and say what was wrong.
std::string runSettingsParsing(const std::uint8_t* data, std::size_t size);

}  // namespace spcball::fuzzing

#endif  // FUZZ_SETTINGS_HARNESS_H_
