// The crontab line shipped with the program, run as cron runs it: silent
// after a run that succeeded, so that cron mails nothing, and the run's
// standard error after one that failed, so that cron mails the reason;
// for a PELDRON directory of the run's user and for one that stays
// root's. The README and the man page give the same line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

constexpr uid_t kHostUser = 65534;

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(PELDRON_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one line of the crontab file that is no comment.
std::string cronLine() {
  std::istringstream in(sourceFile("contrib/peldron.cron.in"));
  std::string found;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_EQ(found, "") << "more than one crontab line";
      found = line;
    }
  }
  return found;
}

// What cron hands to sh for a crontab line: the command after the five
// time fields, with "\%" made "%". An unescaped "%" would end the command
// there and feed the rest to its standard input.
std::string cronCommand(const std::string& line) {
  static const std::regex kTimeFields(R"(^(\S+\s+){5})");
  std::smatch fields;
  EXPECT_TRUE(std::regex_search(line, fields, kTimeFields)) << line;
  std::string text = fields.suffix();
  std::string command;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '%') {
      command += '%';
      ++i;
    } else {
      EXPECT_NE(text[i], '%') << "an unescaped % cuts the command short: " << line;
      command += text[i];
    }
  }
  return command;
}

// `command` with the example's directory and the installed program's name
// put where this test has them.
std::string placed(std::string command, const std::string& home) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"/srv/peldron", home},
                                 {"@PELDRON_PROGRAM@", test::binaryPath()}}) {
    size_t at = command.find(from);
    EXPECT_NE(at, std::string::npos) << from << " is not in " << command;
    if (at != std::string::npos) {
      command.replace(at, from.size(), to);
    }
  }
  return command;
}

struct CronCase {
  const char* what;
  bool rootsPeldronDirectory;  // the PELDRON directory stays root's
  std::function<void(const test::Tree& tree)> setup;
  bool succeeds;
};

void PrintTo(const CronCase& c, std::ostream* out) {
  *out << c.what;
}

class CronLine : public ::testing::TestWithParam<CronCase> {};

TEST_P(CronLine, MailsAFailureAndOnlyAFailure) {
  const CronCase& c = GetParam();
  bool asHost = c.rootsPeldronDirectory;
  if (asHost && (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)) {
    GTEST_SKIP() << "needs root and setpriv to run the line as another user";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  test::Tree tree = test::makeTree(root, 1, 2, {"Tip"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("1"))},
                                    {"LANGUAGE.002", crlf(test::promptLines("2"))}});
  if (c.setup) {
    c.setup(tree);
  }
  std::vector<std::string> argv;
  if (asHost) {
    // The language directory and its files are the host's; the PELDRON
    // directory and its two files stay root's, mode 755 and 644.
    ASSERT_EQ(test::shell("chown -R " + std::to_string(kHostUser) + ":" +
                          std::to_string(kHostUser) + " '" + tree.lang + "'"),
              0);
    ASSERT_EQ(chmod(tree.home.c_str(), 0755), 0);
    argv = test::asUser(kHostUser, kHostUser);
  }
  argv.insert(argv.end(), {"sh", "-c", placed(cronCommand(cronLine()), tree.home)});
  // The environment cron gives a job.
  test::ProgramOptions options{root.path,
                               std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                                        "HOME=" + root.path, "LOGNAME=nobody"},
                               true, true};
  test::RunResult mailed = test::runProgram(argv, options);
  std::string all = mailed.output + mailed.errors;
  EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK.1")) << all;
  if (c.succeeds) {
    EXPECT_EQ(all, "") << "cron would mail this after a run that succeeded";
  } else {
    static const std::regex kOneFailureLine(R"(^peldron: [^\n]*\(error [0-9]+, [^()\n]*\)\n$)");
    EXPECT_TRUE(std::regex_match(mailed.output, kOneFailureLine)) << mailed.output;
    EXPECT_EQ(mailed.errors, "");
  }
  EXPECT_EQ(test::listDirectory(tree.home),
            (std::vector<std::string>{"PELDRON.CFG", "PELDRON.DAT"}))
      << "the line writes nothing in the PELDRON directory";
}

INSTANTIATE_TEST_SUITE_P(
    Scheduling, CronLine,
    ::testing::Values(
        CronCase{"the quick start's layout", false, nullptr, true},
        CronCase{"a language file that is missing", false,
                 [](const test::Tree& tree) { ::unlink((tree.lang + "/LANGUAGE.002").c_str()); },
                 false},
        CronCase{"a PELDRON directory of root's", true, nullptr, true},
        CronCase{"a PELDRON directory of root's and a failure", true,
                 [](const test::Tree& tree) { ::unlink((tree.lang + "/LANGUAGE.002").c_str()); },
                 false}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Every text that shows the line shows this one, for the package's path.
TEST(CronLineText, IsTheSameInTheReadmeAndTheManPage) {
  std::string line = cronLine();
  std::string installed = line;
  installed.replace(installed.find("@PELDRON_PROGRAM@"), 17, "/usr/bin/peldron");
  EXPECT_NE(sourceFile("README.md").find(installed), std::string::npos) << installed;
  // In roff a backslash is \e, a hyphen \-, a quote \(aq.
  std::string roff;
  for (char ch : installed) {
    roff += ch == '\\'   ? std::string("\\e")
            : ch == '-'  ? std::string("\\-")
            : ch == '\'' ? std::string("\\(aq")
                         : std::string(1, ch);
  }
  EXPECT_NE(sourceFile("doc/peldron.1").find(roff), std::string::npos) << roff;
}

// `text` as one line of words: comment marks, roff requests and fonts,
// and the quotes of a C string gone, every run of blanks one blank.
std::string words(const std::string& text) {
  std::string plain = std::regex_replace(text, std::regex(R"((^|\n)(# ?|\.[A-Z]{1,2} ))"), "$1");
  plain = std::regex_replace(plain, std::regex(R"(\\f[BIRP])"), "");
  plain = std::regex_replace(plain, std::regex(R"(\s+)"), " ");
  return plain;
}

// --help, the unit, the crontab file, the README and the man page give the
// one rule for success in the same words, and none of them sends the
// operator looking for DONE.
TEST(SuccessRuleText, IsTheSameInEveryText) {
  const std::string rule = "a run succeeded exactly when no line of its standard error ends in";
  test::TempDir root;
  test::ProgramOptions options{root.path, std::vector<std::string>{"TERM=dumb"}, true, true};
  std::string help = test::runProgram({test::binaryPath(), "--help"}, options).output;
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"--help", help},
        {"contrib/peldron@.service.in", sourceFile("contrib/peldron@.service.in")},
        {"contrib/peldron.cron.in", sourceFile("contrib/peldron.cron.in")},
        {"README.md", sourceFile("README.md")},
        {"doc/peldron.1", sourceFile("doc/peldron.1")}}) {
    std::string plain = words(text);
    std::transform(plain.begin(), plain.end(), plain.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(plain.find(rule), std::string::npos) << name << ":\n" << plain;
    static const std::regex kLookForDone(
        R"(look for .?done|went well ends with|each run ends .?done|worked when its entry)",
        std::regex::icase);
    EXPECT_FALSE(std::regex_search(plain, kLookForDone)) << name;
  }
}

}  // namespace
}  // namespace peldron
