// Checks of an NNEF model's files before they are read: a tensor file that a
// link takes out of the model directory (see model_checks.hpp).
#include "model_checks.hpp"

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <unordered_map>

#include "kestrava/pyhelpers.hpp"

namespace kestrava::dulmark {

namespace py = pybind11;

namespace {

std::string real_path(const py::object &realpath, const std::string &path) {
  return realpath(py::bytes(path)).cast<std::string>();  // the system's bytes
}

}  // namespace

// (the package's realpath: an exception of the program's that comes
// meanwhile is raised as itself, never taken for "no link")
std::string real_directory(const std::string &directory) {
  return real_path(py::module_::import("kestrava_bxn.utils").attr("realpath"), directory);
}

void check_tensor_file_inside(const std::string &root, const std::string &file, const std::string &tensor,
                              const std::string &label, std::unordered_map<std::string, std::string> &real_dirs,
                              const struct stat *looked) {
  auto realpath = [] { return py::module_::import("kestrava_bxn.utils").attr("realpath"); };
  // A file that is no link lies where its directory (resolved once for all
  // the files there) does; any other is resolved whole.
  std::string real;
  const size_t slash = file.rfind('/');
  struct stat st;
  if (looked) st = *looked;
  if (slash != std::string::npos && slash + 1 < file.size() && (looked || ::lstat(file.c_str(), &st) == 0) &&
      S_ISREG(st.st_mode)) {
    const std::string parent = file.substr(0, slash), name = file.substr(slash + 1);
    if (name != "." && name != "..") {
      auto it = real_dirs.find(parent);
      if (it == real_dirs.end()) it = real_dirs.emplace(parent, real_path(realpath(), parent)).first;
      real = it->second + (!it->second.empty() && it->second.back() == '/' ? "" : "/") + name;
    }
  }
  if (real.empty()) real = real_path(realpath(), file);
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  if (real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0) return;
  raise_value_error("NNEF variable '" + tensor + "' has the label '" + label + "', whose file '" + shown_path(file) +
                    "' leads through a symbolic link to '" + shown_path(real) +
                    "', outside the model directory: a model's tensor files must lie in its directory");
}

}  // namespace kestrava::dulmark
