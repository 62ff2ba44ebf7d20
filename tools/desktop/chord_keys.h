// The keys of the chords a desktop client is sent, pressed and released on a key output. A chord
// goes down in the order its keys were written and up in the reverse one, so that its modifiers
// are down before its key and up after it. Keys that two held chords share (two buttons mapped
// to "shift" and "shift+a") go down once and up with the last chord that holds them.
#ifndef TOOLS_DESKTOP_CHORD_KEYS_H_
#define TOOLS_DESKTOP_CHORD_KEYS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace spcball::desktop {

using KeySym = std::uint32_t;

// Where an output says what its user should know.
using Tell = std::function<void(const std::string&)>;

// Where keys go: the X server through XTEST, or a uinput keyboard.
class KeyOutput {
 public:
  virtual ~KeyOutput() = default;
  // False when the key cannot be sent (no key of the keyboard makes it); the output says why.
  virtual bool press(KeySym key) = 0;
  virtual void release(KeySym key) = 0;
};

// The key codes an output holds down. Two key symbols that the keyboard makes with one code put
// it down once, and it goes up with the last of them.
class HeldCodes {
 public:
  // Notes `key` down as `code`; true when the code goes down now.
  bool press(KeySym key, int code);
  // The code that goes up now that `key` is released; none when the key is not down, or another
  // still holds its code.
  std::optional<int> release(KeySym key);
  std::set<int> codes() const;

 private:
  std::map<int, int> holders_;
  std::map<KeySym, int> codeOf_;
};

class ChordKeys {
 public:
  explicit ChordKeys(KeyOutput& output) : output_(output) {}
  ~ChordKeys() { releaseAll(); }
  ChordKeys(const ChordKeys&) = delete;
  ChordKeys& operator=(const ChordKeys&) = delete;

  // A second press of a button already down changes nothing.
  void press(int button, const std::vector<KeySym>& keys);
  // Releases the keys the button's press put down, whatever `keys` says; a button not down
  // changes nothing.
  void release(int button);
  // Every chord still down, the last one pressed first.
  void releaseAll();
  bool holding() const { return !order_.empty(); }

 private:
  KeyOutput& output_;
  // Each button down, with the keys its press put down (those the output could send).
  std::map<int, std::vector<KeySym>> held_;
  std::vector<int> order_;
  std::map<KeySym, int> holders_;
};

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_CHORD_KEYS_H_
