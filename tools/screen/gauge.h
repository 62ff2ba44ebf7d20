// The gauge of an axis: its value as a bar between brackets, filling outwards from a mark of
// zero in its middle, full at the value's bound.
#ifndef TOOLS_SCREEN_GAUGE_H_
#define TOOLS_SCREEN_GAUGE_H_

#include <optional>

namespace spcball::tools {

// Draws the gauge on `row` from `column` on: a bracket, `width` cells, a bracket. A value beyond
// `bound` fills it; an unknown one (nothing) leaves it empty and dim. The filled cells are in
// the colour pair `colourPair`.
void drawGaugeBar(int row, int column, int width, std::optional<int> value, int bound,
                  short colourPair);

}  // namespace spcball::tools

#endif  // TOOLS_SCREEN_GAUGE_H_
