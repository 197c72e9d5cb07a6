// The files a model is read from, read whole (see model_file.hpp).
#include "kestrava/model_file.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw_as_own();  // (the OS's answer to the package's own system call)
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

[[noreturn]] void refuse_changed(const std::string &path, const char *while_what) {
  raise_value_error("'" + shown_path(path) + "' changed while it was being " + while_what +
                    ": another process wrote to it; convert it once it is written");
}

// Bytes [offset, offset + size) of the file into a bytes object, in pieces
// (the program's signal handlers run between two, as between two reads of
// Python's; the lock of the interpreter let go during each), refused when
// the file changed meanwhile.
py::bytes read_span(int fd, const struct stat &opened, const std::string &path, const py::handle &shown,
                    uint64_t offset, size_t size) {
  PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) throw py::error_already_set();
  py::bytes data = py::reinterpret_steal<py::bytes>(raw);
  char *into = PyBytes_AS_STRING(raw);
  constexpr size_t kPiece = size_t{8} << 20;
  size_t done = 0;
  while (done < size) {
    const size_t piece = std::min(kPiece, size - done);
    ssize_t got;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    do {
      got = ::pread(fd, into + done, piece, static_cast<off_t>(offset + done));
    } while (got < 0 && errno == EINTR);
    if (got < 0) err = errno;
    Py_END_ALLOW_THREADS
    if (got < 0) raise_os_error(err, shown);
    if (got == 0) refuse_changed(path, "read");  // shorter than it was
    done += static_cast<size_t>(got);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !same_file(opened, after)) refuse_changed(path, "read");
  return data;
}

// The file whole (see read_span), refused by its size before anything is
// allocated: a sparse file of hundreds of gigabytes is no model a bxn file
// can hold.
py::bytes read_whole(int fd, const struct stat &opened, const std::string &path, const py::handle &shown) {
  if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) > kMaxModelFileBytes)
    raise_value_error("'" + shown_path(path) + "' is " + std::to_string(opened.st_size) +
                      " bytes, more than the 2 GiB a bxn file can hold; nothing is read from it");
  const size_t size = static_cast<size_t>(opened.st_size);
  py::bytes data = read_span(fd, opened, path, shown, 0, size);
  char more;
  if (::pread(fd, &more, 1, static_cast<off_t>(size)) != 0) refuse_changed(path, "read");
  return data;
}

}  // namespace

py::bytes read_open_model_file(const py::object &file, const py::object &path) {
  return read_open_model_file(file.attr("fileno")().cast<int>(), path);
}

py::bytes read_open_model_file(int fd, const py::object &path) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) raise_os_error(errno, path);
  return read_whole(fd, opened, path_bytes(path), path);
}

py::bytes read_file_span(int fd, const struct stat &opened, const py::object &path, uint64_t offset, uint64_t size) {
  if (size > kMaxModelFileBytes)
    raise_value_error("'" + shown_path(path) + "': " + std::to_string(size) +
                      " bytes asked for, more than the 2 GiB a bxn file can hold; nothing is read");
  return read_span(fd, opened, path_bytes(path), path, offset, static_cast<size_t>(size));
}

py::object read_if_regular(const std::string &path, const py::object &shown) {
  if (path.find('\0') != std::string::npos) return py::none();
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return py::none();
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return py::none();
  return read_whole(fd, opened, path, shown);
}

py::bytes read_model_file(const py::object &path, const std::string &what) {
  if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) {
    py::bytes name = PyBytes_Check(path.ptr()) ? py::reinterpret_borrow<py::bytes>(path)
                                               : py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!name) throw py::error_already_set();
    py::object read = read_if_regular(name.cast<std::string>(), path);
    if (!read.is_none()) return read;
  }
  py::object file = open_regular_file(path, what);
  py::bytes data;
  try {
    data = read_open_model_file(file, path);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return data;
}

void bind_model_file(py::module_ &m) {
  m.def("read_model_file", &read_model_file, py::arg("path"), py::arg("what") = "",
        "The bytes of the model file at path, read whole into memory: refused (ValueError) before anything is read "
        "where it is larger than a bxn file can hold, and where it changed while it was read. Opened as "
        "kestrava_bxn.utils.open_regular opens it; `what` names its role in a refusal.");
}

}  // namespace kestrava
