// Descriptors that are never lost: each is opened and handed to a file
// object in one step of C++, so that an exception a signal handler of the
// program raises (which Python raises only between two steps of Python
// code) cannot come between the descriptor's making and its owner. A file
// object dropped by such an exception closes its descriptor; a bare one
// would stay open (and an unnamed output file's space with it) for the
// rest of the process.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kestrava/pyhelpers.hpp"

namespace py = pybind11;

namespace {

[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  if (path) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  else PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

std::string fs_bytes(const py::handle &path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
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

// A descriptor above the standard streams (in a process started with one
// of them closed, one on 0, 1 or 2 would be taken for it).
int above_the_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) raise_os_error(err, py::handle());
  return moved;
}

}  // namespace

void bind_descriptors(py::module_ &m) {
  m.def(
      "open_file",
      [](const py::object &path, int flags, int mode) {
        const std::string p = fs_bytes(path);
        int fd;
        do {
          fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);  // (a Python handler runs when the call is over)
        if (fd < 0) raise_os_error(errno, path);
        const bool write = (flags & O_ACCMODE) != O_RDONLY;
        return file_object(fd, write ? "wb" : "rb", path);
      },
      py::arg("path"), py::arg("flags"), py::arg("mode") = 0666,
      "os.open(path, flags | O_CLOEXEC, mode) given at once to an io.FileIO that owns the descriptor (its name "
      "is path): no exception can come between the two. flags may hold O_TMPFILE (path is then a directory).");
  m.def(
      "link_file",
      [](int fd, const py::object &path) {
        // linkat through /proc follows the link to the open file: the way
        // to name an unnamed (O_TMPFILE) file without privileges.
        const std::string from = "/proc/self/fd/" + std::to_string(fd), to = fs_bytes(path);
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0)
          raise_os_error(errno, path);
      },
      py::arg("fd"), py::arg("path"), "Gives the open file behind fd the name path (linkat through /proc).");
  m.def(
      "pipe",
      [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) raise_os_error(errno, py::handle());
        ends[0] = above_the_streams(ends[0]);
        ends[1] = above_the_streams(ends[1]);
        py::object read = file_object(ends[0], "rb", py::handle());
        py::object write;
        try {
          write = file_object(ends[1], "wb", py::handle());
        } catch (...) {
          read.attr("close")();
          throw;
        }
        return py::make_tuple(read, write);
      },
      "A pipe (its ends above the standard streams, not inherited) as two io.FileIO objects that own them: "
      "(read end, write end).");
}
