// The front end's own system calls: a look at a path (stat), the making of a
// directory, a link read, the working directory, a file opened and read, a
// line appended to the log. Each is made here, in C++: its failure is the
// system's answer to the package's call, an OSError made from the call's
// errno and marked as the call's own where it is made (see is_own in
// kestrava/pyhelpers.hpp). Nothing else is raised as the package's: where a
// signal interrupts a call, the program's handlers run (PyErr_CheckSignals),
// and an exception of theirs is thrown as it is.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrava/model_file.hpp"
#include "kestrava/pyhelpers.hpp"

namespace py = pybind11;
using kestrava::open_retrying;
using kestrava::path_bytes;

namespace {

// OSError(err, strerror, path) (its subclass by err, as Python makes it),
// marked as the call's own.
[[noreturn]] void raise_system_error(int err, const py::handle &path) {
  errno = err;
  if (path && !path.is_none()) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  else PyErr_SetFromErrno(PyExc_OSError);
  kestrava::throw_as_own();
}


// os.stat_result of st, as os.stat gives it (the times as whole seconds).
py::object stat_result(const struct stat &st) {
  static PyObject *type = nullptr;  // (os.stat_result, kept for the process)
  if (type == nullptr) type = py::object(py::module_::import("os").attr("stat_result")).release().ptr();
  py::tuple fields = py::make_tuple(
      static_cast<long long>(st.st_mode), static_cast<unsigned long long>(st.st_ino),
      static_cast<unsigned long long>(st.st_dev), static_cast<long long>(st.st_nlink),
      static_cast<long long>(st.st_uid), static_cast<long long>(st.st_gid), static_cast<long long>(st.st_size),
      static_cast<long long>(st.st_atim.tv_sec), static_cast<long long>(st.st_mtim.tv_sec),
      static_cast<long long>(st.st_ctim.tv_sec));
  PyObject *made = PyObject_CallOneArg(type, fields.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// A name as the caller gave it back: str where the path was given as str
// (os.fsdecode), else bytes.
py::object name_like(const std::string &name, const py::handle &given) {
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(given.ptr()));
  if (!path) throw py::error_already_set();
  if (PyBytes_Check(path.ptr())) return py::bytes(name);
  PyObject *text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

py::object stat_path(const py::object &path, bool follow_symlinks) {
  struct stat st {};
  if (PyLong_Check(path.ptr())) {
    const int fd = path.cast<int>();
    if (::fstat(fd, &st) != 0) raise_system_error(errno, py::none());
    return stat_result(st);
  }
  const std::string name = path_bytes(path);
  if ((follow_symlinks ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) != 0) raise_system_error(errno, path);
  return stat_result(st);
}

// A file opened by the package to be read: its reads are the package's own
// system calls (an error of theirs, EIO, is the call's own); closed by
// close(), at the end of a with block, or when it is let go.
struct File {
  int fd = -1;
  py::object name;

  File(int fd, py::object name) : fd(fd), name(std::move(name)) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }

  int fileno() const {
    if (fd < 0) kestrava::raise_value_error("I/O operation on closed file");
    return fd;
  }

  // size bytes at most (all that is left where size is negative).
  py::bytes read(Py_ssize_t size) {
    const int from = fileno();
    std::string data;
    char piece[1 << 16];
    while (size < 0 || static_cast<Py_ssize_t>(data.size()) < size) {
      size_t want = sizeof piece;
      if (size >= 0) want = std::min(want, static_cast<size_t>(size) - data.size());
      ssize_t got;
      Py_BEGIN_ALLOW_THREADS
      got = ::read(from, piece, want);
      Py_END_ALLOW_THREADS
      if (got < 0) {
        if (errno == EINTR) {
          kestrava::let_signals_in();  // (a call interrupted by a signal)
          continue;
        }
        raise_system_error(errno, name);
      }
      if (got == 0) break;
      data.append(piece, static_cast<size_t>(got));
    }
    return py::bytes(data);
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

py::object file_of(int fd, const py::object &name) { return py::cast(new File(fd, name), py::return_value_policy::take_ownership); }

// One record appended to the log file at path: opened without following a
// link, as a regular file of this user's alone (mode 0600); renamed to
// path.1 first where the record would take it past max_bytes. Whether it
// was written: a log that cannot be written is left out, never an error.
bool append_log(const py::object &path, const py::bytes &record, long long max_bytes) {
  const std::string name = path_bytes(path);
  const std::string text = record;
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open_retrying(name.c_str(), flags, 0600);
    if (fd < 0) return false;
    struct Closed {
      int fd;
      ~Closed() { ::close(fd); }
    } closed{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return false;
    if (attempt == 0 && st.st_size > 0 && st.st_size + static_cast<long long>(text.size()) > max_bytes) {
      if (::rename(name.c_str(), (name + ".1").c_str()) != 0) return false;
      continue;  // a new file in its place
    }
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  return false;
}

}  // namespace

void bind_system_calls(py::module_ &m) {
  py::class_<File>(m, "File",
                   "A file the package opened to read (open_file, open_regular): read(size=-1), fileno(), close(); "
                   "a context manager. Its reads' OSError is the call's own.")
      .def("read", &File::read, py::arg_v("size", -1, "-1"), "size bytes at most; all that is left by default.")
      .def("fileno", &File::fileno)
      .def("close", &File::close)
      .def_property_readonly("closed", [](const File &f) { return f.fd < 0; })
      .def_property_readonly("name", [](const File &f) { return f.name; })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](File &f, const py::args &) { f.close(); });

  m.def("stat", &stat_path, py::arg("path"), py::arg_v("follow_symlinks", true, "True"),
        "os.stat(path) (an int: os.fstat), made by the package: its OSError is the call's own.");
  m.def(
      "mkdir",
      [](const py::object &path, int mode) {
        const std::string name = path_bytes(path);
        if (::mkdir(name.c_str(), static_cast<mode_t>(mode)) != 0) raise_system_error(errno, path);
      },
      py::arg("path"), py::arg_v("mode", 0777, "0o777"), "os.mkdir(path, mode), made by the package.");
  m.def(
      "readlink",
      [](const py::object &path) {
        const std::string name = path_bytes(path);
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlink(name.c_str(), target, PATH_MAX);
        if (n < 0) raise_system_error(errno, path);
        return name_like(std::string(target, static_cast<size_t>(n)), path);
      },
      py::arg("path"), "os.readlink(path), made by the package.");
  m.def(
      "getcwd",
      []() {
        std::string buffer(PATH_MAX + 1, '\0');
        while (::getcwd(&buffer[0], buffer.size()) == nullptr) {
          if (errno != ERANGE) raise_system_error(errno, py::none());
          buffer.resize(buffer.size() * 2);
        }
        return name_like(std::string(buffer.c_str()), py::str(""));
      },
      "os.getcwd(), made by the package.");
  m.def(
      "open_file",
      [](const py::object &path, int flags, int mode) {
        const std::string name = path_bytes(path);
        const int fd = open_retrying(name.c_str(), flags, static_cast<mode_t>(mode));
        if (fd < 0) raise_system_error(errno, path);
        return file_of(fd, path);
      },
      py::arg("path"), py::arg("flags"), py::arg_v("mode", 0666, "0o666"),
      "open(path, flags | O_CLOEXEC, mode) to read, as a File that owns the descriptor from the moment it is "
      "opened (its name is path).");
  m.def(
      "open_regular",
      [](const py::object &path) -> py::tuple {
        const std::string name = path_bytes(path);
        const int fd = open_retrying(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) raise_system_error(errno, path);
        py::object file = file_of(fd, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) raise_system_error(errno, path);
        if (!S_ISREG(st.st_mode)) return py::make_tuple(py::none(), static_cast<long long>(st.st_mode));
        // A regular file reads the same either way: it is read blocking, as
        // open() gives it.
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) raise_system_error(errno, path);
        return py::make_tuple(file, static_cast<long long>(st.st_mode));
      },
      py::arg("path"),
      "(a File, the file's mode) for the file at path opened to read without blocking or becoming a controlling "
      "terminal, (None, its mode) where what was opened is no regular file (it is closed again); OSError where "
      "it does not open.");
  m.def("append_log", &append_log, py::arg("path"), py::arg("record"), py::arg("max_bytes"),
        "Appends record (bytes) to the log file at path, never through a link, as a regular file of this user's "
        "(0600), renamed to path.1 first where the record would take it past max_bytes. Whether it was written.");
  m.def(
      "write_out",
      [](int fd, const py::bytes &data) {
        const std::string text = data;
        const char *at = text.data();
        size_t left = text.size();
        while (left > 0) {
          ssize_t n;
          Py_BEGIN_ALLOW_THREADS
          n = ::write(fd, at, left);
          Py_END_ALLOW_THREADS
          if (n < 0 && errno == EINTR) {
            kestrava::let_signals_in();  // (a call interrupted by a signal)
            continue;
          }
          if (n <= 0) return false;
          at += n;
          left -= static_cast<size_t>(n);
        }
        return true;
      },
      py::arg("fd"), py::arg("data"),
      "Writes data (bytes) whole to the descriptor fd (the command line's standard output or error): whether "
      "the system took it (False for a closed pipe, a full device, a closed descriptor). A signal handler that "
      "runs meanwhile raises as itself.");
  m.def(
      "encodable_path",
      [](const py::str &text) {
        PyObject *bytes = PyUnicode_EncodeFSDefault(text.ptr());
        if (bytes == nullptr) {
          // The encoding's answer about text: the file system's codec is one
          // of Python's own in C, which runs no Python code.
          PyErr_Clear();
          return false;
        }
        Py_DECREF(bytes);
        return true;
      },
      py::arg("text"), "Whether text is a name the file system's encoding holds (os.fsencode takes it).");
}
