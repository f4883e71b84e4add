// Which option decides, which arguments are warned of, and what a refused
// answer says.
#include "run/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace peldron {
namespace {

struct ArgumentsCase {
  const char* name;
  std::vector<const char*> args;  // after the program's name
  Command command;
  std::vector<std::string_view> unknown;
  bool status;  // --status asked for
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) {
  *out << c.name;
}

class Arguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, ChooseTheCommandAndNameTheUnknownOptions) {
  std::vector<const char*> argv = {"peldron"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size()) - 1;
  EXPECT_EQ(chooseCommand(argc, argv.data()), GetParam().command);
  EXPECT_EQ(unknownOptions(argc, argv.data()), GetParam().unknown);
  EXPECT_EQ(statusRequested(argc, argv.data()), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Options, Arguments,
    ::testing::Values(
        ArgumentsCase{"None", {}, Command::kRun, {}, false},
        // Batch files that pass something keep doing the whole job.
        ArgumentsCase{"PlainWordsAreIgnored", {"nightly", "/x"}, Command::kRun, {}, false},
        ArgumentsCase{"FirstOptionDecides", {"-V", "--check", "-h"}, Command::kVersion, {}, false},
        ArgumentsCase{"CheckAfterAWord", {"x", "--check"}, Command::kCheck, {}, false},
        ArgumentsCase{"ShortHelp", {"-h"}, Command::kHelp, {}, false},
        // Only whole arguments are options: no prefixes, no values, no
        // bundled letters.
        ArgumentsCase{"NoPrefixOrValue",
                      {"--chec", "--help=all", "-hV", "--Version", "--stat", "--status=1"},
                      Command::kRun,
                      {"--chec", "--help=all", "-hV", "--Version", "--stat", "--status=1"},
                      false},
        ArgumentsCase{"DashesAloneAreWarnedOf", {"-", "--"}, Command::kRun, {"-", "--"}, false},
        ArgumentsCase{"UnknownBesideAnOption",
                      {"--verbose", "--help", "-q"},
                      Command::kHelp,
                      {"--verbose", "-q"},
                      false},
        // --status only changes how a run ends: the option after it still
        // decides, and it is no unknown option wherever it stands.
        ArgumentsCase{"StatusAlone", {"--status"}, Command::kRun, {}, true},
        ArgumentsCase{"StatusBeforeCheck", {"--status", "--check"}, Command::kCheck, {}, true},
        ArgumentsCase{
            "StatusAfterAWord", {"nightly", "-x", "--status"}, Command::kRun, {"-x"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What standard output refuses. The write error is said on standard error
// as the GNU tools say it, and the answer fails.
struct RefusedOutputCase {
  const char* name;
  int err;  // 0: a write that takes nothing and gives no reason
  const char* line;
};

void PrintTo(const RefusedOutputCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedOutput : public ::testing::TestWithParam<RefusedOutputCase> {
 protected:
  // Interrupted once, then half of the text is taken, as a nearly full
  // disk does, then the refusal.
  static ssize_t write(int fd, const void* buf, size_t count) {
    if (fd == 2) {
      errors.append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    if (!interrupted) {
      interrupted = true;
      errno = EINTR;
      return -1;
    }
    if (!partTaken) {
      partTaken = true;
      return static_cast<ssize_t>(count / 2);
    }
    errno = refusal;
    return refusal == 0 ? 0 : -1;
  }
  static inline std::string errors;
  static inline int refusal = 0;
  static inline bool interrupted = false;
  static inline bool partTaken = false;
  test::OsOverride table_;
};

TEST_P(RefusedOutput, SaysWriteErrorAndFails) {
  errors.clear();
  refusal = GetParam().err;
  interrupted = false;
  partTaken = false;
  os.write = write;
  EXPECT_EQ(writeOut(versionText()), 1);
  EXPECT_TRUE(partTaken);
  EXPECT_EQ(errors, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOutput,
    ::testing::Values(
        RefusedOutputCase{"DeviceFull", ENOSPC, "peldron: write error: No space left on device\n"},
        RefusedOutputCase{"ReaderGone", EPIPE, "peldron: write error: Broken pipe\n"},
        RefusedOutputCase{"DeviceFailure", EIO, "peldron: write error: Input/output error\n"},
        RefusedOutputCase{"NothingTakenNoReason", 0, "peldron: write error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteOut, AnInterruptedWriteIsNoErrorAndSaysNothing) {
  test::OsOverride table;
  static std::string taken;
  static std::string errors;
  static int interruptions;
  taken.clear();
  errors.clear();
  interruptions = 2;
  os.write = [](int fd, const void* buf, size_t count) -> ssize_t {
    if (fd == 2) {
      errors.append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    taken.append(static_cast<const char*>(buf), count);
    return static_cast<ssize_t>(count);
  };
  EXPECT_EQ(writeOut(helpText()), 0);
  EXPECT_EQ(taken, helpText());
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace peldron
