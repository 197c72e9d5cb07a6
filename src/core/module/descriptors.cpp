// The output file's descriptors, never lost: the new file is made, written
// and put in place (or removed) inside one call of C++, so that an exception
// a signal handler of the program raises (which Python raises only between
// two steps of Python code) cannot come between the making and the end. Its
// failures are the system's answers to the package's calls, marked as the
// call's own (see is_own in kestrava/pyhelpers.hpp).
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>


#include "kestrava/model_file.hpp"
#include "kestrava/output_source.hpp"
#include "kestrava/pyhelpers.hpp"

namespace py = pybind11;
using kestrava::open_retrying;

namespace {

// The system's answer to a call of the package's: an OSError marked as the
// call's own.
[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  if (path) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  else PyErr_SetFromErrno(PyExc_OSError);
  kestrava::throw_as_own();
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
  kestrava::throw_as_own();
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
  kestrava::throw_as_own();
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
  // The data: a buffer, or a writer's pieces (see kestrava/output_source.hpp).
  kestrava::OutputSource *source = nullptr;
  if (PyCapsule_IsValid(data.ptr(), kestrava::kOutputSourceCapsule))
    source = static_cast<kestrava::OutputSource *>(PyCapsule_GetPointer(data.ptr(), kestrava::kOutputSourceCapsule));
  Py_buffer view{};
  if (source == nullptr && PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  struct Release {
    Py_buffer *view;
    bool held;  // false while the interpreter's lock is let go
    ~Release() {
      if (held) PyBuffer_Release(view);
    }
  } release{&view, source == nullptr};

  NewFile f;
  // A new file gets the mode an ordinary open() gives (the umask applied
  // by the kernel); one that replaces a file is private until it has that
  // file's mode.
  unnamed = f.make(dir, directory, unnamed, mode < 0 ? 0666 : 0600);
  if (mode >= 0 && ::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) raise_os_error(errno, target);
  const char *bytes = static_cast<const char *>(view.buf);
  const size_t size = source != nullptr ? source->size : static_cast<size_t>(view.len);
  const uint8_t *given = nullptr;  // the source's piece in hand, and what is left of it
  size_t left = 0;
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(WRITE_PIECE, size - done);
    release.held = false;
    // If the interpreter ends meanwhile, taking the lock back ends this
    // thread: f is removed and closed as its stack unwinds.
    PyThreadState *state = PyEval_SaveThread();
    int err = 0;
    if (source == nullptr) {
      err = write_all(f.fd, bytes + done, piece);
    } else {
      for (size_t put = 0; put < piece && err == 0;) {
        if (left == 0) left = source->next(source, &given);
        if (left == 0) {
          err = EIO;  // (fewer bytes than it said: nothing short is put in place)
          break;
        }
        const size_t n = std::min(left, piece - put);
        err = write_all(f.fd, reinterpret_cast<const char *>(given), n);
        given += n;
        left -= n;
        put += n;
      }
    }
    PyEval_RestoreThread(state);
    release.held = source == nullptr;
    if (err != 0) raise_os_error(err, target);
    done += piece;
    // The program's signal handlers run between two pieces, as they would
    // between two writes of Python's: one that raises ends the write here,
    // and f is removed.
    kestrava::let_signals_in();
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
        "Writes data (a buffer, or the pieces of a writer's file image) to a new file in directory and puts it in "
        "place of target (a file of that directory), in one step that no exception of Python's can cut: when it "
        "returns, the new file is in place and nothing else is left; when it raises, nothing it made is left and "
        "target is as it was. While it is written the new file is unnamed (O_TMPFILE) where unnamed is true and the "
        "file system makes such files, else it has a hidden name (.kestrava-*.tmp). It gets the mode an ordinary "
        "open() gives (mode -1), or mode. Its (device, inode) is appended to the list written once it is whole, "
        "before it is put in place. Only a bxn file or an empty regular file at target is replaced, checked at the "
        "step that replaces it: anything else there raises FileExistsError saying what it is, and is left as it is. "
        "OSError names directory where no new file can be made there, else target. Returns whether the file was "
        "unnamed.");
}
