/*
 * Turns script text into a list of steps, one for each line that holds more than blanks and a
 * comment. A file is read whole and then parsed line by line; the first bad line ends the parse
 * with an error that carries its number. Motion steps also run through a model of the host's axes,
 * in script order, and jumps it would hold back become notes that never reject the script. Errors
 * and notes gain the file's path on the way out.
 */
#include "sim/script.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "host/word_list.h"

namespace spcball::sim {
namespace {

constexpr std::int64_t kLongestPauseMs = 3'600'000;

// The words are views into the line, so the script text must outlive them. Counting "\r" as a
// blank lets files with CRLF line ends parse.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) {
      break;
    }
    std::size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) {
      end = line.size();
    }
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// A bare "0x" does not count as a prefix; parseNumber then refuses it, because the "x" is left
// over.
bool hasHexPrefix(std::string_view word) {
  return word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
}

// Decimal with an optional sign, or hexadecimal after 0x.
std::optional<std::int64_t> parseNumber(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '-' || word.front() == '+')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  int base = 10;
  if (hasHexPrefix(word)) {
    base = 16;
    word.remove_prefix(2);
  }
  // from_chars takes a minus sign itself, so without this check "--5" would come out as 5 and
  // "0x-5" would pass.
  if (word.empty() || word.front() == '-' || word.front() == '+') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, status] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // from_chars stops at the first character that does not fit, so "12ab" would pass as 12 without
  // the end test. The status catches numbers too large for 64 bits.
  if (status != std::errc() || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The axes as a host reports them, to tell a script's author where its glitch limiter holds a
// step back: by default settings, from 0 at the start of the script.
class HostAxes {
 public:
  // What the host makes of `motion`; for a step it holds back on one axis or more, a sentence
  // that names each of them.
  std::string take(const MotionPacket& motion) {
    static constexpr std::array<char, 6> kNames{'x', 'y', 'z', 'a', 'b', 'c'};
    std::vector<std::string> jumps;
    // The axes held back, by how far a packet moves them: translations, then rotations.
    std::array<std::vector<std::string>, 2> slowed;
    for (std::size_t axis = 0; axis < motion.axes.size(); ++axis) {
      const bool translation = axis < 3;
      const int step = translation ? 1000 : 500;
      const int bound = translation ? 10000 : 5000;
      const int wanted = motion.axes[axis];
      int& last = last_[axis];
      // Only growth in size counts, so 9000 to -9000 passes. From 0, a wanted x of 6000 grows by
      // 6000 and is held at 1000; the same packet again grows by exactly 5000 and is taken in
      // full.
      if (std::abs(wanted) - std::abs(last) > kGrowthLimit) {
        const std::string name(1, kNames[axis]);
        jumps.push_back(name + " " + std::to_string(wanted) + " after " + std::to_string(last));
        slowed[translation ? 0 : 1].push_back(name);
        last += wanted > last ? step : -step;
      } else {
        // An accepted value is still cut to the bound: x at 12000 after 8000 is remembered as
        // 10000.
        last = std::clamp(wanted, -bound, bound);
      }
    }
    if (jumps.empty()) {
      return "";
    }
    std::vector<std::string> moves;
    for (std::size_t kind = 0; kind < slowed.size(); ++kind) {
      if (!slowed[kind].empty()) {
        moves.push_back(host::listedInWords(slowed[kind]) + " only " +
                        (kind == 0 ? "1000" : "500"));
      }
    }
    const bool one = jumps.size() == 1;
    return "motion " + host::listedInWords(jumps) + (one ? " grows" : " grow") +
           " by more than 5000, which a host holds back as a glitch: it moves " +
           host::listedInWords(moves) + " a packet toward " + (one ? "it" : "them") +
           "; step there by 5000 at most";
  }

 private:
  static constexpr int kGrowthLimit = 5000;
  // Carried from packet to packet, so each motion of a script has to pass through take once, in
  // order.
  std::array<int, 6> last_{};
};

// Parses the words of one line, which must not be empty because the first is read as the keyword.
// Whichever helper finds a problem writes the message to the caller's string, and the step methods
// just pass the empty result on.
class LineParser {
 public:
  LineParser(std::vector<std::string_view> words, std::string& error)
      : words_(std::move(words)), error_(error) {}

  std::optional<ScriptStep> parse() {
    const std::string_view keyword = words_.front();
    if (keyword == "motion") {
      return motion();
    }
    if (keyword == "buttons") {
      return buttons();
    }
    if (keyword == "key") {
      return key();
    }
    if (keyword == "pause") {
      return pause();
    }
    if (keyword == "raw") {
      return raw();
    }
    return fail("unknown step '" + std::string(keyword) +
                "' (expected motion, buttons, key, pause or raw)");
  }

 private:
  // Returning nullopt_t lets the same helper end functions with different optional results.
  std::nullopt_t fail(std::string message) {
    error_ = std::move(message);
    return std::nullopt;
  }

  bool expectValues(std::size_t count, const char* what) {
    // The keyword is word 0, so the values start at index 1.
    const std::size_t found = words_.size() - 1;
    if (found == count) {
      return true;
    }
    error_ = std::string(words_.front()) + " takes " + std::to_string(count) + " value" +
             (count == 1 ? "" : "s") + " (" + what + "), found " + std::to_string(found);
    return false;
  }

  std::optional<std::int64_t> value(std::size_t index, const char* what, std::int64_t lowest,
                                    std::int64_t highest) {
    // The index is not checked here: callers run expectValues first.
    const std::string_view word = words_[index];
    const std::optional<std::int64_t> number = parseNumber(word);
    if (!number) {
      return fail(std::string(what) + " '" + std::string(word) + "' is not a number");
    }
    if (*number < lowest || *number > highest) {
      // Quotes the word as written but the limits in decimal: the mask 0x1000 is reported as out
      // of range 0 to 4095.
      return fail(std::string(what) + " " + std::string(word) + " is out of range " +
                  std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return number;
  }

  std::optional<ScriptStep> motion() {
    if (!expectValues(6, "x y z a b c")) {
      return std::nullopt;
    }
    MotionPacket packet;
    for (std::size_t axis = 0; axis < packet.axes.size(); ++axis) {
      const auto number = value(axis + 1, "axis value", -32768, 32767);
      if (!number) {
        return std::nullopt;
      }
      // The range check above makes this cast lossless.
      packet.axes[axis] = static_cast<std::int16_t>(*number);
    }
    return Packet{packet};
  }

  std::optional<ScriptStep> buttons() {
    if (!expectValues(1, "a mask of buttons 0-11")) {
      return std::nullopt;
    }
    const auto mask = value(1, "button mask", 0, 0xFFF);
    if (!mask) {
      return std::nullopt;
    }
    return Packet{ButtonPacket{static_cast<std::uint16_t>(*mask)}};
  }

  std::optional<ScriptStep> key() {
    if (!expectValues(1, "0 to 3")) {
      return std::nullopt;
    }
    const auto keys = value(1, "key", 0, 3);
    if (!keys) {
      return std::nullopt;
    }
    return Packet{KeyPacket{static_cast<std::uint8_t>(*keys)}};
  }

  std::optional<ScriptStep> pause() {
    if (!expectValues(1, "milliseconds")) {
      return std::nullopt;
    }
    const auto ms = value(1, "pause", 0, kLongestPauseMs);
    if (!ms) {
      return std::nullopt;
    }
    return Pause{std::chrono::milliseconds(*ms)};
  }

  std::optional<ScriptStep> raw() {
    if (words_.size() < 2) {
      return fail("raw takes at least one byte in hexadecimal");
    }
    RawBytes raw;
    for (std::size_t index = 1; index < words_.size(); ++index) {
      std::string_view digits = words_[index];
      if (hasHexPrefix(digits)) {
        digits.remove_prefix(2);
      }
      unsigned byte = 0;
      const auto [end, status] =
          std::from_chars(digits.data(), digits.data() + digits.size(), byte, 16);
      // Two digits reach at most FF, so the byte always fits. The length test also refuses "00d",
      // although its value would fit.
      if (digits.empty() || digits.size() > 2 || status != std::errc() ||
          end != digits.data() + digits.size()) {
        return fail("raw byte '" + std::string(words_[index]) +
                    "' is not one or two hexadecimal digits");
      }
      raw.bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return raw;
  }

  std::vector<std::string_view> words_;
  std::string& error_;
};

}  // namespace

// Notes may be null. When a later line fails, notes already added for earlier lines stay in the
// list.
std::optional<Script> parseScript(std::string_view text, std::string& error,
                                  std::vector<std::string>* notes) {
  Script script;
  HostAxes host;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so that messages give the line's place
    // in the file.
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. npos + 1 wraps to 0, so without this case the same text
    // would be parsed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    std::vector<std::string_view> words = splitWords(line);
    if (words.empty()) {
      continue;
    }
    std::string problem;
    std::optional<ScriptStep> step = LineParser(std::move(words), problem).parse();
    if (!step) {
      error = "line " + std::to_string(lineNumber) + ": " + problem;
      return std::nullopt;
    }
    if (const auto* packet = std::get_if<Packet>(&*step)) {
      if (const auto* motion = std::get_if<MotionPacket>(packet)) {
        // Runs even when no notes are wanted; it also moves the modelled axes on for the next
        // motion.
        const std::string heldBack = host.take(*motion);
        if (notes != nullptr && !heldBack.empty()) {
          notes->push_back("line " + std::to_string(lineNumber) + ": " + heldBack);
        }
      }
    }
    script.push_back(std::move(*step));
  }
  return script;
}

std::optional<Script> loadScript(const std::string& path, std::string& error,
                                 std::vector<std::string>* notes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read script '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      // The message is built before close, which could change errno.
      error = "cannot read script '" + path + "': " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(fd);
  // Problem and notes are collected locally first so that the path can be put in front of them.
  std::string problem;
  std::vector<std::string> found;
  std::optional<Script> script = parseScript(text, problem, &found);
  if (!script) {
    error = path + ": " + problem;
  }
  // Notes are handed over even when the parse failed, for the lines before the bad one.
  if (notes != nullptr) {
    for (const std::string& note : found) {
      notes->push_back(path + ": " + note);
    }
  }
  return script;
}

}  // namespace spcball::sim
