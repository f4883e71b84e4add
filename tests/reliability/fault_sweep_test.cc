// Every fault a disk or a kernel can hand PELDRON, at every call it can
// hit, on the scripted workload: the first run that makes the backups,
// then a second run. A fault hits the K-th call of one kind, either once or
// from then on. Each run must end as its failure prescribes, keep the
// promise about the files, leak no descriptor, and a fault-free run
// afterwards must finish the job exactly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/workload.h"
#include "test_support.h"

namespace peldron::reliability {
namespace {

bool isOpen(const Call& c) {
  return c.kind == CallKind::kOpen;
}
bool isRenameOrLink(const Call& c) {
  return c.kind == CallKind::kRename || c.kind == CallKind::kRenameNoReplace ||
         c.kind == CallKind::kLink;
}

enum class Effect { kErrno, kShort, kShortRead, kEintr };

struct FaultKind {
  const char* name;
  Effect effect;
  int err;
  bool (*applies)(const Call&);
};

// Which calls each fault can really come from on Linux.
const FaultKind kFaultKinds[] = {
    {"ENOSPC", Effect::kErrno, ENOSPC,
     [](const Call& c) {
       return (isOpen(c) && (c.flags & O_CREAT) != 0) || c.kind == CallKind::kWrite ||
              c.kind == CallKind::kFsync || isRenameOrLink(c);
     }},
    {"EIO", Effect::kErrno, EIO,
     [](const Call& c) {
       return isOpen(c) || c.kind == CallKind::kRead || c.kind == CallKind::kWrite ||
              c.kind == CallKind::kFsync || c.kind == CallKind::kClose || isRenameOrLink(c) ||
              c.kind == CallKind::kUnlink;
     }},
    {"EACCES", Effect::kErrno, EACCES,
     [](const Call& c) { return isOpen(c) || isRenameOrLink(c) || c.kind == CallKind::kUnlink; }},
    {"EMFILE", Effect::kErrno, EMFILE, isOpen},
    {"EROFS", Effect::kErrno, EROFS,
     [](const Call& c) {
       return (isOpen(c) && writeIntent(c)) || c.kind == CallKind::kFsync || isRenameOrLink(c) ||
              c.kind == CallKind::kUnlink;
     }},
    {"EPERM", Effect::kErrno, EPERM, [](const Call& c) { return c.kind == CallKind::kLink; }},
    {"short write", Effect::kShort, 0,
     [](const Call& c) { return c.kind == CallKind::kWrite && c.count > 1; }},
    {"short read", Effect::kShortRead, 0,
     [](const Call& c) { return c.kind == CallKind::kRead && c.count > 1; }},
    {"EINTR", Effect::kEintr, EINTR,
     [](const Call& c) {
       return isOpen(c) || c.kind == CallKind::kRead || c.kind == CallKind::kWrite ||
              c.kind == CallKind::kFsync || c.kind == CallKind::kClose;
     }},
};

const CallKind kFaultedCalls[] = {
    CallKind::kOpen,   CallKind::kRead,   CallKind::kWrite,           CallKind::kFsync,
    CallKind::kClose,  CallKind::kRename, CallKind::kRenameNoReplace, CallKind::kLink,
    CallKind::kUnlink,
};

// A read open that fails for any reason but a refusal or a device fault
// reports the file as missing.
bool readOpenFindsNothing(int err) {
  return err == ENOSPC || err == EMFILE;
}

int numberIn(const std::string& name) {
  return std::atoi(name.c_str() + name.find('.') + 1);
}
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Follows a run through its calls and predicts, from the first fault the
// run cannot carry on after, how it must end.
struct Oracle {
  enum class Phase { kStart, kConfig, kHints, kBackupOpen, kLoad, kRestore, kWrite };
  Phase phase = Phase::kStart;
  int n = 0;
  bool retry = false;    // this backup open follows the making of the backup
  bool renamed = false;  // the new language file is in place
  bool ended = false;    // a fault has decided how the run ends
  // The file system has links, and a fault is put into one call only: a
  // link of a language file that it refuses is then the refusal of that
  // file alone, which the run's own probe tells apart.
  bool linksForTheRun = false;
  Expectation ending{kDone};
  const char* endingPhase = "none";

  void reset() {
    bool links = linksForTheRun;
    *this = Oracle{};
    linksForTheRun = links;
  }

  void see(const Call& c) {
    if (c.kind == CallKind::kLink) {
      phase = Phase::kRestore;
    }
    if (!isOpen(c)) {
      return;
    }
    if (c.path == "PELDRON.CFG") {
      phase = Phase::kConfig;
    } else if (c.path == "PELDRON.DAT") {
      phase = Phase::kHints;
    } else if (startsWith(c.path, "LANGBACK.") && !writeIntent(c)) {
      int m = numberIn(c.path);
      retry = phase == Phase::kRestore && m == n;
      phase = Phase::kBackupOpen;
      n = m;
    } else if (startsWith(c.path, "LANGUAGE.") && writeIntent(c)) {
      phase = Phase::kWrite;
      n = numberIn(c.path);
      renamed = false;
    } else if (startsWith(c.path, "LANGUAGE.") && phase == Phase::kBackupOpen) {
      phase = Phase::kRestore;  // the host's file is synced before it is linked
    }
  }

  void seeResult(const Call& c, long result) {
    if (result < 0) {
      return;
    }
    if (isOpen(c) && phase == Phase::kBackupOpen && startsWith(c.path, "LANGBACK.")) {
      phase = Phase::kLoad;
    }
    if (c.kind == CallKind::kRename && phase == Phase::kWrite && isTemporaryName(c.path)) {
      renamed = true;
    }
  }

  // A fault has been put into `c`.
  void injected(const Call& c, Effect effect, int err, bool restTakenNormally) {
    if (ended) {
      return;
    }
    if (effect == Effect::kEintr || effect == Effect::kShortRead ||
        (effect == Effect::kShort && restTakenNormally)) {
      return;  // retried, or read on: invisible
    }
    switch (c.kind) {
      case CallKind::kClose:
        // Only the close of a written file decides anything.
        if (!isTemporaryName(c.path)) {
          return;
        }
        break;
      case CallKind::kFsync:
        if (!isTemporaryName(c.path) && err == EROFS) {
          return;  // what cannot be synced is as durable as it gets
        }
        break;
      case CallKind::kLink:
        if (err == EPERM && !(linksForTheRun && startsWith(c.path, "LANGUAGE."))) {
          return;  // no links here: the backup is copied instead
        }
        break;
      case CallKind::kUnlink:
        if (phase == Phase::kHints) {
          return;  // a leftover that cannot be removed stays, and harms nothing
        }
        break;
      case CallKind::kOpen:
        if (phase == Phase::kHints && (c.path == "." || c.path == "PELDRON.LCK")) {
          return;  // the lock's opens: without them the run goes on unguarded
        }
        if (phase == Phase::kBackupOpen && !retry && !test::exists(c.path) &&
            readOpenFindsNothing(err)) {
          return;  // the backup is missing anyway: it is made and the open retried
        }
        break;
      default:
        break;
    }
    Expectation e;
    bool missing = isOpen(c) && readOpenFindsNothing(err);
    switch (phase) {
      case Phase::kStart:
      case Phase::kConfig:
        e.output = std::string(missing ? kThreeLines : "") + kNoHomeReport;
        e.newBelow = 0;
        endingPhase = "configuration";
        break;
      case Phase::kHints:
        e.output = missing ? kThreeLines : "";
        e.newBelow = 0;
        endingPhase = "hint list";
        break;
      case Phase::kBackupOpen:
        e.output = retry && missing ? unableToLocate(n) : kUndefined;
        e.newBelow = n;
        endingPhase = retry ? "retried backup open" : "backup open";
        break;
      case Phase::kRestore:
        e.output = kUndefined;
        e.newBelow = n;
        endingPhase = "making the backup";
        break;
      case Phase::kLoad:
        e.output = "";
        e.newBelow = n;
        endingPhase = "loading";
        break;
      case Phase::kWrite:
        e.output = "";
        e.newBelow = n;
        e.lastIsNew = renamed;
        endingPhase = renamed ? "syncing the directory" : "writing";
        break;
    }
    ending = e;
    ended = true;
  }
};

enum class Mode { kOnce, kFromThenOn };

struct Plan {
  const FaultKind* fault = nullptr;  // none: a fault-free pass
  CallKind target = CallKind::kOpen;
  Mode mode = Mode::kOnce;
  int position = 0;
  bool noLinks = false;         // the file system refuses every link
  bool staleTemporary = false;  // a killed run left its temporary
  // State while the workload runs.
  int count = 0;
  bool interruptedLast = false;
  bool active = true;
  int injections = 0;
  int copies = 0;  // backups published by the copy path
  Oracle oracle;
  std::vector<Call>* record = nullptr;
};

Action decideFor(Plan& plan, const Call& call) {
  plan.oracle.see(call);
  Action environment = plan.noLinks ? refuseLinks(call) : Action{};
  if (plan.record != nullptr) {
    plan.record->push_back(call);
  }
  if (!plan.active || plan.fault == nullptr || call.kind != plan.target ||
      !plan.fault->applies(call)) {
    return environment;
  }
  ++plan.count;
  bool hit = plan.mode == Mode::kOnce ? plan.count == plan.position : plan.count >= plan.position;
  if (hit && plan.fault->effect == Effect::kEintr && plan.mode == Mode::kFromThenOn) {
    // From then on every call is interrupted once and goes through when
    // it is made again.
    hit = !plan.interruptedLast;
    plan.interruptedLast = hit;
  }
  if (!hit) {
    return environment;
  }
  ++plan.injections;
  Action action{plan.fault->effect == Effect::kShortRead ? Act::kShort : Act::kFail,
                plan.fault->err};
  bool restNormal = true;
  if (plan.fault->effect == Effect::kShort) {
    bool first = plan.count == plan.position;
    action.act = first ? Act::kShort : Act::kZero;
    restNormal = plan.mode == Mode::kOnce;
  }
  plan.oracle.injected(call, plan.fault->effect, plan.fault->err, restNormal);
  return action;
}

struct Sweep {
  std::vector<std::string> fresh;
  int workloads = 0;
  int runs = 0;
  int faultsInjected = 0;
  std::vector<std::string> failures;
  // fault kind + mode -> outcome label -> runs
  std::map<std::string, std::map<std::string, int>> outcomes;
  std::map<std::string, int> positions;
  std::map<std::string, std::map<std::string, int>> endings;
};

std::string describe(const Plan& p, int run) {
  char text[200];
  std::snprintf(text, sizeof text, "%s%s%s on %s #%d %s, run %d", p.noLinks ? "[no links] " : "",
                p.staleTemporary ? "[stale temporary] " : "",
                p.fault != nullptr ? p.fault->name : "none", callKindName(p.target), p.position,
                p.mode == Mode::kOnce ? "once" : "from then on", run);
  return text;
}

// Runs the workload under `plan`, then a fault-free run, checking all.
void runWorkload(Sweep& sweep, Plan plan) {
  Workload w;
  makeWorkload(w, plan.staleTemporary);
  SeamInstalled seam(Seam{[&plan](const Call& c) { return decideFor(plan, c); },
                          [&plan](const Call& c, long result, int) {
                            if (c.kind == CallKind::kRenameNoReplace && result == 0 &&
                                startsWith(c.to, "LANGBACK.")) {
                              ++plan.copies;
                            }
                            plan.oracle.seeResult(c, result);
                          },
                          /*instantSync=*/true});
  ++sweep.workloads;
  plan.oracle.linksForTheRun = !plan.noLinks && plan.mode == Mode::kOnce;
  std::string key = std::string(plan.fault != nullptr ? plan.fault->name : "none") +
                    (plan.mode == Mode::kOnce ? " once" : " from then on");
  for (int run = 1; run <= 3; ++run) {
    bool recovery = run == 3;
    if (recovery) {
      plan.active = false;
    }
    plan.oracle.reset();
    DirectoryState before = readDirectory(w.tree.lang);
    int descriptors = openDescriptorCount();
    int injectedBefore = plan.injections;
    auto result = test::runInProcess(w.tree.home);
    ++sweep.runs;
    Expectation expected = plan.oracle.ending;
    std::vector<std::string> failures =
        checkPromise(w, before, sweep.fresh, expected, Leftover::kUntouched);
    if (result.status != 0) {
      failures.push_back("exit status " + std::to_string(result.status));
    }
    if (result.output != expected.output) {
      failures.push_back("output \"" + result.output + "\", expected \"" + expected.output + "\"");
    }
    if (result.finalDirectory != w.tree.home) {
      failures.push_back("ended in " + result.finalDirectory);
    }
    if (openDescriptorCount() != descriptors) {
      failures.push_back("descriptors leaked: " + std::to_string(descriptors) + " -> " +
                         std::to_string(openDescriptorCount()));
    }
    // The files, their backups and the lock file.
    if (recovery &&
        readDirectory(w.tree.lang).size() != 2 * static_cast<size_t>(kLanguageCount) + 1) {
      failures.push_back("recovery did not leave exactly the files and their backups");
    }
    bool copyExpected = plan.noLinks || plan.mode == Mode::kFromThenOn;
    if (plan.fault != nullptr && plan.fault->err == EPERM && plan.injections > injectedBefore &&
        plan.target == CallKind::kLink && (plan.copies == 0) == copyExpected) {
      failures.push_back(copyExpected ? "a refused link did not make the backup by copying"
                                      : "a link refused where links work made a copy");
    }
    if (!failures.empty()) {
      sweep.failures.push_back(describe(plan, run) + ": " + joinFailures(failures));
    }
    if (!recovery) {
      sweep.outcomes[key][outcomeLabel(result.output)]++;
      sweep.endings[key][plan.oracle.endingPhase]++;
    }
  }
  sweep.faultsInjected += plan.injections;
}

// The calls of a fault-free workload, for counting positions.
std::vector<Call> dryRun(const Plan& variant) {
  Workload w;
  makeWorkload(w, variant.staleTemporary);
  std::vector<Call> calls;
  Plan plan = variant;
  plan.record = &calls;
  SeamInstalled seam(
      Seam{[&plan](const Call& c) { return decideFor(plan, c); }, nullptr, /*instantSync=*/true});
  test::runInProcess(w.tree.home);
  test::runInProcess(w.tree.home);
  return calls;
}

void sweepAll(Sweep& sweep, const Plan& variant) {
  std::vector<Call> calls = dryRun(variant);
  for (const FaultKind& fault : kFaultKinds) {
    for (CallKind target : kFaultedCalls) {
      int n = 0;
      for (const Call& c : calls) {
        n += c.kind == target && fault.applies(c) ? 1 : 0;
      }
      for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
        for (int k = 1; k <= n; ++k) {
          Plan plan = variant;
          plan.fault = &fault;
          plan.target = target;
          plan.mode = mode;
          plan.position = k;
          runWorkload(sweep, plan);
        }
      }
      sweep.positions[std::string(fault.name) + " on " + callKindName(target)] += n;
    }
  }
}

void printSummary(const char* title, const Sweep& sweep) {
  std::printf("%s: %d workloads, %d runs, %d faults injected, %zu failures\n", title,
              sweep.workloads, sweep.runs, sweep.faultsInjected, sweep.failures.size());
  std::printf("  positions per fault and call:");
  int column = 0;
  for (const auto& [what, n] : sweep.positions) {
    if (n == 0) {
      continue;
    }
    std::printf("%s%s %d", column++ % 4 == 0 ? "\n    " : ", ", what.c_str(), n);
  }
  std::printf("\n");
  for (const auto& [key, labels] : sweep.outcomes) {
    std::printf("  %-22s", key.c_str());
    for (const auto& [label, count] : labels) {
      std::printf(" %s=%d", label.c_str(), count);
    }
    std::printf("\n      ended in:");
    for (const auto& [phase, count] : sweep.endings.at(key)) {
      std::printf(" %s=%d", phase.c_str(), count);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void reportFailures(const Sweep& sweep) {
  size_t shown = 0;
  for (const std::string& f : sweep.failures) {
    if (++shown > 40) {
      ADD_FAILURE() << "... and " << sweep.failures.size() - 40 << " more";
      break;
    }
    ADD_FAILURE() << f;
  }
}

struct Variant {
  const char* name;
  bool noLinks;
  bool staleTemporary;
};

void PrintTo(const Variant& variant, std::ostream* out) {
  *out << variant.name;
}

class FaultSweep : public ::testing::TestWithParam<Variant> {};

TEST_P(FaultSweep, EveryFaultAtEveryPosition) {
  const Variant& variant = GetParam();
  TreesInMemory inMemory;
  test::QuietProcess quiet(kTimeOfDay);
  Sweep sweep;
  sweep.fresh = newVersions();
  // The fake clock makes every run draw the same hints.
  ASSERT_EQ(newVersions(), sweep.fresh);
  for (int n = 1; n <= kLanguageCount; ++n) {
    ASSERT_NE(sweep.fresh[static_cast<size_t>(n)], hostFile(n));
  }
  Plan plan;
  plan.noLinks = variant.noLinks;
  plan.staleTemporary = variant.staleTemporary;
  sweepAll(sweep, plan);
  printSummary((std::string("fault sweep, ") + variant.name).c_str(), sweep);
  RecordProperty("workloads", sweep.workloads);
  RecordProperty("runs", sweep.runs);
  RecordProperty("faults", sweep.faultsInjected);
  EXPECT_GT(sweep.faultsInjected, 0);
  reportFailures(sweep);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FaultSweep,
                         ::testing::Values(Variant{"HardLinks", false, false},
                                           Variant{"NoHardLinks", true, false},
                                           Variant{"StaleTemporary", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron::reliability
