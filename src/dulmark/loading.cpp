// Loading an NNEF model safely: the graph text (and the quantisation text)
// is checked against NNEF's grammar (grammar.cpp), then read by the
// importer's own parser (parser.cpp), in this process; a graph that invokes
// fragments it defines is read again with their bodies expanded
// (fragments.cpp); the weights are read here, their headers checked against
// the graph and the file before anything is allocated (a header can claim
// any size, and a label can name a file outside the model directory).
#include <Python.h>

#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "fragments.hpp"
#include "grammar.hpp"
#include "handler_steps.hpp"
#include "kestrava/limits.hpp"
#include "kestrava/model_file.hpp"
#include "model_checks.hpp"
#include "parser.hpp"
#include "tensor_codes.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// Paths are kept as the system's bytes (a name need not be UTF-8): they go
// to Python as bytes, and messages show them through shown_path.

// A graph or quantisation text. A file that is not a regular file (a FIFO,
// a device, a directory ...) is refused by its kind, without reading it.
std::string read_file(const std::string &path) {
  try {
    return std::string(read_file_bytes(py::bytes(path)));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    rethrow_unless_own(e);
    raise_value_error("cannot read the NNEF file '" + shown_path(path) + "'");
  }
}

// Whether something is there at the path (a link that leads nowhere too).
bool lexists(const std::string &path) {
  return py::bool_(py::module_::import("kestrava_bxn.utils").attr("lexists")(py::bytes(path)));
}

// ---- weights ----------------------------------------------------------------

// NNEF's tensor file: a 128-byte header (magic, version, data length, rank,
// eight extents, bits per item, item type, reserved words), then the data.
constexpr size_t kHeaderBytes = 128;
constexpr size_t kMaxRank = 8;
// Its item types.
constexpr uint32_t kFloat = 0, kUint = 1, kQuint = 2, kQint = 3, kBool = 5;

// path/name, as os.path.join makes it.
std::string joined(const std::string &path, const std::string &name) {
  return path.empty() || path.back() == '/' ? path + name : path + "/" + name;
}

uint32_t word_at(const std::string &header, size_t offset) {
  const auto *b = reinterpret_cast<const unsigned char *>(header.data() + offset);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A variable's file, open for reading: refused when it is missing or is
// not a regular file (named by what it is: a FIFO, a directory, a link loop
// or a dangling link ...), before anything is read from it.
py::object open_tensor_file(const std::string &file, const std::string &tensor) {
  const std::string what = "NNEF variable '" + tensor + "'";
  try {
    return open_regular_file(py::bytes(file), what);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    rethrow_unless_own(e);
    const std::string about = what + " (file '" + shown_path(file) + "')";
    if (e.matches(PyExc_FileNotFoundError)) raise_value_error(about + ": there is no such file");
    raise_value_error(about + ": the file cannot be read (" + py::str(e.value().attr("strerror")).cast<std::string>() + ")");
  }
}

// What a tensor file's header says of its data.
struct TensorHeader {
  Dims shape;
  uint32_t bits = 0, item_type = 0, reserved = 0;  // (reserved: the first reserved word)
};

// The checked header of a variable's file, whose bytes (the whole file, as
// mapped or read) are `content`: every size it claims agrees with the file
// and the graph, and fits a bxn file.
TensorHeader check_tensor_file(std::string_view content, const std::string &file, const std::string &tensor,
                               const Dims &declared) {
  // (The refusal's beginning, made when one is raised.)
  auto what = [&] { return "NNEF variable '" + tensor + "' (file '" + shown_path(file) + "')"; };
  const uint64_t file_size = content.size();
  if (file_size < kHeaderBytes) raise_value_error(what() + ": the file is shorter than a tensor header");
  const std::string header(content.substr(0, kHeaderBytes));
  if (static_cast<unsigned char>(header[0]) != 0x4E || static_cast<unsigned char>(header[1]) != 0xEF)
    raise_value_error(what() + ": not an NNEF tensor file");
  const unsigned major = static_cast<unsigned char>(header[2]), minor = static_cast<unsigned char>(header[3]);
  if (major > 1 || minor > 0)
    raise_value_error(what() + ": the header claims version " + std::to_string(major) + "." + std::to_string(minor) +
                      " of the tensor file format; 1.0 is the latest there is");
  const uint32_t data_length = word_at(header, 4), rank = word_at(header, 8);
  if (rank > kMaxRank) raise_value_error(what() + ": the header claims rank " + std::to_string(rank));
  Dims shape;
  for (uint32_t i = 0; i < rank; ++i) shape.push_back(word_at(header, 12 + 4 * i));
  const uint32_t bits = word_at(header, 44), item_type = word_at(header, 48);
  const bool boolean = bits == 1 && item_type == kBool;
  if (!boolean && !(item_type <= 4 && (bits == 8 || bits == 16 || bits == 32 || bits == 64) &&
                    !(item_type == 0 && bits == 8)))
    raise_value_error(what() + ": the header claims items of type " + std::to_string(item_type) + " and " +
                      std::to_string(bits) + " bits, which NNEF does not define");
  if (shape != declared)
    raise_value_error(what() + ": the file holds a tensor of shape " + shape_text(int_list(shape)) +
                      " where the graph declares " + shape_text(int_list(declared)));
  uint64_t count = 1;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) count = UINT64_MAX;
  uint64_t bytes = 0;
  if (boolean) {
    bytes = count / 8 + (count % 8 != 0);
  } else if (__builtin_mul_overflow(count, uint64_t(bits / 8), &bytes)) {
    bytes = UINT64_MAX;
  }
  if (bytes > kMaxDataBytes)
    raise_value_error(what() + ": a tensor of shape " + shape_text(int_list(shape)) + " is " + kTooLarge);
  if (bytes != data_length || file_size != kHeaderBytes + bytes)
    raise_value_error(what() + ": the header claims " + std::to_string(data_length) + " bytes of data, the shape needs " +
                      std::to_string(bytes) + " and the file holds " +
                      std::to_string(file_size > kHeaderBytes ? file_size - kHeaderBytes : 0));
  return {shape, bits, item_type, word_at(header, 52)};
}

// The NumPy type of a checked header's items (not logicals): NNEF's item
// types, little-endian; an unsigned type whose first reserved word is set
// holds signed integers (as NNEF's own reader takes it).
std::string item_dtype(const TensorHeader &h) {
  const std::string size = std::to_string(h.bits / 8);
  switch (h.item_type) {
    case kFloat: return "<f" + size;
    case kUint: return (h.reserved != 0 ? "<i" : "<u") + size;
    case kQuint: return "<u" + size;
    default: return "<i" + size;  // kQint, kInt
  }
}

// posixpath.normpath of a relative path: "." and empty components dropped,
// ".." taking the component before it away (kept where there is none).
std::string normal_path(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || parts.empty() || parts.back() == "..")
      parts.push_back(part);
    else
      parts.pop_back();
  }
  std::string out;
  for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
  return out.empty() ? "." : out;
}

struct TensorFile {
  py::object owner;  // a memoryview of the bytes read whole
  std::string_view bytes;
};

TensorFile read_tensor_file(const std::string &file, const std::string &tensor) {
  // A regular file is read as it is; anything else (a file that is missing,
  // cannot be opened, or is no regular file) is refused by what it is.
  py::object data = read_if_regular(file, py::bytes(file));
  if (data.is_none()) {
    py::object opened_file = open_tensor_file(file, tensor);
    try {
      data = read_open_model_file(opened_file, py::bytes(file));
    } catch (...) {
      opened_file.attr("close")();
      throw;
    }
    opened_file.attr("close")();
  }
  TensorFile read;
  read.owner = py::memoryview(data);
  const Py_buffer *view = PyMemoryView_GET_BUFFER(read.owner.ptr());
  read.bytes = std::string_view(static_cast<const char *>(view->buf), static_cast<size_t>(view->len));
  return read;
}

// Reads every variable's data into the graph, as the parser's own loader
// would, once its file has been checked. A label names a file inside the
// model directory. The files read are added to `files` (each once: two
// variables of one label share its data).
void load_variables(const py::object &graph, const std::string &directory, ModelFiles &files) {
  py::module_ nnef = py::module_::import("nnef");
  const py::object tensor_type = nnef.attr("Tensor");
  py::object tensors = graph.attr("tensors");
  std::string root;  // the model directory's real path, once a variable needs it
  std::unordered_map<std::string, std::string> real_dirs;  // and those of the directories of its files
  std::unordered_map<std::string, TensorFile> read;        // the files read, by path
  for (py::handle op : graph.attr("operations")) {
    if (text_of(op.attr("name")) != "variable") continue;
    if (root.empty()) root = real_directory(directory);
    const std::string tensor = text_of(item(op.attr("outputs"), "output"));
    py::object attribs = op.attr("attribs");
    const std::string label = text_of(item(attribs, "label"));
    std::string relative = label + ".dat";
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    const std::string normal = normal_path(relative);
    if (normal == ".." || normal.rfind("../", 0) == 0)
      raise_value_error("NNEF variable '" + tensor + "' has the label '" + label +
                        "', which names a file outside the model directory");
    const std::string file = joined(directory, normal);
    auto done = read.find(file);
    if (done == read.end()) {
      check_tensor_file_inside(root, file, tensor, label, real_dirs);
      done = read.emplace(file, read_tensor_file(file, tensor)).first;
      files.bytes += done->second.bytes.size();
    }
    const TensorFile &content = done->second;
    const TensorHeader header = check_tensor_file(content.bytes, file, tensor, to_dims(item(attribs, "shape")));
    const Dims &shape = header.shape;
    const bool codes = header.item_type == kQuint || header.item_type == kQint;
    py::object data;
    if (header.item_type == kBool) {
      // Logicals, one bit each: unpacked by NNEF's own reader.
      py::object stream = py::module_::import("kestrava_bxn.utils").attr("BytesReader")(content.owner);
      data = nnef.attr("read_tensor")(stream);
    } else {
      // The array is a read-only view of the file's data.
      data = steps::np()
                 .attr("frombuffer")(content.owner, py::arg("dtype") = item_dtype(header),
                                     py::arg("offset") = kHeaderBytes)
                 .attr("reshape")(int_list(shape));
    }
    py::object old = item(tensors, tensor.c_str());
    data = tensor_values(old, data, codes, "NNEF variable '" + tensor + "' (file '" + file + "')");
    tensors[py::str(tensor)] =
        tensor_type(old.attr("name"), old.attr("dtype"), int_list(shape), data, old.attr("quantization"));
  }
}

}  // namespace

namespace {

// The parser's shape functions of unstack and copy_n give one shape per
// result, as many as the input's extent along the axis or the 'times'
// attribute says, before the count is compared with the results the graph
// lists: a count near 2^31 holds gigabytes of references. No graph lists a
// million results, so a larger count (kestrava::kMaxItems) is refused before
// the list is made.
constexpr int64_t kMostResults = static_cast<int64_t>(kestrava::kMaxItems);

// The integers of a list or tuple argument; false for anything else.
bool integers(const py::handle &v, Dims &out) {
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
  out.clear();
  for (py::handle e : v) {
    if (!PyLong_Check(e.ptr())) return false;
    const long long x = PyLong_AsLongLong(e.ptr());
    if (x == -1 && PyErr_Occurred()) {
      PyErr_Clear();  // (an int's answer: beyond 64 bits)
      return false;
    }
    out.push_back(x);
  }
  return true;
}

std::string dims_text(const Dims &d) { return shape_text(int_list(d)); }

// NNEF's table of shape functions, with those of unstack and copy_n
// guarded, and those that index a list by a value of the model checked
// first: a copy of the parser's own table, which stays as it is (the
// program may use the parser itself).
py::dict guarded_shape_functions() {
  py::dict funcs(py::dict(py::module_::import("nnef.shapes").attr("_StandardShapeFuncs")).attr("copy")());
  auto guard = [&funcs](const char *name, auto count_of) {
    if (!funcs.contains(name)) return;
    py::object original = funcs[name];
    funcs[name] = py::cpp_function([original, name, count_of](py::args args, py::kwargs kwargs) -> py::object {
      py::object count = count_of(args, kwargs);
      if (PyLong_Check(count.ptr()) &&
          PyObject_RichCompareBool(count.ptr(), py::int_(kMostResults).ptr(), Py_GT) == 1)
        raise_value_error(std::string(name) + " gives " + py::str(count).cast<std::string>() +
                          " results, more than any graph lists");
      return original(*args, **kwargs);
    });
  };
  guard("unstack", [](const py::args &args, const py::kwargs &kwargs) -> py::object {
    if (args.size() < 1 || !kwargs.contains("axis") || !PyList_Check(args[0].ptr())) return py::none();
    py::list value = py::reinterpret_borrow<py::list>(args[0]);
    py::object axis = kwargs["axis"];
    if (!PyLong_Check(axis.ptr())) return py::none();
    const long long a = PyLong_AsLongLong(axis.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();  // (an int's answer: beyond 64 bits)
      return py::none();
    }
    if (a < 0 || a >= static_cast<long long>(py::len(value))) return py::none();
    return value[static_cast<size_t>(a)];
  });
  guard("copy_n", [](const py::args &, const py::kwargs &kwargs) -> py::object {
    return kwargs.contains("times") ? py::object(kwargs["times"]) : py::none();
  });

  // Shape functions that index a list by a value of the model before a check
  // of theirs sees it, and then fail with "list index out of range": the
  // value is checked first and refused naming it. `why_not` gives the
  // refusal, or "" for arguments the parser's own checks judge.
  using Check = std::function<std::string(const std::vector<Dims> &, const py::kwargs &)>;
  auto check = [&funcs](std::initializer_list<const char *> names, size_t shapes, Check why_not) {
    for (const char *name : names) {
      if (!funcs.contains(name)) continue;
      py::object original = funcs[name];
      funcs[name] = py::cpp_function([original, shapes, why_not](py::args args, py::kwargs kwargs) -> py::object {
        std::vector<Dims> given;
        for (size_t k = 0; k < shapes && k < args.size(); ++k)
          if (!integers(args[k], given.emplace_back())) given.pop_back();
        if (given.size() == shapes) {
          const std::string why = why_not(given, kwargs);
          if (!why.empty()) raise_value_error(why);
        }
        return original(*args, **kwargs);
      });
    }
  };
  auto missing_axis = [](const char *what, const Dims &values, int64_t axis, const Dims &input) {
    return std::string("its ") + what + " " + dims_text(values) + " name axis " + std::to_string(axis) +
           ", which its input of shape " + dims_text(input) + " does not have";
  };
  // transpose: axes [0 .. n) of an input of fewer than n dimensions.
  check({"transpose"}, 1, [missing_axis](const std::vector<Dims> &in, const py::kwargs &kwargs) {
    Dims axes;
    if (kwargs.contains("axes") && integers(kwargs["axes"], axes))
      for (int64_t a : axes)
        if (a >= static_cast<int64_t>(in[0].size())) return missing_axis("axes", axes, a, in[0]);
    return std::string();
  });
  // slice: the end 0 of an axis is its extent, read before the axes are
  // checked.
  check({"slice"}, 1, [missing_axis](const std::vector<Dims> &in, const py::kwargs &kwargs) {
    Dims axes;
    if (kwargs.contains("axes") && integers(kwargs["axes"], axes))
      for (int64_t a : axes)
        if (a < 0 || a >= static_cast<int64_t>(in[0].size())) return missing_axis("axes", axes, a, in[0]);
    return std::string();
  });
  // reshape: a 0 copies the extent of the input's axis at its place, counted
  // from axis_start.
  check({"reshape"}, 1, [](const std::vector<Dims> &in, const py::kwargs &kwargs) {
    Dims shape, start{0};
    if (!kwargs.contains("shape") || !integers(kwargs["shape"], shape)) return std::string();
    if (kwargs.contains("axis_start") && !integers(py::make_tuple(kwargs["axis_start"]), start)) return std::string();
    const int64_t rank = static_cast<int64_t>(in[0].size());
    if (start[0] < 0 || start[0] > rank) return std::string();
    for (size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 0 && start[0] + static_cast<int64_t>(i) >= rank)
        return "its shape " + dims_text(shape) + " copies (0) the extent of axis " +
               std::to_string(start[0] + static_cast<int64_t>(i)) + ", which its input of shape " + dims_text(in[0]) +
               " does not have";
    return std::string();
  });
  // The convolutions read the batch and channel extents (entries 0 and 1)
  // of their input and filters.
  auto first_two = [](std::initializer_list<const char *> roles) {
    std::vector<std::string> named(roles.begin(), roles.end());
    return [named](const std::vector<Dims> &in, const py::kwargs &) {
      for (size_t k = 0; k < in.size(); ++k)
        if (in[k].size() < 2)
          return "its " + named[k] + " of shape " + dims_text(in[k]) + " has " + std::to_string(in[k].size()) +
                 " dimension" + (in[k].size() == 1 ? "" : "s") +
                 ", where a convolution reads its batch and channels (dimensions 0 and 1)";
      return std::string();
    };
  };
  check({"conv", "deconv"}, 2, first_two({"input", "filter"}));
  check({"separable_conv", "separable_deconv"}, 3, first_two({"input", "plane filter", "point filter"}));
  return funcs;
}

}  // namespace

namespace {

bool is_sequence(const py::handle &v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The names of an operation's results, as the graph lists them: "y",
// "a, b" or "[]" for an empty list.
std::string results_as_listed(const py::object &outputs) {
  std::string names;
  std::function<void(const py::handle &)> add = [&](const py::handle &v) {
    if (is_sequence(v)) {
      if (py::len(v) == 0) names += std::string(names.empty() ? "" : ", ") + "[]";
      for (py::handle n : v) add(n);
    } else {
      names += (names.empty() ? "" : ", ") + text_of(v);
    }
  };
  for (py::handle key : outputs) add(outputs[key]);
  return names;
}

// The shape of an operation's argument as NNEF's shape functions take it:
// a tensor's shape, an array's extents, a list of shapes, or [] for a
// literal.
py::object argument_shape(const py::object &tensors, const py::handle &value, const py::object &identifier) {
  if (py::isinstance(value, identifier)) return item(tensors, text_of(value).c_str()).attr("shape");
  if (py::isinstance<py::array>(value)) return py::list(value.attr("shape"));
  if (PyList_Check(value.ptr())) {
    py::list shapes;
    for (py::handle v : value) shapes.append(argument_shape(tensors, v, identifier));
    return shapes;
  }
  return py::list();
}

// Gives each result of an operation its shape; a result that is an array
// takes an array of as many shapes. Gives why the shapes do not fit the
// results, or an empty text.
std::string set_shapes(const py::object &tensors, const py::object &tensor_type, const py::handle &result,
                       const py::handle &shape) {
  if (is_sequence(result)) {
    if (!is_sequence(shape)) return "it gives one shape where the graph lists an array of results";
    if (py::len(result) != py::len(shape))
      return "it gives " + std::to_string(py::len(shape)) + " results where the graph lists " +
             std::to_string(py::len(result));
    py::list shapes(py::reinterpret_borrow<py::object>(shape));
    size_t i = 0;
    for (py::handle r : result) {
      const std::string why = set_shapes(tensors, tensor_type, r, shapes[i++]);
      if (!why.empty()) return why;
    }
    return "";
  }
  const std::string name = text_of(result);
  py::object old = item(tensors, name.c_str());
  tensors[py::str(name)] =
      tensor_type(old.attr("name"), old.attr("dtype"), shape, old.attr("data"), old.attr("quantization"));
  return "";
}

}  // namespace

// The parser's shape inference (nnef.infer_shapes), one operation at a time
// with its own shape functions, so that a failure is named after the
// operation that failed: its shape function's assertion, an error of its
// own, or a count of shapes that does not fit the results the graph lists.
void infer_checked_shapes(const py::object &graph) {
  py::module_ nnef = py::module_::import("nnef");
  py::dict funcs = guarded_shape_functions();
  const py::object identifier = nnef.attr("Identifier"), tensor_type = nnef.attr("Tensor");
  py::object tensors = graph.attr("tensors");
  for (py::handle handle : graph.attr("operations")) {
    py::object op = py::reinterpret_borrow<py::object>(handle);
    const std::string name = op_name(op);
    py::object outputs = op.attr("outputs");
    auto refuse = [&](const std::string &why) {
      raise_value_error("the shapes of NNEF operation " + name + " (" + results_as_listed(outputs) +
                        ") cannot be inferred: " + why);
    };
    PyObject *func = PyDict_GetItemString(funcs.ptr(), name.c_str());  // (borrowed)
    if (func == nullptr)
      refuse("NNEF gives no shape function for it (a fragment the graph declares without a body)");
    py::list shapes;
    py::object inputs = op.attr("inputs");
    for (py::handle key : inputs) shapes.append(argument_shape(tensors, inputs[key], identifier));
    py::object given;
    try {
      // (the attributes as the keywords: an OrderedDict, which is a dict)
      py::dict attribs(op.attr("attribs"));
      PyObject *got = PyObject_Call(func, py::tuple(shapes).ptr(), attribs.ptr());
      if (got == nullptr) throw py::error_already_set();
      given = py::reinterpret_steal<py::object>(got);
    } catch (py::error_already_set &e) {
      // The refusal of a check of ours, or of the parser's own code; any
      // other exception passes as it is.
      if (!is_own(e) && !parser_answer(e, "nnef")) throw;
      std::string why = py::str(e.value()).cast<std::string>();
      if (why.find_first_not_of(" \t\r\n") == std::string::npos) {
        // A check of the parser's that failed without a text: what it
        // failed on are the operation's inputs.
        why = "its shape function fails on its inputs";
        std::string listed;
        for (py::handle key : inputs) {
          py::object v = inputs[key];
          std::vector<std::string> tensor_names;
          if (py::isinstance(v, identifier)) tensor_names.push_back(text_of(v));
          if (PyList_Check(v.ptr()))
            for (py::handle n : v)
              if (py::isinstance(n, identifier)) tensor_names.push_back(text_of(n));
          for (const auto &t : tensor_names) {
            py::object shape = item(tensors, t.c_str()).attr("shape");
            listed += (listed.empty() ? " " : ", ") + std::string("'") + t + "' of shape " +
                      (shape.is_none() ? std::string("unknown") : shape_text(shape));
          }
        }
        why += listed.empty() ? " (it has no tensor input)" : listed;
      }
      refuse(why);
    }
    py::tuple results = PyTuple_Check(given.ptr()) ? py::reinterpret_borrow<py::tuple>(given) : py::make_tuple(given);
    if (py::len(results) != py::len(outputs))
      refuse("it gives " + std::to_string(py::len(results)) + " results where the graph lists " +
             std::to_string(py::len(outputs)));
    size_t k = 0;
    for (py::handle key : outputs) {
      const std::string why = set_shapes(tensors, tensor_type, outputs[key], results[k++]);
      if (!why.empty()) refuse(why);
    }
  }
  // Each array of a tensor's quantisation (graph.quant) broadcasts to the
  // tensor, as NNEF's shape inference asserts (with no text), or lies along
  // the one axis of its extent (quantisation_extents).
  for (auto entry : py::dict(tensors)) {
    py::object tensor = py::reinterpret_borrow<py::object>(entry.second);
    py::object quantization = tensor.attr("quantization");
    if (quantization.is_none() || tensor.attr("shape").is_none()) continue;
    const Dims shape = to_dims(tensor.attr("shape"));
    for (auto q : py::dict(quantization)) {
      if (!py::isinstance<py::array>(q.second)) continue;
      std::string why;
      quantisation_extents(to_dims(q.second.attr("shape")), shape, why);
      if (!why.empty())
        raise_value_error("the quantisation of NNEF tensor '" + text_of(entry.first) + "' (" +
                          text_of(quantization["op-name"]) + "): its " + text_of(q.first) + " " + why);
    }
  }
}

namespace {

// The graph of the checked texts (parser.hpp). A refusal of an expanded text
// names what the line it points at was made of.
py::object parse(const std::string &parsed, const std::string *quantization, const std::string &graph_file,
                 const std::string &quant_file, const Expansion *expansion = nullptr) {
  try {
    return parse_graph(parsed, quantization, graph_file, quant_file);
  } catch (py::error_already_set &e) {
    if (!expansion || !is_own(e)) throw;
    const std::string text = explain_parse_error(py::str(e.value()).cast<std::string>(), *expansion, graph_file);
    PyErr_SetObject(e.type().ptr(), py::str(text).ptr());
    throw_as_own();
  }
}

}  // namespace

py::object load_checked_graph(const std::string &path, bool directory, bool variables,
                              std::vector<std::string> *operations_made_of, ModelFiles *files) {
  ModelFiles unkept;
  ModelFiles &read = files ? *files : unkept;
  const std::string graph_file = directory ? joined(path, "graph.nnef") : path;
  const std::string quant_file = joined(path, "graph.quant");
  // Messages name the files as shown_path shows them.
  const std::string graph_shown = shown_path(graph_file), quant_shown = shown_path(quant_file);
  const std::string text = read_file(graph_file);
  const CheckedGraphText checked = check_graph_grammar(text, graph_shown);
  std::string quant_text;
  bool quantized = false;
  // A graph.quant that is there is read, or refused by what it is (a FIFO,
  // a dangling link ...): never passed over.
  if (directory && lexists(quant_file)) {
    quant_text = read_file(quant_file);
    check_quantization_grammar(quant_text, quant_shown);
    quantized = true;
  }
  const std::string *quantization = quantized ? &quant_text : nullptr;
  py::object graph = parse(text, quantization, graph_shown, quant_shown);
  // The fragments the graph defines and invokes, expanded: the graph with
  // their bodies in their place is parsed again.
  const Expansion expansion = expand_fragments(text, checked, graph, graph_shown);
  if (!expansion.text.empty()) {
    check_graph_grammar(expansion.text, graph_shown);
    graph = parse(expansion.text, quantization, graph_shown, quant_shown, &expansion);
  }
  if (operations_made_of) *operations_made_of = expansion.operations_made_of;
  read.bytes += text.size() + quant_text.size();
  if (directory && variables) load_variables(graph, path, read);
  return graph;
}

}  // namespace kestrava::dulmark
