#include "runtime/files/attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/files/entries.h"
#include "runtime/files/line_file.h"
#include "runtime/files/run_facts.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

using test::aclBytes;

// user::rw-, user:1:rw-, group::r--, mask::rw-, other::r--: the mode shows
// 0664, and only uid 1 may write besides the owner.
const std::string kNamedWriterAcl =
    aclBytes({{kUserObj, 6, 0}, {kUser, 6, 1}, {kGroupObj, 4, 0}, {kMask, 6, 0}, {kOther, 4, 0}});

// A file's extended attributes as the table's fakes answer them, and what
// was asked of them.
struct FakeAttributes {
  static inline std::map<std::string, std::string> values;  // listed in name order
  static inline std::vector<std::string> extraListed;       // listed, but gone when read
  static inline int listError = 0;
  static inline int getError = 0;                      // for every read of a value
  static inline std::map<std::string, int> setErrors;  // by name
  static inline int removeError = 0;
  static inline int calls = 0;
  static inline bool growing = false;  // each read finds every value longer
  static inline bool emptied = false;  // a value too large at first is empty at once
  static inline std::vector<std::string> set;
  static inline std::vector<std::string> removed;

  static void reset() {
    values.clear();
    extraListed.clear();
    listError = getError = removeError = calls = 0;
    growing = emptied = false;
    setErrors.clear();
    set.clear();
    removed.clear();
  }
  static std::string listing() {
    std::string names;
    for (const auto& [name, value] : values) {
      names += name;
      names += '\0';
    }
    for (const std::string& name : extraListed) {
      names += name;
      names += '\0';
    }
    return names;
  }
  static ssize_t answer(const std::string& bytes, void* buf, size_t size) {
    if (size == 0) {
      return static_cast<ssize_t>(bytes.size());
    }
    if (size < bytes.size()) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(buf, bytes.data(), bytes.size());
    return static_cast<ssize_t>(bytes.size());
  }
  static ssize_t list(const char*, char* buf, size_t size) {
    ++calls;
    if (listError != 0) {
      errno = listError;
      return -1;
    }
    return answer(listing(), buf, size);
  }
  static ssize_t get(const char*, const char* name, void* buf, size_t size) {
    ++calls;
    auto found = values.find(name);
    if (getError != 0 || found == values.end()) {
      errno = getError != 0 ? getError : ENODATA;
      return -1;
    }
    if (growing) {
      found->second += "grows by";
    }
    std::string bytes = found->second;
    if (emptied && size < bytes.size()) {
      // Too small for the value as it was, and the value is then gone.
      found->second.clear();
    }
    return answer(bytes, buf, size);
  }
  static int setOne(int, const char* name, const void*, size_t, int flags) {
    ++calls;
    auto refused = setErrors.find(name);
    if (refused != setErrors.end()) {
      errno = refused->second;
      return -1;
    }
    // The new file's own label, as a system with SELinux gives every new
    // file: it is there to be replaced.
    if ((flags & XATTR_CREATE) != 0 && std::string_view(name) == "security.selinux") {
      errno = EEXIST;
      return -1;
    }
    set.emplace_back(name);
    return 0;
  }
  static int remove(int, const char* name) {
    ++calls;
    if (removeError != 0) {
      errno = removeError;
      return -1;
    }
    removed.emplace_back(name);
    return 0;
  }
  static void install() {
    os.llistxattr = list;
    os.lgetxattr = get;
    os.fsetxattr = setOne;
    os.fremovexattr = remove;
  }
};

class CarriedRightsTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeAttributes::reset();
    FakeAttributes::install();
  }
  test::OsOverride keep_;
};

// What a run carries: the access ACL, the SELinux label and user.
// attributes, in the listing's order; nothing of a capability, an IMA hash
// or a trusted. attribute.
TEST_F(CarriedRightsTest, KeepsTheAclTheLabelAndUserAttributesOnly) {
  FakeAttributes::values = {{"security.capability", "cap"},
                            {"security.ima", "hash"},
                            {"security.selinux", "system_u:object_r:etc_t:s0"},
                            {"system.posix_acl_access", kNamedWriterAcl},
                            {"trusted.overlay.origin", "o"},
                            {"user.host.tag", std::string("a\0b", 3)}};
  CarriedRights rights;
  ASSERT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0);
  std::vector<std::string> names;
  for (const ExtendedAttribute& attribute : rights.attributes) {
    names.push_back(attribute.name);
    EXPECT_EQ(attribute.value, FakeAttributes::values[attribute.name]) << "verbatim";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"security.selinux", "system.posix_acl_access",
                                             "user.host.tag"}));
  EXPECT_TRUE(rights.hasAccessAcl);
  EXPECT_EQ(rights.owningGroupBits, 4) << "group::r-- under mask::rw-";
}

// A file with no extended attribute costs the one listing, and carries
// nothing; nor does one on a file system without them, or one gone since
// it was looked at.
TEST_F(CarriedRightsTest, NoAttributesCostOneCall) {
  for (int err : {0, ENOTSUP, ENOSYS, ENOENT, ENODATA}) {
    SCOPED_TRACE(err);
    FakeAttributes::calls = 0;
    FakeAttributes::listError = err;
    CarriedRights rights;
    EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0);
    EXPECT_TRUE(rights.attributes.empty());
    EXPECT_FALSE(rights.hasAccessAcl);
    EXPECT_EQ(rights.owningGroupBits, -1);
    EXPECT_EQ(FakeAttributes::calls, 1);
  }
}

// A listing or a value larger than a first read takes is read whole; an
// attribute removed between the listing and its read is no longer there
// to carry; a read that fails otherwise is the caller's error.
TEST_F(CarriedRightsTest, LargeValuesAreReadWholeAndFailuresTold) {
  FakeAttributes::values = {{"user.big", std::string(5000, 'v')}};
  for (int n = 0; n < 200; ++n) {
    FakeAttributes::values["user.name" + std::to_string(n)] = "x";
  }
  FakeAttributes::extraListed = {"user.gone"};
  CarriedRights rights;
  ASSERT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0);
  ASSERT_EQ(rights.attributes.size(), 201u) << "every listed one but the one gone";
  EXPECT_EQ(rights.attributes.front().value, std::string(5000, 'v'));

  // The kernel's largest value is read; one beyond it is no value a file
  // system gives.
  FakeAttributes::values = {{"user.most", std::string(65536, 'm')}};
  ASSERT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0);
  ASSERT_EQ(rights.attributes.size(), 1u);
  EXPECT_EQ(rights.attributes.front().value.size(), 65536u);
  FakeAttributes::values = {{"user.more", std::string(65537, 'm')}};
  EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), E2BIG);

  // A value that grows between every size query and its read is asked
  // for four times, and then is an error, not a loop for ever.
  FakeAttributes::values = {{"user.growing", std::string(2000, 'g')}};
  FakeAttributes::growing = true;
  FakeAttributes::calls = 0;
  EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), ERANGE);
  EXPECT_EQ(FakeAttributes::calls, 1 + 4 * 2) << "the listing, then four reads and size queries";
  FakeAttributes::growing = false;
  // One emptied between the first read and the size query is carried
  // empty.
  FakeAttributes::values = {{"user.emptied", std::string(2000, 'e')}};
  FakeAttributes::emptied = true;
  ASSERT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0);
  ASSERT_EQ(rights.attributes.size(), 1u);
  EXPECT_EQ(rights.attributes.front().value, "");
  FakeAttributes::emptied = false;

  for (int err : {EIO, ENOMEM}) {
    FakeAttributes::getError = err;
    EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), err);
    FakeAttributes::getError = 0;
    FakeAttributes::listError = err;
    EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), err);
    FakeAttributes::listError = 0;
  }
  for (int unreadable : {EACCES, EPERM, ENOENT}) {
    FakeAttributes::getError = unreadable;
    EXPECT_EQ(readCarriedRightsAt("LANGUAGE.001", &rights), 0) << "left out, not an error";
    EXPECT_TRUE(rights.attributes.empty());
  }
}

// The mode a new file is made with, before its ACL: the owning group's
// own bits where the ACL has a mask, the mode's as they are otherwise.
TEST(CarriedRights, PlainModeTakesTheOwningGroupsBitsNotTheMask) {
  struct Case {
    const char* what;
    std::string acl;  // empty: none
    mode_t mode;
    mode_t plain;
  };
  const Case cases[] = {
      {"no ACL", "", 0664, 0664},
      {"an ACL of the mode alone", aclBytes({{kUserObj, 6, 0}, {kGroupObj, 6, 0}, {kOther, 4, 0}}),
       0664, 0664},
      {"mask rw-, group r--", kNamedWriterAcl, 0664, 0644},
      {"mask r--, group rw-",
       aclBytes({{kUserObj, 7, 0}, {kGroupObj, 6, 0}, {kMask, 4, 0}, {kOther, 0, 0}}), 0740, 0740},
      {"mask rwx, group ---",
       aclBytes(
           {{kUserObj, 6, 0}, {kUser, 7, 1}, {kGroupObj, 0, 0}, {kMask, 7, 0}, {kOther, 1, 0}}),
       0671, 0601},
      {"an ACL past understanding", std::string("\1\0\0\0", 4), 0664, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::OsOverride keep;
    FakeAttributes::reset();
    FakeAttributes::install();
    if (!c.acl.empty()) {
      FakeAttributes::values["system.posix_acl_access"] = c.acl;
    }
    CarriedRights rights;
    ASSERT_EQ(readCarriedRightsAt("F", &rights), 0);
    struct stat st {};
    st.st_mode = S_IFREG | S_ISUID | c.mode;
    EXPECT_EQ(plainModeBits(st, rights), c.plain) << std::oct << plainModeBits(st, rights);
  }
}

// What the new file's file system or policy refuses is left out and the
// rest goes on; a refusal of another kind stops there. An ACL the
// directory's default lent the new file goes where the old file had none.
TEST_F(CarriedRightsTest, ApplyingLeavesOutWhatIsRefusedAndRemovesAnInheritedAcl) {
  FakeAttributes::values = {
      {"security.selinux", "label"}, {"system.posix_acl_access", kNamedWriterAcl}, {"user.a", "1"}};
  CarriedRights rights;
  ASSERT_EQ(readCarriedRightsAt("F", &rights), 0);
  for (int refused : {ENOTSUP, ENOSYS, EPERM, EACCES, EINVAL, E2BIG, ENOSPC, EDQUOT, ERANGE}) {
    SCOPED_TRACE(std::strerror(refused));
    FakeAttributes::set.clear();
    FakeAttributes::setErrors = {{"system.posix_acl_access", refused}};
    EXPECT_EQ(applyCarriedRights(3, rights, true), 0);
    EXPECT_EQ(FakeAttributes::set, (std::vector<std::string>{"security.selinux", "user.a"}));
    EXPECT_TRUE(FakeAttributes::removed.empty()) << "the old file has an ACL of its own";
  }
  FakeAttributes::setErrors = {{"security.selinux", EIO}};
  EXPECT_EQ(applyCarriedRights(3, rights, false), EIO);

  CarriedRights none;
  FakeAttributes::calls = 0;
  EXPECT_EQ(applyCarriedRights(3, none, false), 0);
  EXPECT_EQ(FakeAttributes::calls, 0) << "nothing to carry costs nothing";
  EXPECT_EQ(applyCarriedRights(3, none, true), 0);
  EXPECT_EQ(FakeAttributes::removed, std::vector<std::string>{"system.posix_acl_access"});
  for (const auto& [err, result] :
       std::vector<std::pair<int, int>>{{ENODATA, 0}, {ENOTSUP, 0}, {EPERM, EPERM}, {EIO, EIO}}) {
    FakeAttributes::removeError = err;
    EXPECT_EQ(applyCarriedRights(3, none, true), result) << std::strerror(err);
  }
}

// On the machine's own file system: a file made to take another's place
// gets its ACL, its user. attributes and the mode the ACL gives, by the
// calls a run makes (takeOwnerAndMode()).
TEST(CarriedRights, ANewFileTakesTheOldOnesAclAndAttributes) {
  test::CurrentTempDir dir;
  forgetRunFacts();
  test::writeFile("OLD", "old");
  ASSERT_EQ(chmod("OLD", 0644), 0);
  if (setxattr("OLD", "system.posix_acl_access", kNamedWriterAcl.data(), kNamedWriterAcl.size(),
               0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  if (setxattr("OLD", "user.host", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user. attributes here: " << std::strerror(errno);
  }
  struct stat old {};
  ASSERT_EQ(stat("OLD", &old), 0);
  ASSERT_EQ(old.st_mode & 0777, 0664u) << "the mask shows as the group's bits";
  CarriedRights rights;
  ASSERT_EQ(readCarriedRightsAt("OLD", &rights), 0);
  const mode_t made = plainModeBits(old, rights);
  int fd = open("NEW", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, made);
  ASSERT_GE(fd, 0);
  {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & S_IWGRP, 0u) << "made with group write before the ACL was set";
  }
  EXPECT_EQ(takeOwnerAndMode(fd, old, rights, static_cast<int>(made)), 0);
  ASSERT_EQ(close(fd), 0);
  auto attribute = [](const char* path, const char* name) {
    char value[256];
    ssize_t n = getxattr(path, name, value, sizeof value);
    return n < 0 ? std::string("none: ") + std::strerror(errno)
                 : std::string(value, static_cast<size_t>(n));
  };
  EXPECT_EQ(attribute("NEW", "system.posix_acl_access"),
            attribute("OLD", "system.posix_acl_access"));
  EXPECT_EQ(attribute("NEW", "user.host"), "kept");
  struct stat now {};
  ASSERT_EQ(stat("NEW", &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0664u);
  forgetRunFacts();
}

// A file system that keeps no modes (FAT) refuses the chmod in words of
// its own, and the new file goes on without them; any other refusal
// stops the take-over with its errno.
TEST(CarriedRights, ARefusedModeStopsTheTakeOverUnlessTheFileSystemKeepsNone) {
  test::CurrentTempDir dir;
  test::OsOverride keep;
  forgetRunFacts();
  test::writeFile("OLD", "old");
  ASSERT_EQ(chmod("OLD", 0640), 0);
  struct stat old {};
  ASSERT_EQ(stat("OLD", &old), 0);
  static int chmodAnswer = 0;
  os.fchmod = [](int, mode_t) {
    errno = chmodAnswer;
    return -1;
  };
  for (const auto& [err, result] :
       std::vector<std::pair<int, int>>{{EPERM, 0}, {EOPNOTSUPP, 0}, {EIO, EIO}, {EROFS, EROFS}}) {
    chmodAnswer = err;
    int fd = open("NEW", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(takeOwnerAndMode(fd, old, CarriedRights{}), result) << std::strerror(err);
    ASSERT_EQ(close(fd), 0);
  }
  forgetRunFacts();
}

// A file whose rights cannot be listed is not replaced: the rewrite would
// drop them unseen. The write fails as a read of the old file does, and
// the old file stays, with no temporary beside it.
TEST(CarriedRights, ARewriteStopsWhereTheOldFilesRightsCannotBeRead) {
  test::CurrentTempDir dir;
  lineFilesReset();
  storeReset();
  test::writeFile("LANGUAGE.001", "old\r\n");
  {
    test::OsOverride keep;
    os.llistxattr = [](const char*, char*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    int n = availableFileNumber();
    EXPECT_EQ(test::raisedNumber([n] { openFile("LANGUAGE.001", n, FileMode::kWrite); }),
              errorNumberFor(OsOp::kOpenRead, EIO));
  }
  lineFilesReset();
  storeReset();
  EXPECT_EQ(test::readFile("LANGUAGE.001"), "old\r\n");
  EXPECT_EQ(test::listDirectory(dir.path), std::vector<std::string>{"LANGUAGE.001"});
}

// A file with no old one in its place gets what any new file gets: 0666
// under the umask, and no attribute to carry.
TEST(CarriedRights, AFileWithNoOldOneTakesTheUmask) {
  test::CurrentTempDir dir;
  lineFilesReset();
  storeReset();
  forgetRunFacts();
  const mode_t old = ::umask(022);
  int n = availableFileNumber();
  openFile("LANGUAGE.001", n, FileMode::kWrite);
  writeLine(n, "new");
  closeFile(n);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(stat("LANGUAGE.001", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  lineFilesReset();
  storeReset();
  forgetRunFacts();
}

}  // namespace
}  // namespace peldron
