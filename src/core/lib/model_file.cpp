// The files a model is read from, read whole (see model_file.hpp).
#include "kestrava/model_file.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw_as_own();  // (the OS's answer to the package's own system call)
}

// Waits until a write to the file that is under way has copied its bytes
// (without the interpreter's lock): the file systems that keep a file's
// writes under the file's lock (ext4, Btrfs, tmpfs) take that lock to look
// for its data. With keep_offset, the descriptor's offset is left as it
// was; a descriptor the package opened for the read alone is only read with
// pread, and its offset is no one's.
void wait_for_write_under_way(int fd, bool keep_offset) {
  const off_t at = keep_offset ? ::lseek(fd, 0, SEEK_CUR) : -1;
  (void)::lseek(fd, 0, SEEK_DATA);
  if (at >= 0) (void)::lseek(fd, at, SEEK_SET);
}

// Size and times as fstat gives them: a write that begins after a first
// look at them changes the change time (which the system keeps to the
// nanosecond once it has been looked at: Linux 6.13 and later on ext4, XFS,
// Btrfs and tmpfs), a truncation the size.
bool same_state(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

[[noreturn]] void refuse_changed(const std::string &path) {
  raise_value_error("'" + shown_path(path) +
                    "' changed while it was being read: another process wrote to it; convert it once it is written");
}

// A file that says it is regular and reads otherwise than its size says,
// with no write to it: the system's own files (/proc, /sys) are such.
[[noreturn]] void refuse_not_as_stated(const std::string &path, const struct stat &opened) {
  raise_value_error("'" + shown_path(path) + "' is not a regular file of the size it states (" +
                    std::to_string(opened.st_size) +
                    " bytes): it reads otherwise, as the system's files under /proc and /sys do; nothing is "
                    "converted from it");
}

// Bytes [offset, offset + size) of the open file fd, whose fstat was
// `opened`, into a bytes object; with `whole`, the file must end there.
// Read in pieces: the program's signal handlers run between two, as
// between two reads of Python's; the interpreter's lock is let go during
// each (the caller is a Busy call: an exit waits for it).
//
// Refused where another process wrote to the file while it was read: the
// system's notice of a write is watched for from before the read; a write
// already under way is let finish before the first byte is read and any
// begun meanwhile before the last look, so that every write whose bytes
// the read could meet either ended with its notice by then or changed the
// file's change time after the first look at it. Refused, too, where the
// file reads otherwise than its size says with no write to it.
// The bytes go to `into` (size bytes of the caller's memory).
void read_checked(int fd, const struct stat &opened, const std::string &path, const py::handle &shown,
                  uint64_t offset, char *into, size_t size, bool whole, WriteNotices *shared, bool keep_offset) {
  WriteNotices own;
  WriteNotices &notices = shared != nullptr ? *shared : own;
  struct Watched {
    WriteNotices &notices;
    int wd;
    ~Watched() { notices.unwatch(wd); }
  } watched{notices, notices.watch(fd, path, shown)};
  constexpr size_t kPiece = size_t{8} << 20;
  size_t done = 0;
  bool as_stated = true;
  bool first = true;
  for (;;) {
    const size_t piece = std::min(kPiece, size - done);
    const bool last = done + piece == size;
    ssize_t got = 0;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    if (first) wait_for_write_under_way(fd, keep_offset);
    // The last piece of a whole file asks for one byte more, which a file
    // that ends where its size says does not have.
    char more;
    struct iovec parts[2] = {{into + done, piece}, {&more, 1}};
    const int count = last && whole ? 2 : 1;
    if (piece > 0 || count == 2) {
      do {
        got = ::preadv(fd, parts, count, static_cast<off_t>(offset + done));
      } while (got < 0 && errno == EINTR);
      if (got < 0 && count == 2) {
        // (a file that fails a read beyond its size, such as /proc/self/mem,
        // is read apart from that byte; the failure tells it reads otherwise)
        as_stated = false;
        do {
          got = piece > 0 ? ::pread(fd, into + done, piece, static_cast<off_t>(offset + done)) : 0;
        } while (got < 0 && errno == EINTR);
      }
      if (got < 0) err = errno;
    }
    if (got > 0 && static_cast<size_t>(got) > piece) {
      as_stated = false;  // longer than it says
      got = static_cast<ssize_t>(piece);
    }
    if (got >= 0 && static_cast<size_t>(got) == piece && last) wait_for_write_under_way(fd, keep_offset);
    Py_END_ALLOW_THREADS
    first = false;
    if (got < 0) raise_os_error(err, shown);
    if (got == 0 && piece > 0) {  // shorter than it was, or than it says
      as_stated = false;
      break;
    }
    done += static_cast<size_t>(got);
    if (done == size) break;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !same_state(opened, after) || notices.written(watched.wd)) refuse_changed(path);
  if (!as_stated) refuse_not_as_stated(path, opened);
}

// The same into a new bytes object.
py::bytes read_checked(int fd, const struct stat &opened, const std::string &path, const py::handle &shown,
                       uint64_t offset, size_t size, bool whole, WriteNotices *notices, bool keep_offset) {
  PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) throw py::error_already_set();
  py::bytes data = py::reinterpret_steal<py::bytes>(raw);
  read_checked(fd, opened, path, shown, offset, PyBytes_AS_STRING(raw), size, whole, notices, keep_offset);
  return data;
}

// A file that is too large for a bxn file is refused unread.
void check_whole_size(const struct stat &opened, const std::string &path) {
  if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) > kMaxModelFileBytes)
    raise_value_error("'" + shown_path(path) + "' is " + std::to_string(opened.st_size) +
                      " bytes, more than the 2 GiB a bxn file can hold; nothing is read from it");
}

// The file whole (see read_checked), refused by its size before anything
// is allocated: a sparse file of hundreds of gigabytes is no model a bxn
// file can hold.
py::bytes read_whole(int fd, const struct stat &opened, const std::string &path, const py::handle &shown,
                     WriteNotices *notices, bool keep_offset) {
  check_whole_size(opened, path);
  return read_checked(fd, opened, path, shown, 0, static_cast<size_t>(opened.st_size), true, notices, keep_offset);
}

}  // namespace

WriteNotices::~WriteNotices() {
  if (fd_ >= 0) ::close(fd_);
}

int WriteNotices::watch(int fd, const std::string &path, const py::handle &shown) {
  if (fd_ < 0) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) refuse_watch(errno, shown);
  }
  // The open file itself, through its descriptor's name in /proc; where
  // /proc is missing, the file's own name, while it names the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int wd = inotify_add_watch(fd_, self.c_str(), IN_MODIFY);
  if (wd < 0) {
    const int err = errno;
    struct stat opened {}, named {};
    wd = inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
    if (wd < 0 || ::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      if (wd >= 0) (void)inotify_rm_watch(fd_, wd);
      refuse_watch(err, shown);
    }
  }
  // (a file watched before has the same watch: what was noticed then is
  // past; a new watch's id is one the instance never gave before, so
  // nothing queued is of it)
  if (!held_.insert(wd).second) {
    drain();
    written_.erase(wd);
  }
  return wd;
}

bool WriteNotices::written(int wd) {
  drain();
  return overflowed_ || written_.count(wd) != 0;
}

void WriteNotices::unwatch(int wd) noexcept {
  (void)inotify_rm_watch(fd_, wd);
  written_.erase(wd);
}

void WriteNotices::drain() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) {
      // (nothing more queued; any other answer is taken as a notice lost)
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) overflowed_ = true;
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(buf + at);
      if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
      if (event->mask & IN_MODIFY) written_.insert(event->wd);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

void WriteNotices::refuse_watch(int err, const py::handle &shown) {
  PyObject *exc = PyObject_CallFunction(
      PyExc_OSError, "isO", err,
      ("cannot watch the file for writes while it is read (inotify): " + std::string(std::strerror(err))).c_str(),
      shown.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw_as_own();
}

py::bytes read_open_model_file(const py::object &file, const py::object &path, WriteNotices *notices) {
  return read_open_model_file(file.attr("fileno")().cast<int>(), path, notices);
}

py::bytes read_open_model_file(int fd, const py::object &path, WriteNotices *notices) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) raise_os_error(errno, path);
  return read_whole(fd, opened, path_bytes(path), path, notices, true);
}

py::bytes read_file_span(int fd, const struct stat &opened, const py::object &path, uint64_t offset, uint64_t size,
                         WriteNotices *notices) {
  if (size > kMaxModelFileBytes)
    raise_value_error("'" + shown_path(path) + "': " + std::to_string(size) +
                      " bytes asked for, more than the 2 GiB a bxn file can hold; nothing is read");
  return read_checked(fd, opened, path_bytes(path), path, offset, static_cast<size_t>(size), false, notices, true);
}

namespace {

// The file at path, open for the read alone as read_if_regular opens it
// (with `flags` more), and its fstat; fd -1 where it does not open so as a
// regular file.
struct RegularFile {
  int fd = -1;
  struct stat opened {};
  explicit RegularFile(const std::string &path, int flags = 0) {
    if (path.find('\0') != std::string::npos) return;
    fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | flags);
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RegularFile() {
    if (fd >= 0) ::close(fd);
  }
  RegularFile(const RegularFile &) = delete;
  RegularFile &operator=(const RegularFile &) = delete;
};

}  // namespace

py::object read_if_regular(const std::string &path, const py::object &shown, WriteNotices *notices) {
  const RegularFile file(path);
  if (file.fd < 0) return py::none();
  return read_whole(file.fd, file.opened, path, shown, notices, false);
}

bool read_regular_into(const std::string &path, const py::object &shown, char *into, uint64_t size,
                       WriteNotices *notices) {
  const RegularFile file(path, O_NOFOLLOW);
  if (file.fd < 0 || file.opened.st_size < 0 || static_cast<uint64_t>(file.opened.st_size) != size) return false;
  check_whole_size(file.opened, path);
  read_checked(file.fd, file.opened, path, shown, 0, into, static_cast<size_t>(size), true, notices, false);
  return true;
}

py::bytes read_model_file(const py::object &path, const std::string &what, WriteNotices *notices) {
  if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) {
    py::bytes name = PyBytes_Check(path.ptr()) ? py::reinterpret_borrow<py::bytes>(path)
                                               : py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!name) throw py::error_already_set();
    py::object read = read_if_regular(name.cast<std::string>(), path, notices);
    if (!read.is_none()) return read;
  }
  py::object file = open_regular_file(path, what);
  py::bytes data;
  try {
    data = read_open_model_file(file, path, notices);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return data;
}

void bind_model_file(py::module_ &m) {
  // A Busy call: its reads let the interpreter's lock go, and an exit waits
  // for it rather than end its thread in the middle of one.
  m.def(
      "read_model_file",
      [](const py::object &path, const std::string &what) { return read_model_file(path, what); }, py::arg("path"),
      py::arg_v("what", "", "''"), py::call_guard<Busy>(),
        "The bytes of the model file at path, read whole into memory: refused (ValueError) before anything is read "
        "where it is larger than a bxn file can hold, where another process wrote to it while it was read, and "
        "where it reads otherwise than a regular file of its size. Opened as kestrava_bxn.utils.open_regular opens "
        "it; `what` names its role in a refusal.");
}

}  // namespace kestrava
