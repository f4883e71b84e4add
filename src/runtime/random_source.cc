#include "runtime/random_source.h"

#include <bit>
#include <cmath>

#include "runtime/os.h"

namespace peldron {
namespace {
uint32_t state = kRandomStartState;
constexpr uint32_t kMultiplier = 0xFD43FD;
constexpr uint32_t kIncrement = 0xC39EC3;
constexpr uint32_t kMask = 0xFFFFFF;
}  // namespace

float clockValue() {
  struct timespec ts {};
  os.clockGettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  struct tm local {};
  if (os.localtime(&seconds, &local) == nullptr) {
    return 0.0f;
  }
  int32_t hundredths = static_cast<int32_t>(ts.tv_nsec / 10'000'000);
  int32_t centiseconds =
      ((local.tm_hour * 60 + local.tm_min) * 60 + std::min(local.tm_sec, 59)) * 100 + hundredths;
  // Rounded once, from the exact quotient: the double is exact enough that
  // narrowing it to float rounds the true value N / 100.
  return static_cast<float>(static_cast<double>(centiseconds) / 100.0);
}

uint16_t reseedBits(float t) {
  uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(t));
  auto w1 = static_cast<uint16_t>(bits >> 32);
  auto w2 = static_cast<uint16_t>(bits >> 48);
  return static_cast<uint16_t>(w1 ^ w2);
}

void reseedFromClock() {
  state = (state & 0xFF) | (static_cast<uint32_t>(reseedBits(clockValue())) << 8);
}

float nextValue() {
  state = (state * kMultiplier + kIncrement) & kMask;
  return static_cast<float>(state) / 16'777'216.0f;
}

int scaleValue(float r, int n) {
  // r is a 24-bit fraction, so r * 2^24 is an exact integer and the
  // product with n fits easily in 64 bits.
  auto s = static_cast<uint64_t>(std::ldexp(static_cast<double>(r), 24));
  return static_cast<int>((s * static_cast<uint64_t>(n)) >> 24);
}

uint32_t randomState() {
  return state;
}
void setRandomState(uint32_t s) {
  state = s & kMask;
}
void resetRandomSource() {
  state = kRandomStartState;
}

}  // namespace peldron
