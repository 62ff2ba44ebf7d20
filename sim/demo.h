// The built-in demonstration: what a person idly playing with the ball might produce.
#ifndef SIM_DEMO_H_
#define SIM_DEMO_H_

#include <chrono>

#include "sim/script.h"

namespace spcball::sim {

// One cycle of the demonstration lasts this long; played in a loop it joins up smoothly.
inline constexpr std::chrono::milliseconds kDemonstrationCycle{14'000};

// Motion on all six axes, 50 packets a second, each axis a slow wave that starts and ends at rest
// and stays inside the range hosts accept (+-9000 of 10000 for translations, +-4500 of 5000 for
// rotations) while changing by no more than a few hundred between packets; and every second one
// button pressed and released: buttons 0 to 11 through "." packets, then buttons 0 and 1 through
// "K" packets.
Script demonstrationScript();

}  // namespace spcball::sim

#endif  // SIM_DEMO_H_
