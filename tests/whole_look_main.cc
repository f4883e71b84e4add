// The program as the system tests run it where what --check finds of a
// lock's holders is what they show, not the budget of the look: the very
// sources of peldron, with the look for the holders keeping to no budget of
// time or descriptors read, so that a slow machine or another program's
// crowd of descriptors never cuts it short. Only this test build changes
// the budget; the program itself takes no input that could.
#include <cstdint>
#include <limits>

#include "runtime/files/lock_holders.h"

// The program's own main, under another name, so that this one runs first.
#define main peldronMain
#include "main.cc"  // NOLINT(bugprone-suspicious-include)
#undef main

int main(int argc, char** argv) {
  peldron::holderLookBudget.ns = int64_t{1} << 62;
  peldron::holderLookBudget.linksRead = std::numeric_limits<int>::max();
  peldron::holderLookBudget.linksPerProcess = std::numeric_limits<int>::max();
  return peldronMain(argc, argv);
}
