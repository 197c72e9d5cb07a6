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

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/syscall.h>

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

struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// A child started here that cannot be handed to its owner: killed and
// reaped at once (by its pidfd while it is open, which is then closed).
void end_child(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
#else
  ::kill(pid, SIGKILL);
#endif
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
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

}  // namespace

void bind_descriptors(py::module_ &m) {
  m.def(
      "open_file",
      [](const py::object &path, int flags, int mode, const py::object &made) {
        const std::string p = kestrava::path_bytes(path);
        if (!made.is_none() && !PyList_Check(made.ptr())) throw py::type_error("made must be a list");
        int fd;
        do {
          fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);  // (a Python handler runs when the call is over)
        if (fd < 0) raise_os_error(errno, path);
        // A file this call made is recorded before anything else can fail
        // or be raised: whoever holds the list removes it.
        if (!made.is_none() && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
            PyList_Append(made.ptr(), path.ptr()) != 0) {
          ::unlink(p.c_str());
          ::close(fd);
          throw py::error_already_set();
        }
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        return file_object(fd, write ? "wb" : "rb", path);
      },
      py::arg("path"), py::arg("flags"), py::arg("mode") = 0666, py::arg("made") = py::none(),
      "os.open(path, flags | O_CLOEXEC, mode) given at once to an io.FileIO that owns the descriptor (its name "
      "is path): no exception can come between the two. flags may hold O_TMPFILE (path is then a directory). "
      "With O_CREAT | O_EXCL, path is appended to the list made, if given, in the same step.");
  m.def(
      "link_file",
      [](int fd, const py::object &path) {
        // linkat through /proc follows the link to the open file: the way
        // to name an unnamed (O_TMPFILE) file without privileges.
        const std::string from = "/proc/self/fd/" + std::to_string(fd), to = kestrava::path_bytes(path);
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0)
          raise_os_error(errno, path);
      },
      py::arg("fd"), py::arg("path"), "Gives the open file behind fd the name path (linkat through /proc).");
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
  m.def(
      "spawn",
      [](const py::object &executable, const py::object &argv, const py::object &env, const py::object &moves,
         const py::object &made) {
        // The child's standard streams on /dev/null, each (fd, target) of
        // moves as its descriptor target (no fd of moves may be a target),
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
        for (const auto &[fd, target] : fd_moves)
          for (const auto &other : fd_moves)  // (dup2 onto itself would leave it not inherited)
            if (fd == other.second) throw py::value_error("a descriptor to move is one of the targets");
        SpawnAttributes a;
        for (int stream = 0; stream < 3; ++stream)
          posix_spawn_file_actions_addopen(&a.actions, stream, "/dev/null", stream ? O_WRONLY : O_RDONLY, 0);
        for (const auto &[fd, target] : fd_moves) posix_spawn_file_actions_adddup2(&a.actions, fd, target);
        sigset_t none, every;
        sigemptyset(&none);
        sigfillset(&every);
        posix_spawnattr_setsigmask(&a.attributes, &none);
        posix_spawnattr_setsigdefault(&a.attributes, &every);
        posix_spawnattr_setpgroup(&a.attributes, 0);
        posix_spawnattr_setflags(&a.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The interpreter's lock is kept (the call takes a millisecond): a
        // thread that took it back once the interpreter has ended would be
        // ended there, through this C++ frame.
        pid_t pid;
        const int err =
            posix_spawn(&pid, path.c_str(), &a.actions, &a.attributes, arg_pointers.data(), env_pointers.data());
        if (err != 0) raise_os_error(err, executable);
        // The process is known by a descriptor of its own (a pidfd): it is
        // signalled and waited for by that, never by a pid that something
        // else may have reaped (the kernel does when the program ignores
        // SIGCHLD) and the system given to another process. None on a
        // kernel without pidfds.
        int pidfd = -1;
#ifdef SYS_pidfd_open
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
        errno = ENOSYS;
#endif
        if (pidfd >= 0) pidfd = at_least(pidfd, 3);
        const int pidfd_err = errno;
        py::object entry;
        try {
          if (pidfd < 0 && pidfd_err != ENOSYS) raise_os_error(pidfd_err, py::handle());
          py::object handle = py::none();
          if (pidfd >= 0) handle = file_object(std::exchange(pidfd, -1), "rb", py::handle());
          entry = py::list(py::make_tuple(py::int_(pid), handle));
          if (PyList_Append(made.ptr(), entry.ptr()) != 0) throw py::error_already_set();
        } catch (...) {
          // Not to be lost all the same: the child is ended and reaped here.
          end_child(pid, pidfd);
          throw;
        }
        return entry;
      },
      py::arg("executable"), py::arg("argv"), py::arg("env"), py::arg("moves"), py::arg("made"),
      "Starts executable (posix_spawn) with argv and env, its standard streams on /dev/null, each (fd, target) "
      "of moves as its descriptor target, in a process group of its own, every signal at its default action and "
      "none blocked. Its entry [pid, pidfd] (pidfd an io.FileIO owning a descriptor of the process, None where the "
      "kernel has none) is appended to the list made in the same step, and returned.");
}
