// The file a model is read from, read in place (see model_file.hpp).
#include "kestrava/model_file.hpp"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

[[noreturn]] void raise_os_error(int err, const py::handle &path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw_as_own();  // (the OS's answer to the package's own system call)
}

// A descriptor closed on every way out, unless given away.
struct Descriptor {
  int fd;
  explicit Descriptor(int d) : fd(d) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The signal that a lease's break would send, in the moment between the
// lease's being granted and its owner's being taken away: one whose action
// is to do nothing, and that the program has left so (the breaker only
// waits either way). 0: none is, and no lease is taken.
int quiet_signal() {
  for (int sig : {SIGURG, SIGWINCH}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN))
      return sig;
  }
  return 0;
}

// A read lease on fd, with no owner to signal when a writer comes.
bool take_lease(int fd) {
  const int sig = quiet_signal();
  if (sig == 0 || ::fcntl(fd, F_SETSIG, sig) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  if (::fcntl(fd, F_SETOWN, 0) != 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return true;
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

// The file whole, read into a bytes object in pieces (the program's signal
// handlers run between two, as between two reads of Python's; the lock of
// the interpreter let go during each), refused when it changed meanwhile.
py::bytes read_whole(int fd, const struct stat &opened, const std::string &path, const py::handle &shown) {
  const size_t size = static_cast<size_t>(opened.st_size);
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
      got = ::pread(fd, into + done, piece, static_cast<off_t>(done));
    } while (got < 0 && errno == EINTR);
    if (got < 0) err = errno;
    Py_END_ALLOW_THREADS
    if (got < 0) raise_os_error(err, shown);
    if (got == 0) refuse_changed(path, "read");  // shorter than it was
    done += static_cast<size_t>(got);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  char more;
  struct stat after {};
  if (::pread(fd, &more, 1, static_cast<off_t>(size)) != 0 || ::fstat(fd, &after) != 0 || !same_file(opened, after))
    refuse_changed(path, "read");
  return data;
}

// The files a conversion holds (a list in the context of its call), by
// hold_model_files; unset outside one.
PyObject *held_files = nullptr;

bool hold_in_call(const py::object &file) {
  if (held_files == nullptr) return false;
  PyObject *list = nullptr;
  if (PyContextVar_Get(held_files, nullptr, &list) != 0) throw py::error_already_set();
  if (list == nullptr) return false;
  py::object held = py::reinterpret_steal<py::object>(list);
  if (!PyList_Check(list)) return false;
  if (PyList_Append(list, file.ptr()) != 0) throw py::error_already_set();
  return true;
}

}  // namespace

ModelFile::ModelFile(int fd, const uint8_t *map, size_t size, const struct stat &opened, std::string path)
    : fd_(fd), map_(map), size_(size), opened_(opened), path_(std::move(path)) {}

ModelFile::~ModelFile() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t *>(map_), size_);
  if (fd_ >= 0) ::close(fd_);
}

bool ModelFile::unchanged() const {
  struct stat now {};
  if (fd_ >= 0) return ::fstat(fd_, &now) == 0 && same_file(opened_, now);
  // Let go already: the file at its path, if it is still the one mapped.
  return ::stat(path_.c_str(), &now) == 0 && same_file(opened_, now);
}

void ModelFile::release() noexcept {
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

py::object map_open_model_file(const py::object &file, const py::object &path) {
  const int opened_fd = file.attr("fileno")().cast<int>();
  Descriptor fd(::fcntl(opened_fd, F_DUPFD_CLOEXEC, 3));
  if (fd.fd < 0) raise_os_error(errno, path);
  const std::string bytes_path = path_bytes(path);
  const bool leased = take_lease(fd.fd);
  // Taken once the lease holds: from then on nothing changes the file.
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) raise_os_error(errno, path);
  const size_t size = static_cast<size_t>(opened.st_size);
  if (leased && size > 0) {
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (map != MAP_FAILED) {
      auto *owned = new ModelFile(fd.release(), static_cast<const uint8_t *>(map), size, opened, bytes_path);
      py::object mapped = py::cast(owned, py::return_value_policy::take_ownership);
      if (hold_in_call(mapped)) owned->mark_held();
      return mapped;
    }
  }
  if (leased) ::fcntl(fd.fd, F_SETLEASE, F_UNLCK);
  return read_whole(fd.fd, opened, bytes_path, path);
}

py::bytes read_open_model_file(int fd, const py::object &path) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) raise_os_error(errno, path);
  return read_whole(fd, opened, path_bytes(path), path);
}

py::object map_model_file(const py::object &path, const std::string &what) {
  py::object file = open_regular_file(path, what);
  py::object data;
  try {
    data = map_open_model_file(file, path);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();  // (the map has a descriptor of its own)
  return data;
}

void end_of_reading(const py::handle &owner) noexcept {
  py::handle object = owner;
  if (object && PyMemoryView_Check(object.ptr())) object = PyMemoryView_GET_BUFFER(object.ptr())->obj;
  if (!object || !py::isinstance<ModelFile>(object)) return;
  try {
    ModelFile *file = object.cast<ModelFile *>();
    if (!file->held()) file->release();
  } catch (const py::cast_error &) {  // (not reached: its type was checked)
  }
}

void bind_model_file(py::module_ &m) {
  held_files = PyContextVar_New("kestrava_bxn_held_model_files", nullptr);  // (never freed: module-lifetime)
  if (held_files == nullptr) throw py::error_already_set();
  py::class_<ModelFile>(m, "ModelFile", py::buffer_protocol(),
                        "A model file mapped read-only, its bytes a read-only buffer (see map_model_file).")
      .def_buffer([](ModelFile &f) {
        return py::buffer_info(const_cast<uint8_t *>(f.data()), 1, "B", 1, {static_cast<py::ssize_t>(f.size())},
                               {py::ssize_t{1}}, true);
      })
      .def("__len__", &ModelFile::size)
      .def("release", &ModelFile::release,
           "Lets the lease go (writers may come); the map stays, and the views over it.")
      .def_property_readonly("held", &ModelFile::held, "Whether a conversion holds it until its output is made.");
  m.def("map_model_file", &map_model_file, py::arg("path"), py::arg("what") = "",
        "The bytes of the model file at path for reading in place: a ModelFile (mapped, and held by a read lease "
        "so that a process that opens it for writing or truncates it waits until it is let go) where the system "
        "grants the lease, else the file read whole (bytes), refused (ValueError) when it changed while it was "
        "read. Opened as kestrava_bxn.utils.open_regular opens it; `what` names its role in a refusal.");
  m.def(
      "hold_model_files",
      []() {
        PyObject *token = PyContextVar_Set(held_files, py::list().ptr());
        if (token == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(token);
      },
      "From now on in this context, the model files mapped are held until release_model_files(the token "
      "returned), not let go when their importer's run() ends.");
  m.def(
      "release_model_files",
      [](const py::object &token) {
        PyObject *list = nullptr;
        if (PyContextVar_Get(held_files, nullptr, &list) != 0) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(list);
        std::vector<std::string> changed;
        if (held && PyList_Check(held.ptr())) {
          for (py::handle item : held) {
            auto &file = item.cast<ModelFile &>();
            if (!file.unchanged()) changed.push_back(file.path());
            file.release();
          }
        }
        if (PyContextVar_Reset(held_files, token.ptr()) != 0) throw py::error_already_set();
        py::list paths;
        for (const std::string &path : changed) paths.append(py::module_::import("os").attr("fsdecode")(py::bytes(path)));
        return paths;
      },
      py::arg("token"),
      "Lets go every model file held since hold_model_files() gave token; the paths of those that changed "
      "meanwhile (a writer let in once the system's lease-break time had passed).");
}

}  // namespace kestrava
