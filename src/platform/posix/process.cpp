// Processes for POSIX. A program is started by a double fork: the intermediate child starts
// a new session, forks the program and exits at once, so the program is adopted by init and
// never becomes our zombie. A close-on-exec pipe tells the caller whether the exec worked.
// Priority classes are nice values (Normal 0, High -5, Realtime -10); lowering the nice value
// needs a privilege, and without it the class is left as it was.

#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/posix/posix.h"

extern char** environ;

namespace zel::platform {
namespace {

int NiceValue(PriorityClass priorityClass) {
  switch (priorityClass) {
    case PriorityClass::kNormal:
      return 0;
    case PriorityClass::kHigh:
      return -5;
    case PriorityClass::kRealtime:
      return -10;
  }
  return 0;
}

// Where this very function lives decides the module.
void ModuleMarker() {}

std::string ReadSelfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

// The absolute path of the file mapped at `address`, from the kernel's list of mappings. The
// loader's names are not enough: a library's is as given to dlopen (perhaps relative to a
// directory that is no longer current), the main program's is argv[0].
std::string MappedFileAt(uintptr_t address) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  std::string file;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    int pathAt = 0;
    // start-end perms offset dev inode path
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2) continue;
    if (address < start || address >= end || pathAt == 0 || line[pathAt] != '/') continue;
    file = line + pathAt;
    while (!file.empty() && file.back() == '\n') file.pop_back();
    // A file replaced since it was loaded still names the right directory.
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.size() > kDeleted.size() &&
        file.compare(file.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      file.resize(file.size() - kDeleted.size());
    }
    break;
  }
  std::fclose(maps);
  return file;
}

// Runs in the forked children: only async-signal-safe calls from here on.
[[noreturn]] void ExecProgram(const char* path, char* const* argv, int statusFd, int nice,
                              int maxFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    if (devNull > 2) close(devNull);
  }
  // Every other inherited descriptor closes at exec; the status pipe stays open until then.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < maxFd; ++fd) {
      if (fd != statusFd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);  // best effort
  execve(path, argv, environ);
  int error = errno;
  ssize_t ignored = write(statusFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string ModuleDirectory() {
  const auto address = reinterpret_cast<uintptr_t>(&ModuleMarker);
  std::string file = MappedFileAt(address);
  if (file.empty()) {
    // Without /proc: the loader's own record of the module.
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
      char resolved[PATH_MAX];
      if (realpath(map->l_name, resolved) != nullptr) file = resolved;
    } else {
      file = ReadSelfExe();
    }
  }
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

bool StartProgramBesideModule(const char* programName, PriorityClass priorityClass) {
  if (programName == nullptr || programName[0] == '\0' || std::strchr(programName, '/') != nullptr)
    return false;
  std::string directory = ModuleDirectory();
  if (directory.empty()) return false;
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += programName;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return false;

  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::string argv0(programName);
  char* argv[] = {argv0.data(), nullptr};
  int nice = NiceValue(priorityClass);
  rlimit files{};
  int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                  ? static_cast<int>(files.rlim_cur)
                  : 65536;
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;

  pid_t intermediate = fork();
  if (intermediate < 0) {
    close(status[0]);
    close(status[1]);
    return false;
  }
  if (intermediate == 0) {
    close(status[0]);
    setsid();
    pid_t program = fork();
    if (program == 0) ExecProgram(path.c_str(), argv, status[1], nice, maxFd);
    if (program < 0) {
      int error = errno;
      ssize_t ignored = write(status[1], &error, sizeof error);
      (void)ignored;
    }
    _exit(0);
  }

  close(status[1]);
  posix::RetryOnEintr([&] { return waitpid(intermediate, nullptr, 0); });
  // End of file: the exec succeeded (the pipe closed with it). An errno: it failed.
  int error = 0;
  ssize_t n = posix::RetryOnEintr([&] { return read(status[0], &error, sizeof error); });
  close(status[0]);
  return n == 0;
}

bool SetOwnPriorityClass(PriorityClass priorityClass) {
  // The nice value belongs to each thread on Linux: apply it to all of them.
  int nice = NiceValue(priorityClass);
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return setpriority(PRIO_PROCESS, 0, nice) == 0;
  bool ok = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    id_t tid = static_cast<id_t>(strtoul(entry->d_name, nullptr, 10));
    // A thread that ended meanwhile (ESRCH) does not count as a refusal.
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) ok = false;
  }
  closedir(tasks);
  return ok;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace zel::platform
