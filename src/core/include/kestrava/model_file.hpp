// The file a model is read from, read in place: mapped, its constant arrays
// views over the map, and held unchanged while the package reads it.
//
// A process that truncates a mapped file takes its pages away: reading one
// of them then ends the reader by SIGBUS, and a file written over meanwhile
// would be read half old, half new. A library cannot catch SIGBUS (it sets
// no signal handler in its program's process), so the file is mapped only
// where the system grants the package a read lease on it (F_SETLEASE): while
// the lease is held, a process that opens the file for writing or truncates
// it waits until the lease is let go (or the system's lease-break time, 45 s
// by default, has passed). No signal is ever sent for the lease: the lease
// has no owner to signal. Where no lease is granted (a file of another
// user's, one open for writing somewhere, a file system without leases),
// the file is read whole into memory instead, and refused if it changed
// while it was read.
//
// A conversion (the front end) holds every file it maps until its output is
// made (hold_model_files / release_model_files, bound in _core), and refuses
// one that changed meanwhile (possible only once the lease-break time has
// passed); an importer run directly lets its files go when its run() ends.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrava/opgraph.hpp"

namespace kestrava {

namespace py = pybind11;

class KESTRAVA_API ModelFile {
 public:
  // Takes over fd (leased) and the map of its size bytes.
  ModelFile(int fd, const uint8_t *map, size_t size, const struct stat &opened, std::string path);
  ~ModelFile();
  ModelFile(const ModelFile &) = delete;
  ModelFile &operator=(const ModelFile &) = delete;

  const uint8_t *data() const { return map_; }
  size_t size() const { return size_; }
  // The path's bytes as the system has them.
  const std::string &path() const { return path_; }
  // Whether a conversion holds it (it lets it go when its output is made).
  bool held() const { return held_; }
  void mark_held() { held_ = true; }
  // Whether the file is the one mapped, as it was then (its size, its times
  // of change): false once a writer has been let in (after the lease-break
  // time), also when it wrote the same bytes.
  bool unchanged() const;
  // Lets the lease go: writers may come. The map stays, and the views over
  // it, unprotected from then on.
  void release() noexcept;

 private:
  int fd_;
  const uint8_t *map_;
  size_t size_;
  struct stat opened_;
  std::string path_;
  bool held_ = false;
};

// The bytes of the model file at path (str, bytes or os.PathLike), opened as
// open_regular_file opens it (`what` names its role in a refusal): a
// ModelFile (a read-only buffer) where a lease is granted, else bytes read
// whole (an empty file too: nothing to map). ValueError where the file
// changed while it was read.
KESTRAVA_API py::object map_model_file(const py::object &path, const std::string &what = "");
// The same for a file opened already by open_regular_file (`file`, left
// open: the caller closes it), whose path is `path`.
KESTRAVA_API py::object map_open_model_file(const py::object &file, const py::object &path);
// The bytes of the open regular file fd (left open: the caller closes it),
// whose path is `path`, read whole as map_open_model_file reads a file it
// cannot map: for a file too small for a map to pay.
KESTRAVA_API py::bytes read_open_model_file(int fd, const py::object &path);
// What an importer calls when its run() ends, on what map_model_file gave
// it (or a memoryview of it): the file is let go, unless a conversion holds
// it. Anything else is left alone.
KESTRAVA_API void end_of_reading(const py::handle &owner) noexcept;
// end_of_reading(owner) on every way out of the scope that holds it.
struct __attribute__((visibility("hidden"))) EndOfReading {
  const py::object &owner;
  ~EndOfReading() { end_of_reading(owner); }
};

// _core's face of it: the ModelFile class, map_model_file, and the holding
// of a conversion's files.
KESTRAVA_API void bind_model_file(py::module_ &m);

}  // namespace kestrava
