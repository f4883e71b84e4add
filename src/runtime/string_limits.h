// How much the run's string space holds and how long one string may be.
//
// They stand apart from the store that counts against them because the
// texts of errors 5 and 14 quote them, and the store itself raises those
// errors: neither may have to include the other to know the figures.
#pragma once

#include <cstddef>

namespace peldron {

inline constexpr size_t kStringSpace = 57'450;
inline constexpr size_t kMaxStringLength = 32'767;

}  // namespace peldron
