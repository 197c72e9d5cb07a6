// Descriptors and processes that are never lost: each is made and handed to
// its owner in one step of C++ (a descriptor to a file object, a started
// process to the list of its owner), so that an exception a signal
// handler of the program raises (which Python raises only between two
// steps of Python code, at once when a call returns during which the
// signal came) cannot come between the making and the owner. A file object
// dropped by such an exception closes its descriptor; a bare one would stay
// open (and an unnamed output file's space with it) for the rest of the
// process, and a process nobody knows of would never be reaped.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <tuple>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <sys/prctl.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

#include "kestrava/pyhelpers.hpp"

namespace py = pybind11;

namespace {

[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  if (path) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  else PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// io.FileIO(fd, mode) owning fd; fd is closed when the object cannot be made.
py::object file_object(int fd, const char *mode, const py::handle &name) {
  PyObject *io = PyImport_ImportModule("io");
  PyObject *f = io ? PyObject_CallMethod(io, "FileIO", "isi", fd, mode, 1) : nullptr;
  Py_XDECREF(io);
  if (!f) {
    ::close(fd);
    throw py::error_already_set();
  }
  py::object file = py::reinterpret_steal<py::object>(f);
  if (name && !name.is_none() && PyObject_SetAttrString(f, "name", name.ptr()) != 0) throw py::error_already_set();
  return file;
}

// fd moved to lowest or above, or -1 with errno set (fd is closed either
// way when it is moved). Above the standard streams: in a process started
// with one of them closed, one on 0, 1 or 2 would be taken for it.
int at_least(int fd, int lowest) {
  if (fd >= lowest) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// ---- processes ------------------------------------------------------------------
//
// A program may wait for all its children (os.wait() until there are none,
// as supervisors and shells do), and its SIGCHLD handler may reap whatever
// ends. A process started here is therefore never the program's child in
// that sense: it is started, and reaped, by a keeper, a "clone" child of
// this process's whose end sends no signal and which only a wait with
// __WALL sees. (A child that runs a program of its own cannot be one: the
// kernel makes every process that execs a plain child again.) The keeper
// shares this process's memory (no copy of it is made), holds none of its
// descriptors, takes no signal and, once the process is started, makes
// system calls only, with no C library between (the thread whose state
// the library would use is this process's, and runs): it starts the
// process, waits for its end, reaps it and ends. So the process is reaped when it ends, also
// where the program ignores SIGCHLD or reaps every child it meets, and
// where this process ends without its exit hooks (the keeper is then left
// to the system's reaper of orphans, as any process is).

#if defined(__x86_64__)
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
// (Elsewhere through the C library's syscall(), whose errno on a failure
// is the starting thread's.)
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long result = ::syscall(number, a, b, c, d, e);
  return result < 0 ? -errno : result;
}
#endif

// What the started process does before it runs its program (only calls
// that are safe in a child of a threaded process). A step that fails says
// so on its standard error, which the caller reads: "\0spawn <errno> <step>\n".
struct Start {
  const char *path;
  char *const *argv;
  char *const *envp;
  const std::vector<std::pair<int, int>> *moves;
  int highest = 2;      // the highest descriptor the child keeps
  int fd_limit = 1024;  // without close_range, the descriptors below it are closed one by one
};

[[noreturn]] void run_child(const Start &s) {
  auto fail = [](const char *step) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%cspawn %d %s\n", 0, errno, step);
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    ::_exit(127);
  };
  // Every signal at its default action, in a process group of its own.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signum = 1; signum < NSIG; ++signum) ::sigaction(signum, &default_action, nullptr);
  ::setpgid(0, 0);
  for (const auto &[fd, target] : *s.moves) ::dup2(fd, target);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail("/dev/null");
  for (int stream = 0; stream < 3; ++stream) {
    bool moved = false;
    for (const auto &move : *s.moves) moved = moved || move.second == stream;
    if (!moved && null != stream) ::dup2(null, stream);
  }
  // Nothing else of this process's: a descriptor the program left
  // inheritable (a listening socket, a pipe's end) stays the program's.
  if (::syscall(SYS_close_range, s.highest + 1, ~0U, 0) != 0)
    for (int fd = s.highest + 1; fd < s.fd_limit; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.path, s.argv, s.envp);
  fail("exec");
  ::_exit(127);
}

// The keeper's record, in memory of its own that stays until the keeper has
// been reaped (it runs on the stack that follows).
struct Keeper {
  int go = 0;            // 1 once the starting thread does nothing but wait (a futex word)
  int started = 0;       // the process's pid, or -errno; 0 until then (a futex word)
  int acknowledged = 0;  // 1 once this process has its pidfd: not reaped before (a futex word)
  int status = -1;       // its wait status, once reaped
  int fd_limit = 1024;   // as Start's
  const Start *start = nullptr;
};
// Its memory: the record, the started process's stack (until it runs its
// program), the keeper's own stack.
constexpr size_t KEEPER_BYTES = size_t(160) << 10, CHILD_STACK_TOP = size_t(128) << 10;

void wait_while_zero(int *word) {
  while (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0) raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, 0, 0, 0);
}

void store_and_wake(int *word, int value) {
  __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
  raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, 1, 0, 0);
}

int child_main(void *arg) { run_child(*static_cast<Keeper *>(arg)->start); }

int keeper_main(void *arg) {
  Keeper &k = *static_cast<Keeper *>(arg);
  raw_syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  // The process starts as posix_spawn starts one: in this memory, on a
  // stack of its own, the keeper stopped until it runs its program. The
  // thread that started the keeper does nothing but wait meanwhile (in a
  // futex, whose call leaves its errno alone), so the C library's calls in
  // the process may use that thread's state, as a posix_spawn child uses
  // its parent's.
  wait_while_zero(&k.go);
  char *stack_top = reinterpret_cast<char *>(&k) + CHILD_STACK_TOP;
  long pid = ::clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &k);
  if (pid < 0) pid = -errno;
  store_and_wake(&k.started, static_cast<int>(pid));
  // None of this process's descriptors: were it to hold the end of a pipe,
  // the process at its other end would never see it close.
  if (raw_syscall(SYS_close_range, 0, ~0U, 0) != 0)
    for (int fd = 0; fd < k.fd_limit; ++fd) raw_syscall(SYS_close, fd);
  if (pid < 0) return 1;
  wait_while_zero(&k.acknowledged);
  // Every process of its own ended and reaped: the process, and what it
  // leaves (a child of its that outlives it comes to the keeper, a
  // subreaper, rather than to the system's reaper of orphans).
  int status = 0;
  for (long ended; (ended = raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), __WALL, 0, 0)) != -ECHILD;)
    if (ended == pid) __atomic_store_n(&k.status, status, __ATOMIC_SEQ_CST);
  return 0;
}

// A started process's keeper, as Python holds it: reaped (and its memory
// freed) once, by reap(); a keeper dropped unreaped keeps its memory, on
// which it may still run.
class KeeperHandle {
 public:
  KeeperHandle(pid_t pid, int pidfd, void *memory) : pid_(pid), pidfd_(pidfd), memory_(memory) {}
  KeeperHandle(const KeeperHandle &) = delete;
  ~KeeperHandle() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Waits for the keeper's end (its process reaped), reaps it, frees its
  // memory: the process's exit code (minus the signal that ended it).
  py::object reap() {
    if (memory_ == nullptr) return py::none();
    siginfo_t info;
    while (true) {
      int result, err;
      Py_BEGIN_ALLOW_THREADS
      result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | __WALL);
      err = errno;
      Py_END_ALLOW_THREADS
      if (result == 0 || err == ECHILD) break;
      if (err != EINTR) raise_os_error(err, py::handle());
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    const int status = static_cast<Keeper *>(memory_)->status;
    release();
    if (status == -1) return py::none();
    return py::int_(WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status));
  }

  // Whether the keeper has ended (its process has, then).
  bool ended() const {
    if (memory_ == nullptr) return true;
    siginfo_t info{};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    return result != 0 || info.si_pid != 0;
  }

  // In a forked child: the keeper is the parent's.
  void forget() { release(); }

  bool closed() const { return memory_ == nullptr; }
  int fileno() const { return pidfd_; }
  pid_t pid() const { return pid_; }

 private:
  void release() {
    if (memory_ != nullptr) ::munmap(memory_, KEEPER_BYTES);
    memory_ = nullptr;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  pid_t pid_;
  int pidfd_;
  void *memory_;
};

// Starts s's process through a keeper (see above): its pid and pidfd (-1 on
// a kernel without them), and the keeper. OSError where it cannot start;
// that its program could not be run is said on its standard error.
std::tuple<pid_t, int, std::unique_ptr<KeeperHandle>> start_kept(const Start &s) {
  void *memory = ::mmap(nullptr, KEEPER_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) raise_os_error(errno, py::handle());
  Keeper *k = new (memory) Keeper;
  k->start = &s;
  k->fd_limit = s.fd_limit;
  // The keeper takes no signal, ever (it blocks them all from its start).
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  char *top = static_cast<char *>(memory) + KEEPER_BYTES;
  int keeper_pidfd = -1;
  pid_t keeper = ::clone(keeper_main, top, CLONE_VM | CLONE_PIDFD, k, &keeper_pidfd);
  if (keeper < 0 && errno == EINVAL) keeper = ::clone(keeper_main, top, CLONE_VM, k);  // (no CLONE_PIDFD)
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper < 0) {
    ::munmap(memory, KEEPER_BYTES);
    raise_os_error(clone_err, py::handle());
  }
  if (keeper_pidfd >= 0) keeper_pidfd = at_least(keeper_pidfd, 3);
  auto handle = std::make_unique<KeeperHandle>(keeper, keeper_pidfd, memory);
  // Until the process has started (a millisecond), this thread only waits.
  store_and_wake(&k->go, 1);
  wait_while_zero(&k->started);
  const int started = k->started;
  if (started < 0) {
    handle->reap();
    raise_os_error(-started, py::handle());
  }
  // Its pidfd, before the keeper may reap it (its pid is its own until then).
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started, 0));
  if (pidfd >= 0) pidfd = at_least(pidfd, 3);
#endif
  store_and_wake(&k->acknowledged, 1);
  return {started, pidfd, std::move(handle)};
}


std::vector<std::string> texts(const py::handle &sequence) {
  std::vector<std::string> out;
  for (const py::handle item : sequence) out.push_back(kestrava::path_bytes(item));
  return out;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The output file, made, written and put in place (or removed) inside one
// call: between the making and the end no Python code runs but the
// program's signal handlers, which run where the call lets them and whose
// exception it meets as a return code, so no exception of the program's
// can leave the file, its name or its descriptor behind. While the data is
// written the interpreter's lock is let go, as a Python file's write does.

// Where the file system makes no unnamed files (or the system none at all).
bool no_unnamed_files(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT || err == ENOSYS;
}

// A hidden name in directory, unlikely to be taken: ".kestrava-<16 hex>.tmp".
std::string hidden_name(const std::string &directory) {
  std::random_device draw;  // (the system's random source: no state a forked child shares)
  const unsigned long long bits = (static_cast<unsigned long long>(draw()) << 32) ^ draw();
  char name[32];
  std::snprintf(name, sizeof name, ".kestrava-%016llx.tmp", bits);
  return directory + (!directory.empty() && directory.back() == '/' ? "" : "/") + name;
}

// The first hidden name in dir that take(name) takes (false with errno
// EEXIST: the name is taken, another is tried; at most 100): OSError
// naming shown for another errno, FileExistsError where none is free.
template <class Take>
std::string free_hidden_name(const std::string &dir, const py::handle &shown, Take take) {
  for (int i = 0; i < 100; ++i) {
    std::string candidate = hidden_name(dir);
    if (take(candidate)) return candidate;
    if (errno != EEXIST) raise_os_error(errno, shown);
  }
  PyErr_SetObject(PyExc_FileExistsError, py::make_tuple(EEXIST, "no free temporary name", shown).ptr());
  throw py::error_already_set();
}

// open(path, flags | O_CLOEXEC, mode), again where a signal interrupted it
// (a Python handler runs when the call is over).
int open_retrying(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new file of the output's, removed with its name (while that is still
// this file) and closed when it goes out of scope, whatever the way out.
struct NewFile {
  int fd = -1;
  std::string name;  // its hidden name, while it has one

  NewFile() = default;
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  ~NewFile() {
    if (!name.empty()) {
      struct stat named, held;
      if (::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino)
        ::unlink(name.c_str());
    }
    if (fd >= 0) ::close(fd);
  }

  // Makes the file in dir (shown as directory): unnamed where allowed and
  // possible, else under a hidden name. Whether it is unnamed.
  bool make(const std::string &dir, const py::handle &directory, bool unnamed, mode_t mode) {
    if (unnamed) {
      fd = open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY, mode);
      if (fd >= 0) return true;
      if (!no_unnamed_files(errno)) raise_os_error(errno, directory);
    }
    name = free_hidden_name(dir, directory, [&](const std::string &candidate) {
      fd = open_retrying(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
      return fd >= 0;
    });
    return false;
  }

  // Gives the unnamed file the name path (linkat through /proc follows the
  // link to the open file: the way to name it without privileges); errno
  // where it cannot.
  bool link(const std::string &path) const {
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
};

// The data is written in pieces of this size (a few milliseconds each).
constexpr size_t WRITE_PIECE = size_t(8) << 20;

// 0, or the errno of the first write that failed.
int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The file systems' answers to a rename flag they do not know.
bool flag_unknown(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

int rename_with(const std::string &from, const std::string &to, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

constexpr unsigned int kNoReplace = 1u << 0;  // RENAME_NOREPLACE
constexpr unsigned int kExchange = 1u << 1;   // RENAME_EXCHANGE

// Why what is at path may not be replaced by the output, as the output's
// check before the conversion says it; "" for a bxn file or an empty
// regular file (or nothing at all). It is looked at without following a
// link, and read (8 bytes) only as a regular file opened without blocking.
std::string not_replaceable(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : std::string("it cannot be looked at (") +
                                                                        std::strerror(errno) + "), and is left as it is";
  const auto kind = [](mode_t m) -> std::string {
    if (S_ISDIR(m)) return "a directory";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISLNK(m)) return "a symbolic link";
    return "not a regular file";
  };
  if (!S_ISREG(st.st_mode)) return "it is " + kind(st.st_mode) + ", and is left as it is";
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0);
  if (fd < 0) return std::string("it cannot be read to tell whether it is a bxn file (") + std::strerror(errno) +
                     "), and is left as it is";
  char head[8];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);  // (what was opened)
  ::close(fd);
  if (!regular) return "it is " + kind(st.st_mode) + ", and is left as it is";
  if (n < 0)
    return std::string("it cannot be read to tell whether it is a bxn file (") + std::strerror(err) +
           "), and is left as it is";
  if (n > 0 && (n < 8 || std::memcmp(head + 4, "BXNx", 4) != 0))
    return "it exists and is not a bxn file, and is left as it is";
  return "";
}

[[noreturn]] void refuse_replacing(const std::string &why, const py::handle &target) {
  PyErr_SetObject(PyExc_FileExistsError, py::make_tuple(EEXIST, kestrava::to_pystr(why), target).ptr());
  throw py::error_already_set();
}

// Puts the new file f, which has the hidden name f.name, in place of `to`.
// Only a bxn file or an empty regular file is replaced (as the output's
// check before the conversion asked), and the check holds at the step that
// replaces: a file, FIFO or anything else that came to `to` meanwhile is
// left as it is (FileExistsError, whose text says why). How:
// - nothing at `to`: a rename that never replaces (RENAME_NOREPLACE, or a
//   link and an unlink where the file system has no such rename): a thing
//   that comes meanwhile makes it fail, and is then looked at as below;
// - something there: the two are exchanged in one step (RENAME_EXCHANGE),
//   and what was there, now under the hidden name, is looked at: a file
//   that may be replaced is removed; anything else is exchanged back at
//   once, and the new file removed. For those microseconds the new file is
//   at `to` and the other under the hidden name; nothing is lost either way.
// - a file system without the exchange (NFS among them): what is there is
//   looked at, then renamed over: a thing that comes in the microseconds
//   between the look and the rename is replaced.
// Before an exchange the new file's write-back is started, as ext4 and
// Btrfs start it themselves when a rename replaces a file (so that after a
// crash the file at `to` is the old one or the new one whole, not an empty
// one): the exchange is no rename over a file for them.
void put_in_place(NewFile &f, const std::string &to, const py::handle &target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat there;
    if (::lstat(to.c_str(), &there) != 0 && errno == ENOENT) {
      if (rename_with(f.name, to, kNoReplace) == 0) return;
      if (errno == EEXIST) continue;
      if (!flag_unknown(errno)) raise_os_error(errno, target);
      if (::link(f.name.c_str(), to.c_str()) == 0) {
        ::unlink(f.name.c_str());
        return;
      }
      if (errno == EEXIST) continue;
      if (errno != EPERM && errno != EOPNOTSUPP) raise_os_error(errno, target);  // (no hard links there)
    } else {
      ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      if (rename_with(f.name, to, kExchange) == 0) {
        const std::string why = not_replaceable(f.name);
        if (why.empty()) {
          ::unlink(f.name.c_str());  // the old file
          return;
        }
        if (rename_with(f.name, to, kExchange) != 0)
          raise_os_error(errno, target);  // (not reached: the same exchange just worked; both stay, named)
        refuse_replacing(why, target);
      }
      if (errno == ENOENT) continue;  // gone meanwhile
      if (!flag_unknown(errno)) raise_os_error(errno, target);
    }
    const std::string why = not_replaceable(to);
    if (!why.empty()) refuse_replacing(why, target);
    if (::rename(f.name.c_str(), to.c_str()) != 0) raise_os_error(errno, target);
    return;
  }
  raise_os_error(EBUSY, target);  // (something is made and removed at `to` all the time)
}

bool write_new_file(const py::handle &directory, const py::handle &target, const py::handle &data, int mode,
                    bool unnamed, const py::handle &written) {
  // All that could run Python code but the signal handlers is done before the file is made.
  const std::string dir = kestrava::path_bytes(directory), to = kestrava::path_bytes(target);
  if (!PyList_Check(written.ptr())) throw py::type_error("written must be a list");
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  struct Release {
    Py_buffer *view;
    bool held = true;  // false while the interpreter's lock is let go
    ~Release() {
      if (held) PyBuffer_Release(view);
    }
  } release{&view};

  NewFile f;
  // A new file gets the mode an ordinary open() gives (the umask applied
  // by the kernel); one that replaces a file is private until it has that
  // file's mode.
  unnamed = f.make(dir, directory, unnamed, mode < 0 ? 0666 : 0600);
  if (mode >= 0 && ::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) raise_os_error(errno, target);
  const char *bytes = static_cast<const char *>(view.buf);
  for (size_t done = 0, size = static_cast<size_t>(view.len); done < size;) {
    const size_t piece = std::min(WRITE_PIECE, size - done);
    release.held = false;
    // If the interpreter ends meanwhile, taking the lock back ends this
    // thread: f is removed and closed as its stack unwinds.
    PyThreadState *state = PyEval_SaveThread();
    const int err = write_all(f.fd, bytes + done, piece);
    PyEval_RestoreThread(state);
    release.held = true;
    if (err != 0) raise_os_error(err, target);
    done += piece;
    // The program's signal handlers run between two pieces, as they would
    // between two writes of Python's: one that raises ends the write here,
    // and f is removed.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) raise_os_error(errno, target);
  py::tuple id = py::make_tuple(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  if (PyList_Append(written.ptr(), id.ptr()) != 0) throw py::error_already_set();
  if (unnamed) {
    // Where there is no file to replace, the unnamed file becomes the
    // target itself (a link never replaces); where one is there (or comes
    // meanwhile), it is given a hidden name to be put in its place.
    struct stat existing;
    if (::lstat(to.c_str(), &existing) != 0 && errno == ENOENT) {
      if (f.link(to)) return true;
      if (errno != EEXIST) raise_os_error(errno, target);
    }
    f.name = free_hidden_name(dir, target, [&](const std::string &candidate) { return f.link(candidate); });
  }
  put_in_place(f, to, target);
  f.name.clear();  // it is the target now
  return unnamed;
}

}  // namespace

void bind_descriptors(py::module_ &m) {
  m.def(
      "open_file",
      [](const py::object &path, int flags, int mode) {
        const std::string p = kestrava::path_bytes(path);
        const int fd = open_retrying(p.c_str(), flags, mode);
        if (fd < 0) raise_os_error(errno, path);
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        return file_object(fd, write ? "wb" : "rb", path);
      },
      py::arg("path"), py::arg("flags"), py::arg("mode") = 0666,
      "os.open(path, flags | O_CLOEXEC, mode) given at once to an io.FileIO that owns the descriptor (its name "
      "is path): no exception can come between the two.");
  m.def(
      "try_new_file",
      [](const py::handle &directory, bool unnamed) {
        const std::string dir = kestrava::path_bytes(directory);
        NewFile f;
        return f.make(dir, directory, unnamed, 0600);  // removed again by f on the way out
      },
      py::arg("directory"), py::arg("unnamed"),
      "Makes a new file in directory as write_new_file does and removes it again, in one step: OSError naming "
      "directory where none can be made. Returns whether it was unnamed.");
  m.def("write_new_file", &write_new_file, py::arg("directory"), py::arg("target"), py::arg("data"),
        py::arg("mode"), py::arg("unnamed"), py::arg("written"),
        "Writes data (a buffer) to a new file in directory and puts it in place of target (a file of that "
        "directory), in one step that no exception of Python's can cut: when it returns, the new file is in "
        "place and nothing else is left; when it raises, nothing it made is left and target is as it was. While "
        "it is written the new file is unnamed (O_TMPFILE) where unnamed is true and the file system makes such "
        "files, else it has a hidden name (.kestrava-*.tmp). It gets the mode an ordinary open() gives (mode "
        "-1), or mode. Its (device, inode) is appended to the list written once it is whole, before it is put in "
        "place. Only a bxn file or an empty regular file at target is replaced, checked at the step that replaces "
        "it: anything else there raises FileExistsError saying what it is, and is left as it is. OSError names "
        "directory where no new file can be made there, else target. Returns whether the file was unnamed.");
  m.def(
      "pipe",
      [](int lowest, const py::object &made) {
        if (!made.is_none() && !PyList_Check(made.ptr())) throw py::type_error("made must be a list");
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) raise_os_error(errno, py::handle());
        for (int &end : ends) {
          end = at_least(end, lowest < 3 ? 3 : lowest);
          if (end < 0) {
            const int err = errno;
            for (int other : ends)
              if (other >= 0) ::close(other);
            raise_os_error(err, py::handle());
          }
        }
        py::object read;
        try {
          read = file_object(ends[0], "rb", py::handle());
        } catch (...) {
          ::close(ends[1]);
          throw;
        }
        py::object write;
        try {
          write = file_object(ends[1], "wb", py::handle());
        } catch (...) {
          read.attr("close")();
          throw;
        }
        // Both ends go to their owner before anything else can be raised.
        if (!made.is_none()) {
          if (PyList_Append(made.ptr(), read.ptr()) != 0) {
            read.attr("close")();
            write.attr("close")();
            throw py::error_already_set();
          }
          if (PyList_Append(made.ptr(), write.ptr()) != 0) {
            write.attr("close")();  // (the read end is made's)
            throw py::error_already_set();
          }
        }
        return py::make_tuple(read, write);
      },
      py::arg("lowest") = 3, py::arg("made") = py::none(),
      "A pipe (its ends on descriptors lowest or above, never the standard streams; not inherited) as two "
      "io.FileIO objects that own them: (read end, write end), appended in that order to the list made, if given, "
      "in the same step.");
  py::class_<KeeperHandle>(m, "Keeper", "The keeper of a process that spawn started (see spawn).")
      .def("reap", &KeeperHandle::reap,
           "Waits for the process's end and its keeper's, reaps the keeper and frees it: the process's exit code "
           "(minus the signal that ended it); None where it was reaped already.")
      .def("ended", &KeeperHandle::ended, "Whether the process and its keeper have ended.")
      .def("forget", &KeeperHandle::forget, "In a forked child: lets go of the parent's keeper.")
      .def_property_readonly("closed", &KeeperHandle::closed)
      .def_property_readonly("pid", &KeeperHandle::pid, "The keeper's pid (this process's child).")
      .def("fileno", &KeeperHandle::fileno, "The keeper's pidfd (-1 where there is none).");
  m.def(
      "spawn",
      [](const py::object &executable, const py::object &argv, const py::object &env, const py::object &moves,
         const py::object &made) {
        // The child's standard streams on /dev/null but those moves gives,
        // each (fd, target) of moves as its descriptor target (no fd of
        // moves may be a target), no other descriptor of this process's,
        // in a process group of its own, no signal blocked and every signal
        // at its default action: a disposition the program set (SIGCHLD
        // ignored, which makes the kernel reap the child's own children, so
        // that it cannot wait for them) is not the child's.
        if (!PyList_Check(made.ptr())) throw py::type_error("made must be a list");
        std::string path = kestrava::path_bytes(executable);
        std::vector<std::string> args = texts(argv), environment;
        for (const auto item : env.cast<py::dict>())
          environment.push_back(kestrava::path_bytes(item.first) + "=" + kestrava::path_bytes(item.second));
        std::vector<char *> arg_pointers = pointers(args), env_pointers = pointers(environment);
        std::vector<std::pair<int, int>> fd_moves = moves.cast<std::vector<std::pair<int, int>>>();
        Start s{path.c_str(), arg_pointers.data(), env_pointers.data(), &fd_moves};
        for (const auto &[fd, target] : fd_moves) {
          for (const auto &other : fd_moves)  // (dup2 onto itself would leave it not inherited)
            if (fd == other.second) throw py::value_error("a descriptor to move is one of the targets");
          s.highest = std::max(s.highest, target);
        }
        s.fd_limit = static_cast<int>(std::clamp(::sysconf(_SC_OPEN_MAX), 1024L, 65536L));
        // The interpreter's lock is kept (the call takes a millisecond): a
        // thread that took it back once the interpreter has ended would be
        // ended there, through this C++ frame.
        auto [pid, pidfd, keeper] = start_kept(s);
        // The process is known by a descriptor of its own (a pidfd): it is
        // signalled by that, never by a pid that may have been given to
        // another process once it is reaped. None on a kernel without them.
        KeeperHandle *held = keeper.get();
        py::object entry, kept;
        try {
          kept = py::cast(std::move(keeper));
          py::object handle = py::none();
          if (pidfd >= 0) handle = file_object(std::exchange(pidfd, -1), "rb", py::handle());
          entry = py::list(py::make_tuple(py::int_(pid), handle, kept));
          if (PyList_Append(made.ptr(), entry.ptr()) != 0) throw py::error_already_set();
        } catch (...) {
          // Not to be lost all the same: the process is ended and its keeper
          // reaped here (the process runs: its pid is still its own).
          ::kill(pid, SIGKILL);
          if (pidfd >= 0) ::close(pidfd);
          if (keeper) held = keeper.get();
          held->reap();
          throw;
        }
        return entry;
      },
      py::arg("executable"), py::arg("argv"), py::arg("env"), py::arg("moves"), py::arg("made"),
      "Starts executable with argv and env, its standard streams on /dev/null but those moves gives, each (fd, "
      "target) of moves as its descriptor target and no other descriptor, in a process group of its own, every "
      "signal at its default action and none blocked. It is started and reaped by a keeper, a clone child of this "
      "process's that no wait of the program's (nor its SIGCHLD handler) meets: the process is never the "
      "program's child. Its entry [pid, pidfd, keeper] (pidfd an io.FileIO owning a descriptor of the process, "
      "None where the kernel has none; keeper a Keeper) is appended to the list made in the same step, and "
      "returned. OSError where it cannot be started; where its program cannot be run, it writes "
      "'\\0spawn ERRNO exec' on its standard error and ends with status 127.");
  m.def(
      "wait_readable",
      [](const std::vector<int> &fds, const py::object &seconds) {
        // poll() of our own, the interpreter's lock let go: a monkey patch
        // of the select module (gevent's, eventlet's) changes nothing here,
        // and no greenlet switch can come in the middle of a call of the
        // package's. A signal's handler runs as it would in a wait of
        // Python's; one that raises ends the wait.
        std::vector<pollfd> polled;
        for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
        const bool forever = seconds.is_none();
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration<double>(forever ? 0.0 : std::max(0.0, seconds.cast<double>()));
        int ready;
        while (true) {
          int timeout = -1;
          if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
          }
          int err;
          Py_BEGIN_ALLOW_THREADS
          ready = ::poll(polled.data(), polled.size(), timeout);
          err = errno;
          Py_END_ALLOW_THREADS
          if (ready >= 0) break;
          if (err != EINTR) raise_os_error(err, py::handle());
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        py::list found;
        if (ready > 0)
          for (const pollfd &p : polled)
            if (p.revents != 0) found.append(p.fd);
        return found;
      },
      py::arg("fds"), py::arg("seconds"),
      "Those of fds that can be read (or are at their end, or in error) within seconds (None: however long it "
      "takes), by poll(): the interpreter's lock let go, whatever replaced the select module.");
}
