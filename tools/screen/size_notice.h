// What a full-screen view (the monitor's live view, tune's) shows on a terminal too small for it:
// the size it needs and the size it has, in place of the view, so that a person knows to enlarge
// it rather than read a garbled screen.
#ifndef TOOLS_SCREEN_SIZE_NOTICE_H_
#define TOOLS_SCREEN_SIZE_NOTICE_H_

namespace spcball::tools {

// On a curses screen smaller than `leastWidth` x `leastHeight`, draws the notice and answers
// true; the view draws nothing else then.
bool drewSizeNotice(int leastWidth, int leastHeight);

}  // namespace spcball::tools

#endif  // TOOLS_SCREEN_SIZE_NOTICE_H_
