// The files a model is read from, read whole (see model_file.hpp).
#include "kestrava/model_file.hpp"

#include <Python.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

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

// What a write changes, as fstat gives it: the size (a truncation, a write
// past the end) and the modification time, which a write that begins after
// a first look at it changes (to the nanosecond once it has been looked at:
// Linux 6.13 and later on ext4, XFS, Btrfs and tmpfs). The change time is
// no such sign: a change of the file's mode, owner or links (a chmod, a
// backup tool's hard link) or a rename sets it too, and the bytes stay.
bool same_state(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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
// file's modification time after the first look at it (where the system
// makes no watch, that time and the size alone tell). Refused, too, where
// the file reads otherwise than its size says with no write to it.
// The bytes go to `into` (size bytes of the caller's memory).
void read_checked(int fd, const struct stat &opened, const std::string &path, const py::handle &shown,
                  uint64_t offset, char *into, size_t size, bool whole, WriteNotices *shared, bool keep_offset) {
  WriteNotices own;
  WriteNotices &notices = shared != nullptr ? *shared : own;
  struct Watched {
    WriteNotices &notices;
    int wd;
    ~Watched() { notices.unwatch(wd); }
  } watched{notices, notices.watch(fd, path)};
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
    let_signals_in();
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

int WriteNotices::watch(int fd, const std::string &path) {
  if (fd_ < 0) {
    // (no instance: the user's limit of them reached, or the process's or
    // the system's of descriptors; the file is read without a watch)
    if (none_) return -1;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      none_ = true;
      return -1;
    }
  }
  // The open file itself, through its descriptor's name in /proc; where
  // /proc is missing, the file's own name, while it names the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int wd = inotify_add_watch(fd_, self.c_str(), IN_MODIFY);
  if (wd < 0) {
    struct stat opened {}, named {};
    wd = inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
    if (wd >= 0 && (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
                    opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
      (void)inotify_rm_watch(fd_, wd);
      wd = -1;
    }
    // (no watch: the user's limit of watches reached ...; read without one)
    if (wd < 0) return -1;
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
  if (wd < 0) return false;
  drain();
  return overflowed_ || written_.count(wd) != 0;
}

void WriteNotices::unwatch(int wd) noexcept {
  if (wd < 0) return;
  (void)inotify_rm_watch(fd_, wd);
  written_.erase(wd);
}

void WriteNotices::drain() {
  if (fd_ < 0) return;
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

// ---- Beneath a model's directory ---------------------------------------------

BeneathFile::~BeneathFile() {
  if (fd >= 0) ::close(fd);
}

BeneathFile::BeneathFile(BeneathFile &&other) noexcept { *this = std::move(other); }

BeneathFile &BeneathFile::operator=(BeneathFile &&other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    failure = other.failure;
    error = other.error;
    opened = other.opened;
    found = other.found;
    other.fd = -1;
  }
  return *this;
}

namespace {

// How the files a model names are opened: to read, without blocking (a
// FIFO) or becoming a controlling terminal (a terminal device).
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// How many links one name may pass through, as the system counts them.
constexpr int kMaxLinks = 40;

// A descriptor of the walk's, closed when it goes.
struct Held {
  int fd = -1;
  Held() = default;
  explicit Held(int f) : fd(f) {}
  Held(Held &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Held &operator=(Held &&o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Held() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int openat_retrying(int dirfd, const char *name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names of a path, "." and empty ones left out.
std::deque<std::string> components(const std::string &path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at && !(slash - at == 1 && path[at] == '.')) parts.emplace_back(path, at, slash - at);
    at = slash + 1;
  }
  return parts;
}

// The target of the link `name` in dirfd; false where it is no link.
bool read_link(int dirfd, const std::string &name, std::string &target) {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

BeneathFile failed(BeneathFile::Failure why, int err = 0) {
  BeneathFile f;
  f.failure = why;
  f.error = err;
  return f;
}

// The file opened as fd, with its fstat.
BeneathFile opened_as(int fd) {
  BeneathFile f;
  f.fd = fd;
  if (::fstat(fd, &f.opened) != 0) {
    const int err = errno;
    return failed(BeneathFile::kError, err);  // (f closes fd)
  }
  f.found = true;
  return f;
}

// A name that opens to nothing: missing, or (having come through a link
// where the name ends) a dangling link; else the failure as it is.
BeneathFile not_opened(int err, bool through_link) {
  if (err == ENOENT) return failed(through_link ? BeneathFile::kDanglingLink : BeneathFile::kMissing);
  if (err == ELOOP) return failed(BeneathFile::kLinkLoop);
  return failed(BeneathFile::kError, err);
}

// The walk of the package's own (see model_file.hpp): `name` from the
// directory `root` (whose fstat is `root_st`), one component at a time.
// The walk is beneath the directory while it holds a descriptor reached
// from root's by openat with O_NOFOLLOW (`below`: the directories entered,
// innermost last; ".." leaves the last). A link is read and its target
// walked in the name's place: an absolute one from "/", and where the walk
// leaves the directory (by a link, or ".." at its top) it goes on outside
// (`outside`) only to find its way back: a directory it meets there that is
// the model's directory (by device and inode) is root again. A file is
// opened only beneath; a name that ends outside leads out.
BeneathFile walk(int root, const struct stat &root_st, const std::string &name) {
  std::deque<std::string> rest = components(name);
  std::vector<Held> below;
  Held outside;
  int links = 0, changed = 0;
  bool through_link = false;  // (the name's end came through a link)
  auto here = [&] { return outside.fd >= 0 ? outside.fd : below.empty() ? root : below.back().fd; };
  // Outside: a directory that is the model's is root again.
  auto home_again = [&] {
    struct stat st {};
    if (::fstat(outside.fd, &st) == 0 && same_file(st, root_st)) {
      outside.reset();
      below.clear();
    }
  };
  // The walk goes to `next`, a directory opened from here.
  auto enter = [&](int next) {
    if (outside.fd >= 0) {
      outside = Held(next);
      home_again();
    } else {
      below.emplace_back(next);
    }
  };
  // A link's target in place of its name (false: more links than the
  // system follows).
  auto follow = [&](const std::string &target, bool last) {
    if (++links > kMaxLinks) return false;
    std::deque<std::string> parts = components(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (last) through_link = true;
    if (!target.empty() && target.front() == '/') {
      below.clear();
      outside = Held(openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      if (outside.fd < 0) return false;
      home_again();
    }
    return true;
  };
  for (;;) {
    if (rest.empty()) {  // (the name ends at a directory)
      if (outside.fd >= 0) return failed(BeneathFile::kOutside);
      const int fd = openat_retrying(here(), ".", kReadFlags);
      return fd >= 0 ? opened_as(fd) : not_opened(errno, through_link);
    }
    const std::string part = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (part == "..") {
      if (outside.fd < 0 && !below.empty()) {
        below.pop_back();
        continue;
      }
      const int up = openat_retrying(here(), "..", O_PATH | O_DIRECTORY);
      if (up < 0) return not_opened(errno, through_link);
      below.clear();
      outside = Held(up);
      home_again();
      continue;
    }
    std::string target;
    if (last && outside.fd >= 0) {
      // Outside, only a link can lead back in.
      if (!read_link(outside.fd, part, target)) return failed(BeneathFile::kOutside);
      if (!follow(target, true)) return failed(BeneathFile::kLinkLoop);
      continue;
    }
    const int fd = openat_retrying(here(), part.c_str(),
                                   last ? kReadFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
      if (last) return opened_as(fd);
      enter(fd);
      continue;
    }
    const int err = errno;
    if (read_link(here(), part, target)) {
      if (!follow(target, last)) return failed(BeneathFile::kLinkLoop);
      continue;
    }
    // A link when it was opened and none when it was read (another process
    // renamed something else into its place): the step is taken again.
    struct stat now {};
    if ((err == ELOOP || err == ENOTDIR) && ++changed <= kMaxLinks &&
        ::fstatat(here(), part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        (last ? !S_ISLNK(now.st_mode) : S_ISDIR(now.st_mode))) {
      rest.push_front(part);
      continue;
    }
    if (last && err == ENXIO) {
      // (a socket: no open reads it; what it is names it)
      BeneathFile f = failed(BeneathFile::kError, err);
      f.found = ::fstatat(here(), part.c_str(), &f.opened, AT_SYMLINK_NOFOLLOW) == 0;
      return f;
    }
    return not_opened(err, through_link);
  }
}

// openat2 beneath dirfd; -1 with errno where it fails.
int openat2_beneath(int dirfd, const char *name) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  int again = 0;
  do {
    fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    // (EAGAIN: a rename elsewhere while ".." was looked up; looked up again)
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++again < 8)));
  return static_cast<int>(fd);
}

[[noreturn]] void refuse_not_regular(const std::string &path, const std::string &what, const std::string &kind) {
  const std::string shown = "'" + shown_path(path) + "'";
  std::string text = what.empty() ? shown + " is " + kind : what + ": the file " + shown + " is " + kind;
  if (kind != "not a regular file") text += ", not a regular file";
  text += "; nothing is read from it";
  py::object made = py::module_::import("kestrava_bxn.utils")
                        .attr("NotRegularFile")(to_pystr(text), py::bytes(path), to_pystr(kind));
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(made.ptr())), made.ptr());
  throw_as_own();
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

ModelDirectory::ModelDirectory(const std::string &path) : path_(path) {
  if (path.find('\0') != std::string::npos) raise_os_error(ENOENT, py::bytes(path));
  fd_ = open_retrying(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY);
  if (fd_ < 0 || ::fstat(fd_, &st_) != 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    raise_os_error(err, py::bytes(path));
  }
}

ModelDirectory::~ModelDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ModelDirectory::file_path(const std::string &name) const {
  return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

BeneathFile ModelDirectory::open(const std::string &name) const {
  if (name.find('\0') != std::string::npos) return failed(BeneathFile::kMissing);
  const int fd = openat2_beneath(fd_, name.c_str());
  if (fd >= 0) return opened_as(fd);
  // A link the kernel does not follow beneath, a name that is not there or
  // does not open (told apart by the walk, which says why), a system
  // without openat2: the walk.
  return walk(fd_, st_, name);
}

BeneathFile open_regular_beneath(const ModelDirectory &dir, const std::string &name, const std::string &what,
                                 bool missing_ok) {
  BeneathFile file = dir.open(name);
  check_regular_beneath(file, dir.file_path(name), what, missing_ok);
  return file;
}

void check_regular_beneath(const BeneathFile &file, const std::string &path, const std::string &what,
                           bool missing_ok) {
  switch (file.failure) {
    case BeneathFile::kOpened:
      if (!S_ISREG(file.opened.st_mode)) refuse_not_regular(path, what, kind_of(file.opened.st_mode));
      return;
    case BeneathFile::kOutside: {
      const std::string shown = "'" + shown_path(path) + "'";
      raise_value_error((what.empty() ? shown : what + ": the file " + shown) +
                        " leads out of the model's directory through a symbolic link; the files a model names are "
                        "read from its directory only, and nothing is read from it");
    }
    case BeneathFile::kDanglingLink: refuse_not_regular(path, what, "a dangling link");
    case BeneathFile::kLinkLoop: refuse_not_regular(path, what, "a link loop");
    case BeneathFile::kMissing:
      if (missing_ok) return;
      raise_os_error(ENOENT, py::bytes(path));
    case BeneathFile::kError:
      if (file.found && !S_ISREG(file.opened.st_mode)) refuse_not_regular(path, what, kind_of(file.opened.st_mode));
      raise_os_error(file.error, py::bytes(path));
  }
  raise_os_error(EINVAL, py::bytes(path));
}

py::bytes read_opened(const BeneathFile &file, const std::string &path, WriteNotices *notices) {
  return read_whole(file.fd, file.opened, path, py::bytes(path), notices, false);
}

bool read_opened_into(const BeneathFile &file, const std::string &path, char *into, uint64_t size,
                      WriteNotices *notices) {
  if (file.opened.st_size < 0 || static_cast<uint64_t>(file.opened.st_size) != size) return false;
  check_whole_size(file.opened, path);
  read_checked(file.fd, file.opened, path, py::bytes(path), 0, into, static_cast<size_t>(size), true, notices, false);
  return true;
}

py::bytes read_beneath(const ModelDirectory &dir, const std::string &name, const std::string &what,
                       WriteNotices *notices) {
  const BeneathFile file = open_regular_beneath(dir, name, what);
  return read_opened(file, dir.file_path(name), notices);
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
  m.def(
      "inflate",
      [](const py::object &inflater, const py::object &data, Py_ssize_t max_length) {
        // zlib's decompressor runs no Python code (its type is made in C, as
        // a heap type of the zlib module): what its decompress raises is its
        // answer about the bytes given, the call's own. Any other object is
        // no decompressor of zlib's.
        const py::object zlib_type = py::type::of(py::module_::import("zlib").attr("decompressobj")());
        if (!py::type::of(inflater).is(zlib_type)) raise_type_error("inflate() takes a zlib decompressor");
        PyObject *out = PyObject_CallMethod(inflater.ptr(), "decompress", "On", data.ptr(), max_length);
        if (out == nullptr) throw_as_own();
        return py::reinterpret_steal<py::bytes>(out);
      },
      py::arg("inflater"), py::arg("data"), py::arg("max_length"),
      "inflater.decompress(data, max_length) for a zlib decompressor: its zlib.error (the stream's fault) is the "
      "call's own.");
  m.def(
      "read_model_file_beneath",
      [](const py::object &directory, const py::object &name, const std::string &what) {
        const ModelDirectory dir(path_bytes(directory));
        return read_beneath(dir, path_bytes(name), what);
      },
      py::arg("directory"), py::arg("name"), py::arg_v("what", "", "''"), py::call_guard<Busy>(),
      "The bytes of the file `name` that a model in `directory` names, opened beneath that directory by the "
      "kernel's rule (a link may lead elsewhere inside it, never out) and read as read_model_file reads a file. "
      "Refused (ValueError) where a link leads it out of the directory and where it is no regular file; "
      "FileNotFoundError where it is not there.");
}

}  // namespace kestrava
