// The files a model is read from, read whole into memory.
//
// A file is read into a bytes object of its own, never mapped: another
// process that truncates or rewrites the file afterwards changes nothing of
// what the conversion reads (a truncated map would end the reader by SIGBUS,
// which a library cannot catch). A file larger than what a bxn file can hold
// is refused by its size before anything is read or allocated (a sparse file
// of hundreds of gigabytes); one that another process writes to while it is
// read is refused (the system's notice of the write: inotify on the opened
// file), and so is one that reads otherwise than a regular file of its size
// (the system's files under /proc and /sys).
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
// descriptor is made on first use and closed when it goes.
class KESTRAVA_API WriteNotices {
 public:
  WriteNotices() = default;
  ~WriteNotices();
  WriteNotices(const WriteNotices &) = delete;
  WriteNotices &operator=(const WriteNotices &) = delete;

  // Watches the open file fd (named path; `shown` in an OSError where no
  // watch can be made): what is noticed from now on. The watch's id.
  int watch(int fd, const std::string &path, const py::handle &shown);
  // Whether a write to the watched file ended since watch() (a notice the
  // queue could not hold counts as one).
  bool written(int wd);
  void unwatch(int wd) noexcept;

 private:
  void drain();
  [[noreturn]] static void refuse_watch(int err, const py::handle &shown);

  int fd_ = -1;
  std::unordered_set<int> held_;  // the ids of every watch made
  std::unordered_set<int> written_;
  bool overflowed_ = false;
};

// The bytes of the model file at path (str, bytes or os.PathLike), opened as
// open_regular_file opens it (`what` names its role in a refusal). ValueError
// where the file is larger than kMaxModelFileBytes, was written to while it
// was read or reads otherwise than its size; OSError (the call's own) where
// a read fails or the file cannot be watched for writes. The reads let the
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
// The same into memory of the caller's (`into`, `size` bytes), which many
// files read into one place may share, for a file the caller looked at
// and found no link: true once the file is read and checked as above;
// false, reading nothing, where it does not open so, is a link now
// (O_NOFOLLOW) or holds other than `size` bytes (it changed since).
KESTRAVA_API bool read_regular_into(const std::string &path, const py::object &shown, char *into, uint64_t size,
                                    WriteNotices *notices = nullptr);

// Bytes [offset, offset + size) of the file open as fd, whose fstat was
// `opened` (a file read in parts: ONNX external data), refused where the
// file is no longer as it was then. The caller checks the span against the
// file's size; one beyond what a bxn file can hold is refused unread.
KESTRAVA_API py::bytes read_file_span(int fd, const struct stat &opened, const py::object &path, uint64_t offset,
                                      uint64_t size, WriteNotices *notices = nullptr);

// _core's face of it: read_model_file.
KESTRAVA_API void bind_model_file(py::module_ &m);

}  // namespace kestrava
