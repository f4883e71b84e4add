// The order of the calls that make a file durable, read from an strace of
// the real binary: a name is only ever given to bytes that were synced
// first; a backup's link is followed by a sync of its directory before any
// rename (so a power loss never keeps a new language file and loses its
// backup); and the directory holding the new names is synced before the
// run says DONE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/workload.h"
#include "test_support.h"

namespace peldron::reliability {
namespace {

// The absolute path matters because access() does not search PATH; the test asks there whether to
// skip, and the same string starts the wrapper command.
constexpr const char* kStrace = "/usr/bin/strace";

// One call as strace prints it. The quoted strings keep their escapes and are only compared with
// each other or with plain names.
struct TraceCall {
  std::string name;
  std::vector<std::string> strings;  // the quoted arguments, in order
  std::string firstArgument;
  std::string arguments;
  long result = -1;
  std::string line;
};

// Parses one line of `strace -f -qq` output; nothing for lines that are
// not a complete call.
std::optional<TraceCall> parseLine(const std::string& raw) {
  // An optional process id, the call name, the arguments and a decimal result, so "1 fsync(3) = 0"
  // gives "fsync", "3" and 0. A failed call matches as well, with -1 and its error text after it.
  // Lines such as "<unfinished ...>" or a result of "?" do not match.
  static const std::regex shape(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)(?:\s.*)?$)");
  // An escaped quote does not end a string, and the "..." that strace puts after a shortened one
  // stays outside the match.
  static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::smatch m;
  if (!std::regex_match(raw, m, shape)) {
    return std::nullopt;
  }
  TraceCall call;
  call.name = m[1];
  call.arguments = m[2];
  call.result = std::stol(m[3]);
  call.line = raw;
  // Without a comma find() gives npos and substr() takes everything, so close(3) yields "3" just
  // as write(3, ...) does.
  call.firstArgument = call.arguments.substr(0, call.arguments.find(','));
  for (auto it = std::sregex_iterator(call.arguments.begin(), call.arguments.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    call.strings.push_back((*it)[1]);
  }
  return call;
}

// The default is unsynced, and a name first met through files[...] gets it too: publishing a file
// the trace never synced is therefore a failure.
struct FileState {
  bool synced = false;  // every byte written so far has been synced
};

// A model of the directory and its descriptors, fed by see() in trace order and closed by
// finish(). The caller sets cwd first, since relative names are resolved against it. Broken rules
// are collected as text, so one trace can report several.
struct Checker {
  std::string cwd;
  std::map<int, std::string> descriptors;  // fd -> absolute name
  std::map<int, bool> isDirectory;
  // Keyed by name and not by inode: after a link or a rename, the two names have separate states.
  std::map<std::string, FileState> files;
  // The directory whose sync a link owes before anything else is published,
  // and that link; the same for the renames, whose sync may wait for the
  // run's end.
  std::optional<std::pair<std::string, std::string>> linkOwes;
  std::optional<std::pair<std::string, std::string>> renamesOwe;
  std::vector<std::string> failures;
  int publishes = 0;
  int directorySyncs = 0;
  int fileSyncs = 0;
  std::map<std::string, int> published;  // by call name

  // Only a prefix is added, nothing is normalised: with cwd "/d", "T" becomes "/d/T".
  std::string absolute(const std::string& name) const {
    return name.empty() || name[0] == '/' ? name : cwd + "/" + name;
  }
  // Expects a path with a slash. "/d/F" gives "/d", which must equal, as text, the name see()
  // stored for the opened directory.
  static std::string directoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
  }

  // Handles a link or rename that succeeded. Older debts are checked before this call records its
  // own, otherwise a link would be blamed for the sync that it has just come to owe.
  void publish(const TraceCall& call, const std::string& from, const std::string& to) {
    std::string source = absolute(from);
    std::string target = absolute(to);
    if (linkOwes) {
      failures.push_back("\"" + linkOwes->second + "\" was not followed by a sync of " +
                         linkOwes->first + " before \"" + call.line + "\"");
    }
    if (!files[source].synced) {
      failures.push_back("\"" + call.line + "\" publishes bytes that were never synced");
    }
    // The new name inherits the state of the bytes, so a language file renamed into place counts
    // as synced when it is linked later.
    files[target] = files[source];
    auto owed = std::make_pair(directoryOf(target), call.line);
    if (call.name == "link" || call.name == "linkat") {
      linkOwes = owed;
    } else if (!renamesOwe) {
      // Only the oldest rename still waiting is kept. Two renames into one directory are both
      // settled by a single sync, and a missing one is reported once.
      renamesOwe = owed;
    }
    ++publishes;
    ++published[call.name];
  }

  // Applies one call to the model. Failed calls change nothing, which is what lets a refused link
  // pass without a debt.
  void see(const TraceCall& call) {
    const std::string& n = call.name;
    bool ok = call.result >= 0;
    if (n == "chdir" && ok && !call.strings.empty()) {
      cwd = absolute(call.strings[0]);
    } else if (n == "openat" && ok && !call.strings.empty()) {
      int fd = static_cast<int>(call.result);
      std::string name = absolute(call.strings[0]);
      // The directory is opened as ".", and without this it would be stored as "/d/." and never
      // match the "/d" that directoryOf() gives.
      if (call.strings[0] == ".") {
        name = cwd;
      }
      descriptors[fd] = name;
      isDirectory[fd] = call.arguments.find("O_DIRECTORY") != std::string::npos;
      // Creating or truncating starts over as unsynced, even when the same temporary name was
      // synced earlier in the run.
      if (call.arguments.find("O_CREAT") != std::string::npos ||
          call.arguments.find("O_TRUNC") != std::string::npos) {
        files[name] = FileState{};
      }
    } else if (n == "write" && call.result > 0 && call.firstArgument == "1" &&
               !call.strings.empty() && call.strings[0].starts_with("DONE")) {
      // Debts are reported but not cleared here. If the sync comes after DONE, finish() adds
      // nothing and the count stays at one.
      for (const auto& owed : {linkOwes, renamesOwe}) {
        if (owed) {
          failures.push_back("DONE before the sync of " + owed->first + " that \"" + owed->second +
                             "\" owes");
        }
      }
    } else if (n == "write" && call.result > 0) {
      // Descriptors that were not opened in the trace, such as the console, are not tracked.
      auto it = descriptors.find(std::stoi(call.firstArgument));
      if (it != descriptors.end()) {
        // A write undoes an earlier sync: fsync, write, rename is a failure.
        files[it->second].synced = false;
      }
    } else if ((n == "fsync" || n == "fdatasync") && ok) {
      int fd = std::stoi(call.firstArgument);
      auto it = descriptors.find(fd);
      if (it == descriptors.end()) {
        return;
      }
      if (isDirectory[fd]) {
        ++directorySyncs;
        // One directory sync can settle both debts, but only if it is the directory that owes it.
        if (linkOwes && linkOwes->first == it->second) {
          linkOwes.reset();
        }
        if (renamesOwe && renamesOwe->first == it->second) {
          renamesOwe.reset();
        }
      } else {
        ++fileSyncs;
        files[it->second].synced = true;
      }
    } else if (n == "close" && ok) {
      int fd = std::stoi(call.firstArgument);
      // The kernel hands out the same numbers again, so a stale entry would credit a later sync to
      // the wrong file.
      descriptors.erase(fd);
      isDirectory.erase(fd);
    } else if ((n == "rename" || n == "renameat" || n == "renameat2" || n == "link" ||
                n == "linkat") &&
               ok && call.strings.size() == 2) {
      publish(call, call.strings[0], call.strings[1]);
    } else if ((n == "unlink" || n == "unlinkat") && ok && !call.strings.empty()) {
      files.erase(absolute(call.strings[0]));
    }
  }

  // Catches debts still open when the trace ends. A trace that stops right after a link has no
  // later call to expose it.
  void finish() {
    for (const auto& owed : {linkOwes, renamesOwe}) {
      if (owed) {
        failures.push_back("\"" + owed->second + "\" was never followed by a sync of " +
                           owed->first);
      }
    }
  }
};

// The calls that open, write, sync, publish or remove files.
constexpr const char* kTracedCalls =
    "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
    "close,chdir";

// Runs the binary in `w` under strace, with `inject` (if any) added, and
// checks the trace. Returns the checker for its counts.
Checker tracedRun(const Workload& w, const test::TempDir& scratch, const std::string& inject) {
  std::string traceFile = scratch / "trace";
  // The trace goes to a file of its own, so the captured output can be compared with kDone
  // exactly.
  std::vector<std::string> wrapper = {kStrace, "-f", "-qq", "-o", traceFile, "-e", kTracedCalls};
  if (!inject.empty()) {
    wrapper.push_back("-e");
    wrapper.push_back("inject=" + inject);
  }
  auto result = test::runBinary(w.tree.home, wrapper);
  Checker checker;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone);
  checker.cwd = w.tree.home;
  // A trace that cannot be read counts as empty; the callers' expected counts then fail.
  std::istringstream lines(test::readFile(traceFile).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (auto call = parseLine(line)) {
      checker.see(*call);
    }
  }
  checker.finish();
  for (const std::string& f : checker.failures) {
    ADD_FAILURE() << f;
  }
  return checker;
}

TEST(Durability, PublishedOnlyAfterSyncAndTheDirectorySyncedOncePerRun) {
  if (::access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  test::TempDir scratch;
  Workload w;
  makeWorkload(w);
  {
    SCOPED_TRACE("first run: backups linked");
    Checker c = tracedRun(w, scratch, "");
    // The sum accepts either system call, as the C library decides which one link() becomes.
    EXPECT_EQ(c.published["link"] + c.published["linkat"], kLanguageCount);
    EXPECT_EQ(c.published["rename"] + c.published["renameat"], kLanguageCount);
    // One after each link (it also covers the renames before it), one at
    // the end for the last rename.
    EXPECT_EQ(c.directorySyncs, kLanguageCount + 1);
  }
  {
    SCOPED_TRACE("second run");
    Checker c = tracedRun(w, scratch, "");
    // The backups exist from the first run in the same tree. Since publishes counts links and
    // renames alike, this also rules out new backups.
    EXPECT_EQ(c.publishes, kLanguageCount);
    EXPECT_EQ(c.fileSyncs, kLanguageCount);
    EXPECT_EQ(c.directorySyncs, 1);
  }
  Workload copied;
  makeWorkload(copied);
  {
    SCOPED_TRACE("first run: no hard links, backups copied");
    // Each injected link fails with EPERM, so the checker sees no link, and the backups must
    // arrive through renameat2 instead.
    Checker c = tracedRun(copied, scratch, "link,linkat:error=EPERM");
    EXPECT_EQ(c.published["renameat2"], kLanguageCount);
    EXPECT_EQ(c.published["rename"] + c.published["renameat"], kLanguageCount);
  }
  // Even after a second run has replaced the language files in the first tree, its backups must
  // still hold the host's originals.
  for (int n = 1; n <= kLanguageCount; ++n) {
    EXPECT_EQ(test::readFile(copied.lang(backupFileName(n))), hostFile(n));
    EXPECT_EQ(test::readFile(w.lang(backupFileName(n))), hostFile(n));
  }
}

// The checker itself: each broken order is caught.
struct OrderCase {
  const char* what;
  std::vector<std::string> trace;
  size_t failures;
};

void PrintTo(const OrderCase& c, std::ostream* out) {
  *out << c.what;
}

// Relative names resolve under the "/d" that the test sets. In the last case chdir turns "." into
// "/elsewhere", so that sync does not settle the link's debt to "/d", and finish() reports one
// failure.
std::vector<OrderCase> orders() {
  return {
      {"synced, renamed, directory synced",
       {R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)",
        R"(1 write(3, "ab"..., 2) = 2)", "1 fsync(3) = 0", "1 close(3) = 0",
        R"(1 rename("T", "F") = 0)", R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 3)",
        "1 fsync(3) = 0", R"(1 write(1, "DONE! Returning to system\r\n", 27) = 27)"},
       0},
      {"two renames, one directory sync",
       {R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)", "1 fsync(3) = 0",
        R"(1 rename("T", "F") = 0)",
        R"(1 openat(AT_FDCWD, "U", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)", "1 fsync(3) = 0",
        R"(1 rename("U", "G") = 0)", R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 4)",
        "1 fsync(4) = 0"},
       0},
      {"DONE before the directory sync",
       {R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)", "1 fsync(3) = 0",
        R"(1 rename("T", "F") = 0)", R"(1 write(1, "DONE! Returning to system\r\n", 27) = 27)",
        R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 4)", "1 fsync(4) = 0"},
       1},
      {"a rename after a link, no directory sync between",
       {R"(1 openat(AT_FDCWD, "H", O_RDONLY) = 3)", "1 fsync(3) = 0", R"(1 link("H", "B") = 0)",
        R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 4)", "1 fsync(4) = 0",
        R"(1 rename("T", "H") = 0)", R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 5)",
        "1 fsync(5) = 0"},
       1},
      {"renamed before the sync",
       {R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)",
        R"(1 write(3, "ab"..., 2) = 2)", R"(1 rename("T", "F") = 0)", "1 fsync(3) = 0",
        R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 4)", "1 fsync(4) = 0"},
       1},
      {"written again after the sync",
       {R"(1 openat(AT_FDCWD, "T", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3)", "1 fsync(3) = 0",
        R"(1 write(3, "ab"..., 2) = 2)", R"(1 rename("T", "F") = 0)",
        R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 4)", "1 fsync(4) = 0"},
       1},
      {"no directory sync",
       {R"(1 openat(AT_FDCWD, "H", O_RDONLY) = 3)", "1 fsync(3) = 0", R"(1 link("H", "B") = 0)"},
       1},
      {"a link of a file never synced",
       {R"(1 link("H", "B") = 0)", R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 3)",
        "1 fsync(3) = 0"},
       1},
      {"the directory synced is another one",
       {R"(1 openat(AT_FDCWD, "H", O_RDONLY) = 3)", "1 fsync(3) = 0", R"(1 link("H", "B") = 0)",
        R"(1 chdir("/elsewhere") = 0)", R"(1 openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 3)",
        "1 fsync(3) = 0"},
       1},
  };
}

class DurabilityChecker : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DurabilityChecker, CatchesEachBrokenOrder) {
  const OrderCase& c = GetParam();
  Checker checker;
  checker.cwd = "/d";
  for (const std::string& line : c.trace) {
    auto call = parseLine(line);
    // Here an unparsed line is an error, whereas tracedRun() skips it: a mistyped case must not
    // pass by being ignored.
    ASSERT_TRUE(call) << line;
    checker.see(*call);
  }
  checker.finish();
  // The count must match exactly, so a checker that reports one fault twice, or complains about a
  // correct order, fails too.
  EXPECT_EQ(checker.failures.size(), c.failures) << joinFailures(checker.failures);
}

INSTANTIATE_TEST_SUITE_P(Durability, DurabilityChecker, ::testing::ValuesIn(orders()),
                         [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron::reliability
