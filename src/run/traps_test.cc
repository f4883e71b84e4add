// The trap boundary: which error a trap routine takes, what the run says
// of it on standard error, and what a failure inside a routine leads to.
#include "run/traps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ios>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/config.h"
#include "language/names.h"
#include "run/run.h"
#include "runtime/console/console.h"
#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// The general trap's routine ends the run through the exit tail, whose
// change to homeDir is the one place a case can watch the error being
// handled. Standard output and standard error are kept apart.
class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRun();
    runConfig.homeDir = home_.path;
    consoleStart();
    seenError = 0;
    console.clear();
    errors.clear();
    chdirFault = nullptr;
    os.chdir = watchedChdir;
    os.write = capturedWrite;
  }
  void TearDown() override { resetRun(); }

  // The exit tail's change of directory: records the error being handled,
  // then does what `chdirFault` says. The change itself is not made, so
  // every case stays in its own directory.
  static int watchedChdir(const char* /*path*/) {
    seenError = currentError();
    if (chdirFault) {
      chdirFault();
    }
    return 0;
  }
  static ssize_t capturedWrite(int fd, const void* buf, size_t count) {
    if (fd == 1 || fd == 2) {
      (fd == 1 ? console : errors).append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    return ::write(fd, buf, count);
  }

  static inline uint16_t seenError = 0;
  static inline std::function<void()> chdirFault;
  static inline std::string console;
  static inline std::string errors;
  test::QuietProcess quiet_;
  test::OsOverride table_;
  test::CurrentTempDir home_;
};

TEST_F(TrapTest, WithTrapRunsUnderItsTrapAndPutsTheGeneralTrapBack) {
  Trap during = Trap::kGeneral;
  withTrap(Trap::kBackupOpen, [&] { during = errorState().activeTrap; });
  EXPECT_EQ(during, Trap::kBackupOpen);
  EXPECT_EQ(errorState().activeTrap, Trap::kGeneral);
  EXPECT_EQ(seenError, 0) << "a boundary that succeeds runs no trap routine";
  EXPECT_EQ(errors, "") << "a boundary that succeeds says nothing";
}

// A standard library exception must reach a trap as an error number; let
// through, it would end the process in std::terminate. It is never raised,
// so the line on standard error must name it and not whatever error was
// raised before it.
struct LibraryFailureCase {
  const char* name;
  std::function<void()> fail;
  uint16_t number;
  const char* line;  // on standard error
};

void PrintTo(const LibraryFailureCase& c, std::ostream* out) {
  *out << c.name;
}

const LibraryFailureCase kLibraryFailures[] = {
    {"BadAlloc", [] { throw std::bad_alloc(); }, kOutOfMemory,
     "peldron: Cannot allocate memory (error 7, Out of memory)\n"},
    {"LengthError", [] { throw std::length_error("basic_string::_M_create"); }, kOutOfMemory,
     "peldron: a size beyond what the standard library can hold (error 7, Out of memory)\n"},
    {"NoResourcesForAThread",
     [] {
       throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
     },
     kOutOfMemory, "peldron: Resource temporarily unavailable (error 7, Out of memory)\n"},
    {"EnomemFromTheSystem", [] { throw std::system_error(ENOMEM, std::system_category()); },
     kOutOfMemory, "peldron: Cannot allocate memory (error 7, Out of memory)\n"},
    {"OtherSystemFailure", [] { throw std::system_error(EDEADLK, std::system_category()); },
     kDeviceIoError, "peldron: Resource deadlock avoided (error 57, Device I/O error)\n"},
    // A code of another category is no errno value: strerror() of it would
    // name an unrelated reason (1, EPERM, for this one). The library's own
    // text stands instead, and its words are the library's to choose.
    {"OtherCategory", [] { throw std::system_error(std::make_error_code(std::io_errc::stream)); },
     kDeviceIoError, nullptr},
    {"AnyOtherException", [] { throw std::out_of_range("index 9"); }, kIllegalFunctionCall,
     "peldron: the standard library refused a call: index 9 (error 5, Illegal function call)\n"},
};

// Each failure with nothing raised before it, and after the error 53 of a
// first use, which the backup-open trap handled by making the backup.
class LibraryFailureTest
    : public TrapTest,
      public ::testing::WithParamInterface<std::tuple<LibraryFailureCase, bool>> {};

TEST_P(LibraryFailureTest, TheTrapTakesItsOwnNumberAndTheLineNamesIt) {
  const auto& [c, afterFirstUse] = GetParam();
  if (afterFirstUse) {
    test::writeFile("LANGUAGE.001", test::crlf(test::promptLines("F")));
    setCurrentNames(1);
    int attempts = 0;
    withTrap(Trap::kBackupOpen, [&] {
      if (attempts++ == 0) {
        raiseError(kFileNotFound, kSiteOpenFile, "LANGBACK.1", ENOENT);
      }
    });
    ASSERT_EQ(attempts, 2) << "the missing backup was not made and the open retried";
    ASSERT_TRUE(test::exists("LANGBACK.1"));
    ASSERT_EQ(currentError(), 0);
  }
  EXPECT_THROW(withTrap(Trap::kGeneral, c.fail), RunEnded);
  EXPECT_EQ(seenError, c.number);
  EXPECT_EQ(console, "") << "no console message for this number";
  if (c.line != nullptr) {
    EXPECT_EQ(errors, c.line);
  } else {
    EXPECT_EQ(errors.rfind("peldron: ", 0), 0u) << errors;
    EXPECT_NE(errors.find("(error " + std::to_string(c.number) + ", "), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find(std::strerror(EPERM)), std::string::npos) << errors;
  }
  EXPECT_EQ(errors.find("error 53"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Unprintable"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Library, LibraryFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kLibraryFailures),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "AfterFirstUse" : "First");
                         });

// The exit tail runs inside the trap routine: whatever fails there, an
// error raised or an exception thrown, goes to the fatal report and never
// to a second trap routine.
struct InnerFailureCase {
  const char* name;
  std::function<void()> fault;
  const char* report;
};

void PrintTo(const InnerFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class InnerFailureTest : public TrapTest, public ::testing::WithParamInterface<InnerFailureCase> {};

TEST_P(InnerFailureTest, EndsInTheFatalReport) {
  int routines = 0;
  chdirFault = [&] {
    ++routines;
    GetParam().fault();
  };
  EXPECT_THROW(withTrap(Trap::kGeneral, [] { raiseError(kDeviceIoError, kSiteReadLine); }),
               RunEnded);
  EXPECT_EQ(routines, 1);
  EXPECT_EQ(console, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Inside, InnerFailureTest,
    ::testing::Values(
        InnerFailureCase{
            "ErrorRaised", [] { raiseError(kDiskNotReady, kSiteChangeDirectory); },
            "\r\nDisk not ready in line 0 of module PELDRON  at address 1D11:0062\r\n"},
        InnerFailureCase{
            "ExceptionThrown", [] { throw std::system_error(EDEADLK, std::system_category()); },
            "\r\nDevice I/O error in line 0 of module PELDRON  at address 0000:0000\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
