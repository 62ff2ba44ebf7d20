/*
 * Counts holders on two levels, so that shared keys go down once and up once. ChordKeys counts the
 * held chords per key symbol and calls the output only when a count leaves zero or returns to it;
 * HeldCodes does the same for key codes that several symbols share.
 */
#include "tools/desktop/chord_keys.h"

#include <algorithm>

namespace spcball::desktop {

void ChordKeys::press(int button, const std::vector<KeySym>& keys) {
  if (held_.contains(button)) {
    return;
  }
  std::vector<KeySym>& down = held_[button];
  order_.push_back(button);
  for (const KeySym key : keys) {
    if (std::find(down.begin(), down.end(), key) != down.end()) {
      continue;
    }
    int& holders = holders_[key];
    // A key the output refuses gets neither a count nor a place in `down`, so release never sends
    // it up.
    if (holders == 0 && !output_.press(key)) {
      holders_.erase(key);
      continue;
    }
    ++holders;
    down.push_back(key);
  }
}

void ChordKeys::release(int button) {
  const auto chord = held_.find(button);
  if (chord == held_.end()) {
    return;
  }
  for (auto key = chord->second.rbegin(); key != chord->second.rend(); ++key) {
    const auto holders = holders_.find(*key);
    // With "shift" and "shift+a" held, shift counts 2; releasing one chord leaves 1 and the key
    // stays down.
    if (--holders->second == 0) {
      holders_.erase(holders);
      output_.release(*key);
    }
  }
  held_.erase(chord);
  order_.erase(std::find(order_.begin(), order_.end(), button));
}

void ChordKeys::releaseAll() {
  while (!order_.empty()) {
    release(order_.back());
  }
}

bool HeldCodes::press(KeySym key, int code) {
  codeOf_[key] = code;
  return holders_[code]++ == 0;
}

std::optional<int> HeldCodes::release(KeySym key) {
  const auto known = codeOf_.find(key);
  if (known == codeOf_.end()) {
    return std::nullopt;
  }
  const int code = known->second;
  codeOf_.erase(known);
  const auto held = holders_.find(code);
  if (held == holders_.end() || --held->second > 0) {
    return std::nullopt;
  }
  holders_.erase(held);
  return code;
}

std::set<int> HeldCodes::codes() const {
  std::set<int> result;
  for (const auto& [code, holders] : holders_) {
    result.insert(code);
  }
  return result;
}

}  // namespace spcball::desktop
