// The POSIX backend's runtime directory of named objects: private to its user, refused when
// planted, one per prefix however the prefix is spelt.

#include "platform/posix/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for a scope (unset when `value` is null).
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten, so the destructor can put it back; nested
  // ScopedEnvs are destroyed in reverse order, so each restores what the one before it set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable when it was unset before construction, rather
  // than leaving it set to an empty string.
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty means the variable did not exist, which is different from a variable set to "".
  std::optional<std::string> previous_;
};

// A fresh prefix whose runtime root is a directory of the test, where it may plant
// directories of the wrong kind, owner or mode.
class RuntimeDirTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so prefix_ exists before root_ is derived from it.
  // ZEL_RUNTIME_ROOT points at root_ before any test body asks for the runtime directory. made_
  // keeps the create_directory result for the body to check with ASSERT_TRUE, because a fatal
  // assertion cannot be used in a constructor.
  RuntimeDirTest()
      : root_(prefix_.Path() + "/root"),
        made_(fs::create_directory(root_)),
        env_("ZEL_RUNTIME_ROOT", root_.c_str()) {}

  // For example, ".../root/zel-1000-1a2b3c4d/" becomes ".../root/zel-1000-1a2b3c4d". lstat,
  // symlink and file creation then act on the entry itself; a trailing slash would force the name
  // to resolve as a directory.
  std::string DirPath() const {
    std::string p = posix::RuntimeDirectoryPath();
    return p.substr(0, p.size() - 1);  // without the trailing '/'
  }

  // Every kind of named object fails closed.
  void ExpectNamedObjectsRefused(const std::string& what) {
    // -1 is the expected result; the close only matters when the expectation has already failed,
    // and it keeps a descriptor from leaking into the next case.
    int fd = posix::OpenRuntimeDirectory();
    EXPECT_EQ(fd, -1) << what;
    if (fd >= 0) close(fd);
    // Each kind of named object is tried in turn: shared memory creation and lookup, the named
    // mutex and the named event. None may open while the directory is wrong.
    EXPECT_FALSE(SharedMemory::CreateOrOpen("ConnectMgrMem", 40680).IsOpen()) << what;
    EXPECT_FALSE(SharedMemory::Exists("ConnectMgrMem")) << what;
    EXPECT_FALSE(NamedMutex("ConxnMutex").IsOpen()) << what;
    EXPECT_FALSE(Event::CreateNamed("ZEL_SendOkEvent00").IsOpen()) << what;
  }

  test::TempPrefix prefix_;
  std::string root_;
  bool made_;
  ScopedEnv env_;
};

TEST_F(RuntimeDirTest, CreatedPrivateWhateverTheUmask) {
  ASSERT_TRUE(made_);
  std::string path = posix::RuntimeDirectoryPath();
  // The regex_replace escapes regex metacharacters in root_, so a temporary path containing '.' or
  // '+' matches literally. The expected form is "<root>/zel-<euid>-<8 hex digits>/".
  std::regex form(std::regex_replace(root_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  "/zel-" + std::to_string(geteuid()) + "-[0-9a-f]{8}/");
  EXPECT_TRUE(std::regex_match(path, form)) << path;

  // A umask of 0277 would strip the owner's write and search bits from any requested mode. The
  // directory must still end up 0700, so the test expects the mode to come out right regardless of
  // the umask. The old umask is restored at once so later steps are unaffected.
  mode_t old = umask(0277);
  int fd = posix::OpenRuntimeDirectory();
  umask(old);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(lstat(DirPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The 07777 mask also covers the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Objects are files in it, named as the objects.
  SharedMemory m = SharedMemory::CreateOrOpen("ConnectMgrMem", 40680);
  ASSERT_TRUE(m.IsOpen());
  EXPECT_TRUE(fs::is_regular_file(path + "ConnectMgrMem"));
}

// The expected root is XDG_RUNTIME_DIR only when it is absolute, exists and has mode exactly 0700;
// every other case falls back to /dev/shm. ZEL_RUNTIME_ROOT is unset so it cannot override either
// choice.
TEST(RuntimeRoot, TheUsersOwnRuntimeDirectoryWhenItIsPrivateElseDevShm) {
  test::TempPrefix prefix;
  const std::string session = prefix.Path() + "/session";
  ASSERT_TRUE(fs::create_directory(session));
  ScopedEnv noTestRoot("ZEL_RUNTIME_ROOT", nullptr);
  struct Case {
    const char* what;
    const char* xdg;  // null: unset
    mode_t mode;
    bool sessionRoot;  // else /dev/shm
  };
  const Case cases[] = {
      {"private session directory", session.c_str(), 0700, true},
      {"session directory others may enter", session.c_str(), 0755, false},
      {"session directory others may write", session.c_str(), 0733, false},
      {"no such directory", "/nonexistent/zel-session", 0700, false},
      {"relative path", "session", 0700, false},
      {"unset", nullptr, 0700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one session directory, so its mode is set for each case. The last three
    // cases use 0700, so they differ only in the variable itself.
    ASSERT_EQ(chmod(session.c_str(), c.mode), 0);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    const std::string path = posix::RuntimeDirectoryPath();
    const std::string root = c.sessionRoot ? session : std::string("/dev/shm");
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(path.rfind(root + "/zel-" + std::to_string(geteuid()) + "-", 0), 0u) << path;
  }
  // The test root wins over both.
  ScopedEnv xdg("XDG_RUNTIME_DIR", session.c_str());
  // The session directory is private and XDG_RUNTIME_DIR is set, so it would qualify; the check
  // shows that ZEL_RUNTIME_ROOT still takes precedence.
  ASSERT_EQ(chmod(session.c_str(), 0700), 0);
  ScopedEnv testRoot("ZEL_RUNTIME_ROOT", (prefix.Path() + "/root").c_str());
  EXPECT_EQ(posix::RuntimeDirectoryPath().rfind(prefix.Path() + "/root/zel-", 0), 0u);
}

// Each case plants an entry at the runtime directory's own path before anything creates it. Every
// named object must then be refused.
TEST_F(RuntimeDirTest, RefusedWhenNotAPrivateDirectoryOfOurs) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"symlink to a private directory",
       [&](const std::string& p) {
         // The target is private and ours, but a symlink standing at the directory's path is
         // refused all the same.
         std::string target = root_ + "/elsewhere";
         fs::create_directory(target);
         chmod(target.c_str(), 0700);
         fs::create_directory_symlink(target, p);
       }},
      {"mode 0755",
       [](const std::string& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0755);
       }},
      {"mode 0750",
       [](const std::string& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0750);
       }},
      {"mode 0500",
       [](const std::string& p) {
         // Mode 0500 is too restrictive rather than too open; it is refused like the others, so in
         // these cases only 0700 is accepted.
         fs::create_directory(p);
         chmod(p.c_str(), 0500);
       }},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "x"; }},
  };
  for (const Case& c : cases) {
    std::string p = DirPath();
    // This clears what the previous case planted. remove_all on a symlink removes the link and not
    // its target, which is why the target is removed separately.
    fs::remove_all(p);
    fs::remove_all(root_ + "/elsewhere");
    c.plant(p);
    ExpectNamedObjectsRefused(c.what);
  }
}

TEST_F(RuntimeDirTest, RefusedWhenOwnedByAnotherUser) {
  // Giving a file away with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  std::string p = DirPath();
  ASSERT_TRUE(fs::create_directory(p));
  ASSERT_EQ(chmod(p.c_str(), 0700), 0);
  ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);  // nobody
  ExpectNamedObjectsRefused("owned by nobody");
}

TEST_F(RuntimeDirTest, PlantedObjectFilesAreRefused) {
  int fd = posix::OpenRuntimeDirectory();
  ASSERT_GE(fd, 0);
  close(fd);
  // OpenRuntimeDirectory above has created the directory, so the symlink can be planted inside it
  // under the object's own name.
  std::string dir = posix::RuntimeDirectoryPath();
  std::string victim = prefix_.Path() + "/victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir + "ConnectMgrMem");
  EXPECT_FALSE(SharedMemory::CreateOrOpen("ConnectMgrMem", 40680).IsOpen());
  EXPECT_FALSE(SharedMemory::Exists("ConnectMgrMem"));
  // "keep me" is 7 bytes. Following the link to create a 40680-byte object would have changed that
  // size.
  EXPECT_EQ(fs::file_size(victim), 7u) << "the symlink's target was touched";

  if (geteuid() == 0) {
    std::string foreign = dir + "ConxnMutex";
    // The file is a plausible 4096 zero bytes; only its owner is wrong, and that alone must be
    // enough to refuse it.
    std::ofstream(foreign) << std::string(4096, '\0');
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(NamedMutex("ConxnMutex").IsOpen()) << "a file of another user was used";
  }
}

TEST(PathsTest, PrefixIsAbsoluteAndOneDirectoryHasOneRuntimeDirectory) {
  test::TempPrefix prefix;
  std::string base = prefix.Path();
  // The temporary path may pass through symlinks, so every expectation compares against the
  // resolved form.
  std::string canonical = fs::canonical(base).string();
  std::string runtime;
  {
    ScopedEnv env("ZEL_PREFIX", base.c_str());
    EXPECT_EQ(PrefixDirectory(), canonical);
    EXPECT_EQ(ConfigFilePath("VRXRP32.INI"), canonical + "/VRXRP32.INI");
    runtime = posix::RuntimeDirectoryPath();
  }
  // Every spelling of the same directory, including the nonexistent "sub/..", must give one prefix
  // and one runtime directory. Processes started with differently spelt prefixes therefore share
  // their named objects.
  for (std::string spelling : {base + "/", base + "/./", base + "/sub/..", base + "//"}) {
    ScopedEnv env("ZEL_PREFIX", spelling.c_str());
    EXPECT_EQ(PrefixDirectory(), canonical) << spelling;
    EXPECT_EQ(posix::RuntimeDirectoryPath(), runtime) << spelling;
  }
  {
    ScopedEnv env("ZEL_PREFIX", (base + "/other").c_str());
    EXPECT_NE(posix::RuntimeDirectoryPath(), runtime);
  }
  {
    // A relative prefix is resolved against the working directory at the time of the call. The old
    // working directory is restored before env is destroyed.
    std::string cwd = fs::current_path().string();
    fs::current_path(base);
    ScopedEnv env("ZEL_PREFIX", "relative/p");
    EXPECT_EQ(PrefixDirectory(), canonical + "/relative/p");
    fs::current_path(cwd);
  }
  {
    // With ZEL_PREFIX unset, the prefix falls back to $HOME/.zel.
    ScopedEnv unset("ZEL_PREFIX", nullptr);
    ScopedEnv home("HOME", base.c_str());
    EXPECT_EQ(PrefixDirectory(), canonical + "/.zel");
  }
  // An empty or null file name yields an empty path rather than the prefix directory.
  EXPECT_EQ(ConfigFilePath(""), "");
  EXPECT_EQ(ConfigFilePath(nullptr), "");
}

}  // namespace
}  // namespace zel::platform
