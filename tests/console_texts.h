// The console texts a run can end with, as standard output carries them
// (CR LF line ends), for the tests that run the real program.
#pragma once

namespace peldron::test {

inline constexpr const char* kDone = "DONE! Returning to system\r\n";
inline constexpr const char* kThreeLines =
    "MAKE CERTAIN THAT YOU ARE RUNNING\r\n"
    "PELDRON.EXE FROM THE SAME DIRRECTORY\r\n"
    "THAT CONTAINS ALL PELDRON FILES\r\n";
inline constexpr const char* kUndefined =
    "UNDEFINED ERROR. PLEASE READ DOCUMENTATION AND CHECK .DAT AND .CFG FILES.\r\n";
// The fatal report of the failed change to a home directory that was never
// read, or that does not exist.
inline constexpr const char* kPathNotFoundReport =
    "\r\nPath not found in line 0 of module PELDRON  at address 1D11:0062\r\n";

}  // namespace peldron::test
