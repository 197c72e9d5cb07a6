// Tensors whose data the model keeps in files beside it (ONNX external data:
// data_location EXTERNAL, and in external_data the file's `location`
// relative to the model's directory, the `offset` of the first byte and the
// `length`). Each file is read where it really lies inside the model's
// directory: a location that is absolute or climbs out with ".." is refused
// naming the tensor, and so is one that a symbolic link leads out of the
// directory (the file is opened beneath the directory by the kernel's
// rule) and one that is no regular file. A file
// is opened once, however many tensors it holds, and kept open until run()
// ends; each tensor's bytes are read into memory from it when the tensor is
// (never the parts no tensor names), and the tensor is a view over them. The data read counts with the model
// file towards the 2 GB a model may hold, as inline data does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "handler_steps.hpp"
#include "importer.hpp"
#include "kestrava/model_file.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

namespace {

using T = onnx_pb::TensorProto;

std::string label(const T &t) {
  return t.name().empty() ? std::string("an unnamed ONNX tensor") : "ONNX tensor " + quoted_name(t.name());
}

[[noreturn]] void refuse(const T &t, const std::string &text) {
  std::string l = label(t);
  l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
  raise_value_error((t.name().empty() ? "" : "The ") + l + " " + text);
}

// A byte count of external_data: decimal digits (leading zeros too, as
// ONNX Runtime reads them). False for other text; `beyond` when the count is
// 2^63 or more, which no file holds (and a signed 64-bit offset cannot
// reach).
bool decimal(const std::string &text, int64_t &value, bool &beyond) {
  if (text.empty()) return false;
  value = 0;
  beyond = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int64_t digit = c - '0';
    if (beyond || value > (INT64_MAX - digit) / 10)
      beyond = true;
    else
      value = value * 10 + digit;
  }
  return true;
}

// A value of external_data as messages show it: whole, or its start and
// its length where it is long.
std::string shown_value(const std::string &v) {
  return v.size() <= 40 ? v : v.substr(0, 24) + "... (" + std::to_string(v.size()) + " characters)";
}

struct Entry {
  std::string location;
  int64_t offset = 0;
  int64_t length = -1;  // -1: not given (the tensor's own size)
};

Entry read_entry(const T &t) {
  Entry e;
  bool located = false;
  for (const auto &kv : t.external_data()) {
    const std::string &k = kv.key(), &v = kv.value();
    if (k == "location") {
      e.location = v;
      located = true;
    } else if (k == "offset" || k == "length") {
      int64_t n = 0;
      bool beyond = false;
      if (!decimal(v, n, beyond))
        refuse(t, "gives its external data the " + k + " '" + shown_value(v) +
                      "', which is no byte count (a decimal integer)");
      if (beyond)
        refuse(t, "gives its external data the " + k + " '" + shown_value(v) +
                      "', 2^63 or more: no file holds that many bytes");
      (k == "offset" ? e.offset : e.length) = n;
    } else if (k != "checksum") {
      refuse(t, "gives its external data the key '" + k +
                    "', which ONNX does not define (it defines location, offset, length and checksum)");
    }
  }
  if (!located || e.location.empty()) refuse(t, "keeps its data in an external file but names no location");
  return e;
}

std::string quoted(const std::string &location) { return "'" + shown_path(location) + "'"; }

// Why a location names no file inside the model's directory (it holds a
// NUL byte, it is absolute, a ".." climbs out), or nullptr.
const char *outside(const std::string &location) {
  if (location.find('\0') != std::string::npos) return "which holds a NUL byte: no file has that name";
  if (!location.empty() && location.front() == '/')
    return "an absolute path: ONNX external data lies in the model's directory, named relative to it";
  for (size_t start = 0; start <= location.size();) {
    size_t end = location.find('/', start);
    if (end == std::string::npos) end = location.size();
    if (end - start == 2 && location.compare(start, 2, "..") == 0)
      return "which leads out of the model's directory (\"..\"): ONNX external data lies in the model's directory";
    start = end + 1;
  }
  return nullptr;
}

// The location checked (outside) and joined to the model's directory.
std::string checked_path(const T &t, const std::string &dir, const std::string &location) {
  if (const char *why = outside(location)) refuse(t, "keeps its data in " + quoted(location) + ", " + why);
  return dir + "/" + location;
}

}  // namespace

std::string_view ONNXImporter::external_bytes(const onnx_pb::TensorProto &t, uint64_t tensor_bytes,
                                              py::object &owner) const {
  if (t.external_data_size() == 0 && t.data_location() != T::EXTERNAL) return {};
  if (t.data_location() != T::EXTERNAL)
    refuse(t, "lists external data, but its data_location is not EXTERNAL: where its data lies is not told");
  const Entry e = read_entry(t);
  const std::string path = checked_path(t, model_dir, e.location);
  if (!from_file)
    refuse(t, "keeps its data in the file " + quoted(e.location) +
                  " beside the model, but the model was given as bytes, which have no directory to find it in: "
                  "give the model's path");
  auto it = external_files_.find(path);
  if (it == external_files_.end() || it->second.fd < 0) {
    external_files_.erase(path);  // (one closed by an earlier run())
    // Opened beneath the model's directory by the kernel's rule (see
    // kestrava/model_file.hpp): a link may lead elsewhere inside it, never
    // out, whatever another process swaps in meanwhile. Kept open until
    // run() ends: each tensor's bytes are read from it when the tensor is,
    // and only those (a data file may hold more than the model uses), all
    // from the file as it was opened.
    BeneathFile opened;
    try {
      const ModelDirectory dir(model_dir);
      opened = dir.open(e.location);
      if (opened.failure == BeneathFile::kOutside)
        refuse(t, "keeps its data in " + quoted(e.location) + ", which leads out of the model's directory " +
                      quoted(model_dir) + " through a symbolic link: ONNX external data lies in the model's directory");
      if (opened.failure == BeneathFile::kOpened && opened.opened.st_dev == dir.stat().st_dev &&
          opened.opened.st_ino == dir.stat().st_ino)
        refuse(t, "keeps its data in " + quoted(e.location) + ", which names the model's directory " +
                      quoted(model_dir) + " itself, not a file in it");
      check_regular_beneath(opened, path, "the data file of " + label(t));
    } catch (py::error_already_set &err) {
      if (!err.matches(PyExc_OSError)) throw;
      rethrow_unless_own(err);
      py::object reason = err.value().attr("strerror");
      refuse(t, "keeps its data in " + quoted(e.location) + ", which cannot be read: " +
                    (reason.is_none() ? py::str(err.value()).cast<std::string>() : reason.cast<std::string>()));
    }
    ExternalFile file;
    file.fd = opened.fd;
    opened.fd = -1;  // (the file's now)
    file.opened = opened.opened;
    file.size = static_cast<uint64_t>(opened.opened.st_size);
    it = external_files_.emplace(path, std::move(file)).first;
  }
  const ExternalFile &file = it->second;

  const uint64_t offset = static_cast<uint64_t>(e.offset);
  const uint64_t length = e.length < 0 ? tensor_bytes : static_cast<uint64_t>(e.length);
  if (offset > file.size || length > file.size - offset)
    refuse(t, "keeps its data in " + quoted(e.location) + " at bytes " + std::to_string(offset) + " to " +
                  std::to_string(offset) + " + " + std::to_string(length) + ", past the end of that file (" +
                  std::to_string(file.size) + " bytes)");
  // The data read counts with the model as inline data does (once per tensor).
  if (!external_counted_.count(&t)) {
    if (length > static_cast<uint64_t>(INT_MAX) - std::min<uint64_t>(model_bytes, INT_MAX))
      refuse(t, "keeps " + std::to_string(length) + " bytes in " + quoted(e.location) +
                    ", which bring the model and its data to more than 2 GB (" + std::to_string(INT_MAX) +
                    " bytes), more than a model converts: a bxn file holds less");
    model_bytes += length;
    external_counted_.insert(&t);
  }
  if (length == 0) {
    owner = py::bytes();
    return std::string_view("", 0);
  }
  auto read = external_read_.find(&t);
  if (read == external_read_.end()) {
    if (!external_notices_) external_notices_ = std::make_unique<WriteNotices>();
    read = external_read_
               .emplace(&t, read_file_span(file.fd, file.opened, py::bytes(path), offset, length,
                                           external_notices_.get()))
               .first;
  }
  owner = read->second;
  return std::string_view(PyBytes_AS_STRING(owner.ptr()), static_cast<size_t>(length));
}

void ONNXImporter::close_external_files() const noexcept {
  for (auto &entry : external_files_) {
    if (entry.second.fd >= 0) ::close(entry.second.fd);
    entry.second.fd = -1;
  }
  external_read_.clear();
  external_notices_.reset();
}

py::list ONNXImporter::external_data_files() const {
  py::list files;
  if (!from_file) return files;
  std::unordered_set<std::string> seen;
  auto note = [&](const T &t) {
    if (t.data_location() != T::EXTERNAL) return;
    for (const auto &kv : t.external_data()) {
      if (kv.key() != "location") continue;
      const std::string &location = kv.value();
      // (A location that leaves the directory is refused, never read.)
      if (!location.empty() && !outside(location) && seen.insert(location).second)
        files.append(py::module_::import("os").attr("fsdecode")(py::bytes(model_dir + "/" + location)));
    }
  };
  for (const auto &init : onnx_graph->initializer()) note(init);
  for (const auto &node : onnx_graph->node())
    for (const auto &a : node.attribute()) {
      if (a.has_t()) note(a.t());
      for (const auto &t : a.tensors()) note(t);
    }
  return files;
}

}  // namespace kestrava::pilvane
