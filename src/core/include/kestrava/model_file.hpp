// The files a model is read from, read whole into memory.
//
// A file is read into a bytes object of its own, never mapped: another
// process that truncates or rewrites the file afterwards changes nothing of
// what the conversion reads (a truncated map would end the reader by SIGBUS,
// which a library cannot catch). A file larger than what a bxn file can hold
// is refused by its size before anything is read or allocated (a sparse file
// of hundreds of gigabytes); one that another process writes to while it is
// read is refused (the system's notice of the write: inotify on the opened
// file; its size and modification time, which a write changes), and so is
// one that reads otherwise than a regular file of its size (the system's
// files under /proc and /sys). A change that is no write (of the file's
// mode, its owner or its links: a chmod, a backup tool's hard link) is no
// change of what is read.
#pragma once

#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "kestrava/opgraph.hpp"

namespace kestrava {

namespace py = pybind11;

// open(path, flags | O_CLOEXEC, mode), again where a signal interrupted it
// (a Python handler runs when the call is over).
inline int open_retrying(const char *path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The largest file the package reads whole: what a bxn file can hold.
constexpr uint64_t kMaxModelFileBytes = (uint64_t(1) << 31) - 1;

// The system's notice of writes to the files being read (inotify, on each
// file opened, not on its name): the reads below watch the file they read
// from before its first byte until their last look at it. Its own watch
// instance by default; a call that reads many files (an NNEF model's tensor
// files, an ONNX model's external data) gives them one, for closing an
// instance that watched a file waits for the system to let go of the watch
// (a grace period of the kernel's: about 4 ms here, up to 20 ms on a busy
// machine; none once some 10 ms have passed since the last watch was
// removed, so a caller lets it go after work of its own where it can). Its
// descriptor is made on first use and closed when it goes. Where the system
// makes no watch (inotify's per-user limits reached: max_user_instances,
// max_user_watches), the file is read without one: its size and
// modification time before and after the read, and the byte beyond its
// end, are what then tell a write.
class KESTRAVA_API WriteNotices {
 public:
  WriteNotices() = default;
  ~WriteNotices();
  WriteNotices(const WriteNotices &) = delete;
  WriteNotices &operator=(const WriteNotices &) = delete;

  // Watches the open file fd (named path): what is noticed from now on. The
  // watch's id; -1 where the system makes none.
  int watch(int fd, const std::string &path);
  // Whether a write to the watched file ended since watch() (a notice the
  // queue could not hold counts as one); false for no watch (-1).
  bool written(int wd);
  void unwatch(int wd) noexcept;

 private:
  void drain();

  int fd_ = -1;
  bool none_ = false;  // (the system made no instance)
  std::unordered_set<int> held_;  // the ids of every watch made
  std::unordered_set<int> written_;
  bool overflowed_ = false;
};

// The bytes of the model file at path (str, bytes or os.PathLike), opened as
// open_regular_file opens it (`what` names its role in a refusal). ValueError
// where the file is larger than kMaxModelFileBytes, was written to while it
// was read or reads otherwise than its size; OSError (the call's own) where
// a read fails. The reads let the
// interpreter's lock go: the caller is a Busy call, which an exit waits for.
// A caller that parses the bytes next may give its own WriteNotices and let
// it go after the parse: its watch is removed as the read ends, and closed
// some milliseconds later the instance no longer waits for the system.
KESTRAVA_API py::bytes read_model_file(const py::object &path, const std::string &what = "",
                                       WriteNotices *notices = nullptr);
// The same for a file opened already by open_regular_file (`file`, left
// open: the caller closes it), whose path is `path`.
KESTRAVA_API py::bytes read_open_model_file(const py::object &file, const py::object &path,
                                            WriteNotices *notices = nullptr);
// The same for the open regular file fd (left open), whose path is `path`.
KESTRAVA_API py::bytes read_open_model_file(int fd, const py::object &path, WriteNotices *notices = nullptr);
// The bytes of the file at `path` (its name as the system has it) where it
// opens, without blocking or becoming a controlling terminal, as a regular
// file, read as read_open_model_file reads it (`shown` is the path as a
// refusal names it); else None, leaving the file (missing, unreadable, no
// regular file, a name with a NUL) to open_regular_file, which refuses it by
// what it is. No Python file object is made for the common case.
KESTRAVA_API py::object read_if_regular(const std::string &path, const py::object &shown,
                                        WriteNotices *notices = nullptr);

// ---- The files a model names, opened beneath its directory ----
//
// A model names files that lie beside it: NNEF's graph text, quantisation
// text and tensor files, ONNX external data, the MMdnn weight file. Each is
// opened beneath the model's directory by the kernel's own rule, from the
// directory's descriptor: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, which no link swapped in by another process while
// the name is looked up can take out of the directory. Links that stay
// inside are followed, as they always were; those the kernel does not
// follow beneath (an absolute link back into the directory, one that climbs
// out with ".." and in again), and every name where openat2 is missing (an
// older kernel, a sandbox that refuses the call), are looked up by a walk of
// the package's own: component by component from the directory's
// descriptor, each step an openat with O_NOFOLLOW (O_DIRECTORY on the way),
// each link read and its target walked the same way, the file opened only
// from a directory reached so. No path is checked before it is opened and
// no real path is kept: what is read is what was opened beneath the
// directory.

// What opening a file beneath a model's directory gave: the descriptor
// (owned, closed when this goes) and its fstat, or why there is none.
struct KESTRAVA_API BeneathFile {
  enum Failure { kOpened, kOutside, kMissing, kDanglingLink, kLinkLoop, kError };
  int fd = -1;
  Failure failure = kOpened;
  int error = 0;          // errno, for kError
  struct stat opened {};  // fstat of fd; for a file that does not open (a socket), of what is there
  bool found = false;     // (kError: `opened` is what is there)

  BeneathFile() = default;
  ~BeneathFile();
  BeneathFile(BeneathFile &&other) noexcept;
  BeneathFile &operator=(BeneathFile &&other) noexcept;
  BeneathFile(const BeneathFile &) = delete;
  BeneathFile &operator=(const BeneathFile &) = delete;
  bool regular() const { return fd >= 0 && S_ISREG(opened.st_mode); }
};

// A model's directory, open (O_PATH) for the files its model names.
class KESTRAVA_API ModelDirectory {
 public:
  // The directory at `path` (the system's bytes), as its caller names it:
  // the links on the way to it are the caller's, and followed. OSError (the
  // call's own, naming `path`) where it does not open as a directory.
  explicit ModelDirectory(const std::string &path);
  ~ModelDirectory();
  ModelDirectory(const ModelDirectory &) = delete;
  ModelDirectory &operator=(const ModelDirectory &) = delete;

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }
  const struct stat &stat() const { return st_; }
  // path/name, as os.path.join makes it (how messages name the file).
  std::string file_path(const std::string &name) const;
  // The file `name` (relative to the directory) opened to read, without
  // blocking or becoming a controlling terminal, beneath the directory (see
  // above); where it does not open so, the failure says why.
  BeneathFile open(const std::string &name) const;

 private:
  int fd_ = -1;
  struct stat st_ {};
  std::string path_;
};

// The file `name` beneath `dir`, open as a regular file; else refused, as
// open_regular_file refuses (`what` names the file's role): a link that
// leads out of the directory (ValueError); what is no regular file (a FIFO,
// a device, a directory, a socket, a link loop, a dangling link:
// kestrava_bxn.utils.NotRegularFile); a file that is not there
// (FileNotFoundError) or does not open (OSError), each the call's own.
// With `missing_ok`, a file that is not there is no refusal: its failure
// says kMissing.
KESTRAVA_API BeneathFile open_regular_beneath(const ModelDirectory &dir, const std::string &name,
                                              const std::string &what, bool missing_ok = false);
// The same for `file`, what dir.open gave for the file at `path` (its
// failures refused as above): the caller may look at it first.
KESTRAVA_API void check_regular_beneath(const BeneathFile &file, const std::string &path, const std::string &what,
                                        bool missing_ok = false);
// The bytes of the file `name` beneath `dir`, opened as open_regular_beneath
// opens it and read as read_model_file reads a file.
KESTRAVA_API py::bytes read_beneath(const ModelDirectory &dir, const std::string &name, const std::string &what,
                                    WriteNotices *notices = nullptr);
// The regular file `file` (open_regular_beneath's) at `path`, read whole as
// read_model_file reads it: into `into` (size bytes of the caller's, which
// many files read into one place may share) where the file holds `size`
// bytes (true), else not at all (false: the caller reads it on its own).
KESTRAVA_API bool read_opened_into(const BeneathFile &file, const std::string &path, char *into, uint64_t size,
                                   WriteNotices *notices = nullptr);
// The same into a new bytes object.
KESTRAVA_API py::bytes read_opened(const BeneathFile &file, const std::string &path,
                                   WriteNotices *notices = nullptr);

// Bytes [offset, offset + size) of the file open as fd, whose fstat was
// `opened` (a file read in parts: ONNX external data), refused where the
// file is no longer as it was then. The caller checks the span against the
// file's size; one beyond what a bxn file can hold is refused unread.
KESTRAVA_API py::bytes read_file_span(int fd, const struct stat &opened, const py::object &path, uint64_t offset,
                                      uint64_t size, WriteNotices *notices = nullptr);

// _core's face of it: read_model_file, read_model_file_beneath.
KESTRAVA_API void bind_model_file(py::module_ &m);

}  // namespace kestrava
