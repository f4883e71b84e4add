// The random choice source: a 24-bit linear congruential generator whose
// upper 16 bits are reseeded from the time of day.
//
// Its draws depend only on the clock readings and the draws before, so the
// same readings always give the same hints.
#pragma once

#include <cstdint>

namespace peldron {

inline constexpr uint32_t kRandomStartState = 0x050000;

// The seconds since local midnight with hundredths, rounded to single
// precision. Read through the seam (CLOCK_REALTIME, localtime).
float clockValue();

// The 16 bits a reseed puts into bits 8-23 of the state for clock value t:
// bits 32-47 XOR bits 48-63 of t widened to double.
uint16_t reseedBits(float t);

// Replaces bits 8-23 of the state from clockValue(); bits 0-7 stay.
void reseedFromClock();
// Advances the state and returns it divided by 2^24.
float nextValue();
// floor(r * n) for 1 <= n <= 32767, exactly.
int scaleValue(float r, int n);

uint32_t randomState();
void setRandomState(uint32_t state);
// Puts the state back to kRandomStartState (start of a run, tests).
void resetRandomSource();

}  // namespace peldron
