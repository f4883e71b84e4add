// A power cut at any moment of a run. The kill sweep stops a run between
// two calls, and a kill loses nothing the run wrote; a power cut also
// loses whatever was not synced. Each run of the workload is recorded
// through the `os` table, and after every recorded call each state a power
// cut could leave there is built (see crash_recorder.h for what may be
// lost) and checked: every language file holds its old or its new text,
// every backup is pristine, with the permission bits and owner of the file
// it was made from, and, once it is on the disk, stays there, and a run
// started from that state ends as the recorded one did (with DONE, or
// with the same message part-way) and leaves every language file it
// reaches the rewrite of its pristine backup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "crash_recorder.h"
#include "reliability/workload.h"
#include "test_support.h"

namespace peldron::reliability {
namespace {

using test::FileAttributes;
using test::FsAttributeState;
using test::FsState;
using test::FsTrace;

struct Scenario {
  const char* name;
  // The backups exist already, made by an earlier run with other hints.
  bool steadyState = false;
  // A file system without hard links: each backup is a copy.
  bool noLinks = false;
  // A killed run left its temporaries, which this run removes.
  bool staleTemporaries = false;
  // A fourth language file is configured and missing: the run ends
  // part-way, after rewriting the three, and so does every run after it.
  bool endsPartWay = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

const Scenario kScenarios[] = {
    {.name = "FirstUse"},
    {.name = "SteadyState", .steadyState = true},
    {.name = "FirstUseWithoutLinks", .noLinks = true},
    {.name = "SteadyStateAfterAKilledRun", .steadyState = true, .staleTemporaries = true},
    {.name = "FirstUseEndingPartWay", .endsPartWay = true},
};

// Configures a fourth language file, which the workload lacks.
void configureFour(const Workload& w) {
  test::writeFile(w.tree.home + "/PELDRON.CFG",
                  test::configText(w.tree.home, w.tree.lang, std::to_string(workloadHints().size()),
                                   std::to_string(kLanguageCount + 1)));
}

// The earlier run of the steady state draws other hints, so that a
// language file's old text and its new one differ.
constexpr double kEarlierTimeOfDay = 30011.25;
// A broken build fails in many states; the first few tell why.
constexpr int kMaxReported = 8;

std::string serialised(const FsState& state, const FsAttributeState& attributes) {
  std::string text;
  for (const auto& [dir, files] : state) {
    for (const auto& [name, bytes] : files) {
      const FileAttributes& a = attributes.at(dir).at(name);
      text.append(dir).append("/").append(name).append(1, '\0');
      text.append(std::to_string(a.mode) + " " + std::to_string(a.uid) + " " +
                  std::to_string(a.gid));
      text.append(1, '\0').append(std::to_string(bytes.size())).append(1, '\0').append(bytes);
    }
  }
  return text;
}

std::string describe(const FileAttributes& a) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(a.mode));
  return std::string("mode ") + mode + ", owner " + std::to_string(a.uid) + ":" +
         std::to_string(a.gid);
}

struct Expected {
  std::string output;  // what every run of the scenario prints
  std::string lang;    // the language directory as the record names it
  std::string home;
  FsState before;
  // By number: what each backup must have, the attributes of the file it
  // was made from (or its own, when it was there before the run).
  std::vector<FileAttributes> backupAttributes;
  std::vector<std::string> newTexts;  // by number, what the recorded run wrote
};

// The attributes a name under `dir` had before the run.
FileAttributes attributesBefore(const FsTrace& trace, const std::string& dir,
                                const std::string& name) {
  int inode = trace.initialEntries.at(dir).at(name);
  return trace.initialAttributes.at(static_cast<size_t>(inode));
}

const std::string* fileIn(const FsState& state, const std::string& dir, const std::string& name) {
  auto d = state.find(dir);
  if (d == state.end()) {
    return nullptr;
  }
  auto f = d->second.find(name);
  return f == d->second.end() ? nullptr : &f->second;
}

// What is wrong with a state a power cut left, `durable` being what was
// surely on the disk at that moment.
std::vector<std::string> stateFaults(const FsState& state, const FsAttributeState& attributes,
                                     const FsState& durable, const Expected& e) {
  std::vector<std::string> faults;
  if (fileIn(state, e.home, "PELDRON.CFG") == nullptr ||
      *fileIn(state, e.home, "PELDRON.CFG") != *fileIn(e.before, e.home, "PELDRON.CFG") ||
      fileIn(state, e.home, "PELDRON.DAT") == nullptr ||
      *fileIn(state, e.home, "PELDRON.DAT") != *fileIn(e.before, e.home, "PELDRON.DAT")) {
    faults.push_back("PELDRON.CFG or PELDRON.DAT changed");
  }
  for (int n = 1; n <= kLanguageCount; ++n) {
    std::string lname = languageFileName(n);
    std::string bname = backupFileName(n);
    const std::string* language = fileIn(state, e.lang, lname);
    const std::string* old = fileIn(e.before, e.lang, lname);
    const std::string& fresh = e.newTexts[static_cast<size_t>(n)];
    const std::string* backup = fileIn(state, e.lang, bname);
    if (language == nullptr) {
      faults.push_back(lname + " is gone");
    } else if (*language != fresh && (old == nullptr || *language != *old)) {
      faults.push_back(lname + " is neither its old nor its new text (" +
                       std::to_string(language->size()) + " bytes)");
    }
    if (backup != nullptr && *backup != hostFile(n)) {
      faults.push_back(bname + " is not the pristine text (" + std::to_string(backup->size()) +
                       " bytes)");
    }
    if (backup != nullptr) {
      const FileAttributes& has = attributes.at(e.lang).at(bname);
      const FileAttributes& wanted = e.backupAttributes[static_cast<size_t>(n)];
      if (has != wanted) {
        faults.push_back(bname + " has " + describe(has) + ", not the " + describe(wanted) +
                         " of the file it was made from");
      }
    }
    if (backup == nullptr && fileIn(durable, e.lang, bname) != nullptr) {
      faults.push_back(bname + " was on the disk and is gone");
    }
    if (backup == nullptr && language != nullptr && *language == fresh &&
        (old == nullptr || fresh != *old)) {
      faults.push_back(lname + " holds its new text but its backup is lost");
    }
  }
  for (const auto& [name, bytes] : state.at(e.lang)) {
    // The lock file stays, and a run never writes in it.
    bool known = isTemporaryName(name) || (name == kLockFileName && bytes.empty());
    for (int n = 1; n <= kLanguageCount; ++n) {
      known = known || name == languageFileName(n) || name == backupFileName(n);
    }
    if (!known) {
      faults.push_back("stray file " + name);
    }
  }
  return faults;
}

// Puts the language directory of a state into `w`, runs PELDRON there and
// tells what is wrong with what it leaves.
std::vector<std::string> recoveryFaults(const Workload& w, const FsState& state,
                                        const Expected& e) {
  for (const std::string& name : test::listDirectory(w.tree.lang)) {
    ::unlink(w.lang(name).c_str());
  }
  for (const auto& [name, bytes] : state.at(e.lang)) {
    test::writeFile(w.lang(name), bytes);
  }
  test::InProcessResult run = test::runInProcess(w.tree.home);
  std::vector<std::string> faults;
  if (run.output != e.output) {
    faults.push_back("the run after it printed \"" + run.output + "\"");
  }
  DirectoryState after = readDirectory(w.tree.lang);
  for (int n = 1; n <= kLanguageCount; ++n) {
    std::string lname = languageFileName(n);
    std::string bname = backupFileName(n);
    auto language = after.find(lname);
    auto backup = after.find(bname);
    if (backup == after.end()) {
      faults.push_back("after the next run " + bname + " is missing");
    } else if (backup->second != hostFile(n)) {
      faults.push_back("after the next run " + bname + " is not the pristine text");
    }
    if (language == after.end()) {
      faults.push_back("after the next run " + lname + " is missing");
    } else if (language->second != e.newTexts[static_cast<size_t>(n)]) {
      faults.push_back("after the next run " + lname + " is not the rewrite of its backup");
    }
  }
  for (const auto& [name, bytes] : after) {
    if (isTemporaryName(name)) {
      faults.push_back("after the next run " + name + " is left behind");
    }
  }
  return faults;
}

std::string pointName(const FsTrace& trace, size_t point) {
  return point == 0 ? "before the first call"
                    : "after #" + std::to_string(point - 1) + " " + trace.events[point - 1].call;
}

class CrashStateTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashStateTest, EveryStateAPowerCutLeavesIsOldOrNewAndTheNextRunFinishesTheJob) {
  const Scenario& scenario = GetParam();
  TreesInMemory inMemory;
  test::QuietProcess quiet(kTimeOfDay);
  Workload w;
  makeWorkload(w);
  if (scenario.endsPartWay) {
    configureFour(w);
  }
  const std::string output = scenario.endsPartWay ? unableToLocate(kLanguageCount + 1) : kDone;
  if (scenario.steadyState) {
    test::setFakeTimeOfDay(kEarlierTimeOfDay);
    ASSERT_EQ(test::runInProcess(w.tree.home).output, kDone);
    test::setFakeTimeOfDay(kTimeOfDay);
  }
  if (scenario.staleTemporaries) {
    test::writeFile(w.lang("PELDRON.TMP"), kStaleTemporary);
    test::writeFile(w.lang("PELDK1LL.TMP"), kStaleTemporary);
  }

  FsTrace trace;
  {
    test::FsRecorder recorder(w.root.path, scenario.noLinks);
    test::InProcessResult run = test::runInProcess(w.tree.home);
    ASSERT_EQ(run.output, output);
    trace = recorder.trace();
  }
  Expected e;
  e.output = output;
  e.lang = trace.root + "/lang";
  e.home = trace.root + "/home";
  e.before = test::durableState(trace, 0);
  e.backupAttributes.resize(kLanguageCount + 1);
  for (int n = 1; n <= kLanguageCount; ++n) {
    bool backupBefore = fileIn(e.before, e.lang, backupFileName(n)) != nullptr;
    e.backupAttributes[static_cast<size_t>(n)] =
        attributesBefore(trace, e.lang, backupBefore ? backupFileName(n) : languageFileName(n));
  }
  // A call that went around the record would make every state below wrong.
  ASSERT_EQ(test::recordedState(trace).at(e.lang), readDirectory(w.tree.lang))
      << "the record does not add up to what the run left";
  // The run's last words: the output after its last change on the disk.
  // Closing the lock file as the run ends changes nothing there.
  size_t end = trace.events.size();
  while (end > 0 && trace.events[end - 1].kind == test::FsEventKind::kClose) {
    --end;
  }
  size_t lastWords = end;
  while (lastWords > 0 && trace.events[lastWords - 1].kind == test::FsEventKind::kOutput) {
    --lastWords;
  }
  ASSERT_LT(lastWords, end) << "the run printed nothing after its file work";
  FsState finished = test::durableState(trace, lastWords);
  e.newTexts.resize(kLanguageCount + 1);
  for (int n = 1; n <= kLanguageCount; ++n) {
    std::optional<std::string> text = test::readFile(w.lang(languageFileName(n)));
    ASSERT_TRUE(text.has_value());
    e.newTexts[static_cast<size_t>(n)] = *text;
    // Before a run says how it ended, with DONE or part-way, everything it
    // wrote is on the disk.
    const std::string* kept = fileIn(finished, e.lang, languageFileName(n));
    EXPECT_TRUE(kept != nullptr && *kept == *text)
        << languageFileName(n) << " is not on the disk when the run prints "
        << trace.events[lastWords].call;
    EXPECT_NE(*text, *fileIn(e.before, e.lang, languageFileName(n)));
  }
  ASSERT_FALSE(e.before.at(e.lang).empty()) << "the record did not see the language directory";

  Workload recovery;
  makeWorkload(recovery);
  if (scenario.endsPartWay) {
    configureFour(recovery);
  }
  std::set<size_t> seen;
  size_t built = 0;
  int failures = 0;
  for (size_t point = 0; point <= trace.events.size() && failures < kMaxReported; ++point) {
    FsState durable = test::durableState(trace, point);
    test::forEachCrashState(
        trace, point,
        [&](const FsState& state, const FsAttributeState& attributes, const std::string& how) {
          ++built;
          if (!seen.insert(std::hash<std::string>{}(serialised(state, attributes))).second) {
            return true;
          }
          std::vector<std::string> faults = stateFaults(state, attributes, durable, e);
          for (std::string& fault : recoveryFaults(recovery, state, e)) {
            faults.push_back(std::move(fault));
          }
          if (!faults.empty()) {
            ++failures;
            ADD_FAILURE() << "power cut " << pointName(trace, point) << ", " << how << ":\n  "
                          << joinFailures(faults) << "\nthe calls up to it:\n"
                          << test::describeEvents(trace, point < 8 ? 0 : point - 8, point);
          }
          return failures < kMaxReported;
        });
  }
  std::printf(
      "[ crash    ] %s: %zu calls recorded, %zu states built, %zu distinct states checked, "
      "each followed by a run\n",
      scenario.name, trace.events.size(), built, seen.size());
  RecordProperty("recorded_calls", static_cast<int>(trace.events.size()));
  RecordProperty("crash_states", static_cast<int>(seen.size()));
}

// The model itself, on hand-written records over one directory that holds
// LANGUAGE.001 ("old", file 0): the set of states a power cut at the end of
// each record can leave.
struct ModelCase {
  const char* name;
  std::vector<test::FsEvent> events;
  std::set<std::string> states;  // "name=bytes;" for each file, by name
};

constexpr const char* kDir = "/d";

test::FsEvent entryEvent(test::FsEventKind kind, const std::string& name, const std::string& to,
                         int inode) {
  return {kind, kDir, name, to, inode, 0, "", name};
}
test::FsEvent create(int inode) {
  return entryEvent(test::FsEventKind::kCreate, "T", "", inode);
}
test::FsEvent write(int inode, const std::string& bytes) {
  return {test::FsEventKind::kWrite, kDir, "T", "", inode, 0, bytes, "write"};
}
test::FsEvent fileSync(int inode) {
  return {test::FsEventKind::kFileSync, kDir, "T", "", inode, 0, "", "fsync"};
}
test::FsEvent directorySync() {
  return {test::FsEventKind::kDirectorySync, kDir, "", "", -1, 0, "", "fsync of the directory"};
}

const ModelCase kModelCases[] = {
    {"AFileSyncKeepsTheBytesButNotTheName",
     {create(1), write(1, "new"), fileSync(1)},
     {"L=old;", "L=old;T=new;"}},
    {"UnsyncedBytesMayBeCutOrSizedAsZeros",
     {create(1), write(1, "abcd"), directorySync()},
     {"L=old;T=;", "L=old;T=a;", "L=old;T=ab;", "L=old;T=abc;", "L=old;T=abcd;",
      "L=old;T=" + std::string(4, '\0') + ";"}},
    {"ARenameKeepsBothHalvesOrNeither",
     {create(1), write(1, "new"), fileSync(1), directorySync(),
      entryEvent(test::FsEventKind::kRename, "T", "L", 1)},
     {"L=old;T=new;", "L=new;"}},
    {"ADirectorySyncKeepsEveryEarlierChange",
     {create(1), write(1, "new"), fileSync(1), entryEvent(test::FsEventKind::kRename, "T", "L", 1),
      directorySync()},
     {"L=new;"}},
    {"UnsyncedEntryChangesAreLostInAnySubset",
     {entryEvent(test::FsEventKind::kLink, "L", "B", 0), create(1), write(1, "new"), fileSync(1),
      entryEvent(test::FsEventKind::kRename, "T", "L", 1)},
     {"L=old;", "B=old;L=old;", "L=old;T=new;", "B=old;L=old;T=new;", "L=new;", "B=old;L=new;"}},
};

void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << c.name;
}

class CrashModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CrashModelTest, BuildsExactlyTheStatesAPowerCutCanLeave) {
  const ModelCase& c = GetParam();
  FsTrace trace;
  trace.root = kDir;
  trace.initialBytes = {"old", ""};
  trace.initialEntries[kDir]["L"] = 0;
  trace.events = c.events;
  std::set<std::string> states;
  test::forEachCrashState(trace, trace.events.size(),
                          [&states](const FsState& state, const std::string&) {
                            std::string text;
                            for (const auto& [name, bytes] : state.at(kDir)) {
                              text.append(name).append("=").append(bytes).append(";");
                            }
                            states.insert(text);
                            return true;
                          });
  EXPECT_EQ(states, c.states);
}

// The attributes a power cut leaves: those set since the file's last
// fsync may be lost, and the file then keeps what it was made with.
struct AttributeModelCase {
  const char* name;
  bool syncAfterAttributes;
  std::set<mode_t> modes;  // of L, the new file renamed over the old one
};

void PrintTo(const AttributeModelCase& c, std::ostream* out) {
  *out << c.name;
}

class CrashAttributeModelTest : public ::testing::TestWithParam<AttributeModelCase> {};

TEST_P(CrashAttributeModelTest, KeepsAModeOrOwnerOnlyOnceSynced) {
  const AttributeModelCase& c = GetParam();
  FsTrace trace;
  trace.root = kDir;
  trace.initialBytes = {"old", ""};
  trace.initialAttributes = {{0644, 0, 0}, {0600, 0, 0}};
  trace.initialEntries[kDir]["L"] = 0;
  trace.events = {create(1), write(1, "new"), fileSync(1)};
  test::FsEvent chmod = {test::FsEventKind::kAttributes, kDir, "T", "", 1, 0, "", "fchmod"};
  chmod.mode = 0644;
  trace.events.push_back(chmod);
  if (c.syncAfterAttributes) {
    trace.events.push_back(fileSync(1));
  }
  trace.events.push_back(entryEvent(test::FsEventKind::kRename, "T", "L", 1));
  trace.events.push_back(directorySync());
  std::set<mode_t> modes;
  test::forEachCrashState(
      trace, trace.events.size(),
      [&modes](const FsState& state, const FsAttributeState& attributes, const std::string&) {
        EXPECT_EQ(state.at(kDir).at("L"), "new");
        modes.insert(attributes.at(kDir).at("L").mode);
        return true;
      });
  EXPECT_EQ(modes, c.modes);
}

INSTANTIATE_TEST_SUITE_P(
    Records, CrashAttributeModelTest,
    ::testing::Values(AttributeModelCase{"UnsyncedModeMayBeLost", false, {0600, 0644}},
                      AttributeModelCase{"SyncedModeIsKept", true, {0644}}),
    [](const ::testing::TestParamInfo<AttributeModelCase>& info) {
      return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(Records, CrashModelTest, ::testing::ValuesIn(kModelCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Runs, CrashStateTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace peldron::reliability
