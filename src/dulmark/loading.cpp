// Loading an NNEF model safely: the graph text (and the quantisation text)
// is checked against NNEF's grammar before the published parser reads it
// (grammar.cpp), and the parser reads the checked bytes; the weights are read
// here, their headers checked against the graph and the file before anything
// is allocated.
//
// The parser (a C++ extension) ends the process on many texts outside the
// grammar; what passes the check stays on the paths where it refuses a bad
// text with an error of its own. Its own loader of .dat files trusts their
// headers: a header can claim any size, and a label can name a file outside
// the model directory.
#include <Python.h>

#include <fstream>
#include <iterator>

#include "grammar.hpp"
#include "handler_steps.hpp"
#include "model_checks.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise_value_error("cannot read the NNEF file '" + path + "'");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_file(const std::string &path) {
  return py::bool_(py::module_::import("os").attr("path").attr("isfile")(path));
}

// ---- weights ----------------------------------------------------------------

// NNEF's tensor file: a 128-byte header (magic, version, data length, rank,
// eight extents, bits per item, item type, reserved words), then the data.
constexpr size_t kHeaderBytes = 128;
constexpr size_t kMaxRank = 8;

uint32_t word_at(const std::string &header, size_t offset) {
  const auto *b = reinterpret_cast<const unsigned char *>(header.data() + offset);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The checked header of a variable's file: its extents; every size it
// claims agrees with the file and the graph, and fits a bxn file.
Dims check_tensor_file(const std::string &file, const std::string &tensor, const Dims &declared) {
  const std::string what = "NNEF variable '" + tensor + "' (file '" + file + "')";
  if (!is_file(file)) raise_value_error(what + ": there is no such file");
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) raise_value_error(what + ": the file cannot be read");
  const uint64_t file_size = static_cast<uint64_t>(in.tellg());
  if (file_size < kHeaderBytes) raise_value_error(what + ": the file is shorter than a tensor header");
  std::string header(kHeaderBytes, '\0');
  in.seekg(0);
  in.read(header.data(), kHeaderBytes);
  if (static_cast<unsigned char>(header[0]) != 0x4E || static_cast<unsigned char>(header[1]) != 0xEF)
    raise_value_error(what + ": not an NNEF tensor file");
  const unsigned major = static_cast<unsigned char>(header[2]), minor = static_cast<unsigned char>(header[3]);
  if (major > 1 || minor > 0)
    raise_value_error(what + ": the header claims version " + std::to_string(major) + "." + std::to_string(minor) +
                      " of the tensor file format; 1.0 is the latest there is");
  const uint32_t data_length = word_at(header, 4), rank = word_at(header, 8);
  if (rank > kMaxRank) raise_value_error(what + ": the header claims rank " + std::to_string(rank));
  Dims shape;
  for (uint32_t i = 0; i < rank; ++i) shape.push_back(word_at(header, 12 + 4 * i));
  const uint32_t bits = word_at(header, 44), item_type = word_at(header, 48);
  const bool boolean = bits == 1 && item_type == 5;
  if (!boolean && !(item_type <= 4 && (bits == 8 || bits == 16 || bits == 32 || bits == 64) &&
                    !(item_type == 0 && bits == 8)))
    raise_value_error(what + ": the header claims items of type " + std::to_string(item_type) + " and " +
                      std::to_string(bits) + " bits, which NNEF does not define");
  if (shape != declared)
    raise_value_error(what + ": the file holds a tensor of shape " + shape_text(int_list(shape)) +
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
    raise_value_error(what + ": a tensor of shape " + shape_text(int_list(shape)) + " is " + kTooLarge);
  if (bytes != data_length || file_size != kHeaderBytes + bytes)
    raise_value_error(what + ": the header claims " + std::to_string(data_length) + " bytes of data, the shape needs " +
                      std::to_string(bytes) + " and the file holds " +
                      std::to_string(file_size > kHeaderBytes ? file_size - kHeaderBytes : 0));
  return shape;
}

// Reads every variable's data into the graph, as the parser's own loader
// would, once its file has been checked. A label names a file inside the
// model directory.
void load_variables(const py::object &graph, const std::string &directory) {
  py::module_ nnef = py::module_::import("nnef");
  py::module_ os = py::module_::import("os");
  py::object tensors = graph.attr("tensors");
  for (py::handle op : graph.attr("operations")) {
    if (text_of(op.attr("name")) != "variable") continue;
    const std::string tensor = text_of(item(op.attr("outputs"), "output"));
    std::string relative = text_of(item(op.attr("attribs"), "label")) + ".dat";
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    const std::string normal = py::str(os.attr("path").attr("normpath")(relative)).cast<std::string>();
    if (normal == ".." || normal.rfind("../", 0) == 0 || py::bool_(os.attr("path").attr("isabs")(normal)))
      raise_value_error("NNEF variable '" + tensor + "' has the label '" + text_of(item(op.attr("attribs"), "label")) +
                        "', which names a file outside the model directory");
    const std::string file = py::str(os.attr("path").attr("join")(directory, normal)).cast<std::string>();
    check_tensor_file_inside(directory, file, tensor, text_of(item(op.attr("attribs"), "label")));
    Dims shape = check_tensor_file(file, tensor, to_dims(item(op.attr("attribs"), "shape")));
    py::object stream = py::module_::import("builtins").attr("open")(file, "rb");
    py::object data;
    try {
      data = nnef.attr("read_tensor")(stream);
    } catch (...) {
      stream.attr("close")();
      throw;
    }
    stream.attr("close")();
    py::object old = item(tensors, tensor.c_str());
    tensors[py::str(tensor)] = nnef.attr("Tensor")(old.attr("name"), old.attr("dtype"), int_list(shape), data,
                                                   old.attr("quantization"));
  }
}

}  // namespace

namespace {

// The parser's shape functions of unstack and copy_n give one shape per
// result, as many as the input's extent along the axis or the 'times'
// attribute says, before the count is compared with the results the graph
// lists: a count near 2^31 holds gigabytes of references. No graph lists a
// million results, so a larger count is refused before the list is made.
constexpr int64_t kMostResults = int64_t{1} << 20;

void guard_result_counts() {
  static bool guarded = false;
  if (guarded) return;
  py::dict funcs = py::module_::import("nnef.shapes").attr("_StandardShapeFuncs");
  auto guard = [&funcs](const char *name, auto count_of) {
    if (!funcs.contains(name)) return;
    py::object original = funcs[name];
    funcs[name] = py::cpp_function([original, name, count_of](py::args args, py::kwargs kwargs) -> py::object {
      py::object count = count_of(args, kwargs);
      if (PyLong_Check(count.ptr()) &&
          PyObject_RichCompareBool(count.ptr(), py::int_(kMostResults).ptr(), Py_GT) == 1)
        throw py::value_error(std::string(name) + " gives " + py::str(count).cast<std::string>() +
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
      PyErr_Clear();
      return py::none();
    }
    if (a < 0 || a >= static_cast<long long>(py::len(value))) return py::none();
    return value[static_cast<size_t>(a)];
  });
  guard("copy_n", [](const py::args &, const py::kwargs &kwargs) -> py::object {
    return kwargs.contains("times") ? py::object(kwargs["times"]) : py::none();
  });
  guarded = true;
}

}  // namespace

void infer_checked_shapes(const py::object &graph) {
  py::module_ nnef = py::module_::import("nnef");
  guard_result_counts();
  try {
    nnef.attr("infer_shapes")(graph);
  } catch (py::error_already_set &e) {
    // The parser's own errors name the operation; its shape functions can
    // also fail on a graph it accepted with a text of Python's own. The
    // operation is then the first whose results have no shape yet.
    if (!e.matches(PyExc_Exception) || e.matches(nnef.attr("Error"))) throw;
    py::object tensors = graph.attr("tensors");
    for (py::handle op : graph.attr("operations")) {
      std::vector<std::string> results;
      py::object outputs = op.attr("outputs");
      for (py::handle key : outputs) {
        py::object v = outputs[key];
        if (is_tensor(v)) {
          results.push_back(text_of(v));
        } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
          for (py::handle n : v) results.push_back(text_of(n));
        }
      }
      bool missing = false;
      std::string names;
      for (const auto &r : results) {
        names += (names.empty() ? "" : ", ") + r;
        missing = missing || !has_item(tensors, r.c_str()) || item(tensors, r.c_str()).attr("shape").is_none();
      }
      if (!missing) continue;
      // The parser's report of a failed shape function fails itself for an
      // operation with a list of results (unstack, split): what failed is
      // then the error that report was about.
      py::object failed = e.value();
      py::object context = failed.attr("__context__");
      if (e.matches(PyExc_TypeError) && !context.is_none()) failed = context;
      std::string why = py::str(failed).cast<std::string>();
      if (why.find_first_not_of(" \t\r\n") == std::string::npos) {
        // A check of the parser's that failed without a text: what it
        // failed on are the operation's inputs.
        why = "its shape function fails on its inputs";
        std::string listed;
        py::object inputs = op.attr("inputs");
        for (py::handle key : inputs) {
          py::object v = inputs[key];
          std::vector<std::string> tensor_names;
          if (is_tensor(v)) tensor_names.push_back(text_of(v));
          if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
            for (py::handle n : v)
              if (is_tensor(n)) tensor_names.push_back(text_of(n));
          for (const auto &t : tensor_names) {
            py::object shape = has_item(tensors, t.c_str()) ? item(tensors, t.c_str()).attr("shape") : py::none();
            listed += (listed.empty() ? " " : ", ") + std::string("'") + t + "' of shape " +
                      (shape.is_none() ? std::string("unknown") : shape_text(shape));
          }
        }
        why += listed.empty() ? " (it has no tensor input)" : listed;
      }
      raise_value_error("the shapes of NNEF operation " + text_of(op.attr("name")) + " (" + names +
                        ") cannot be inferred: " + why);
    }
    // Every shape is known: what failed is the bare assertion that each array
    // of a tensor's quantisation (graph.quant) broadcasts to the tensor.
    for (auto entry : py::dict(tensors)) {
      py::object tensor = py::reinterpret_borrow<py::object>(entry.second);
      py::object quantization = tensor.attr("quantization");
      if (quantization.is_none() || tensor.attr("shape").is_none()) continue;
      const Dims shape = to_dims(tensor.attr("shape"));
      for (auto q : py::dict(quantization)) {
        if (!py::isinstance<py::array>(q.second)) continue;
        const Dims extents = to_dims(q.second.attr("shape"));
        bool broadcasts = true;
        for (size_t i = 0; i < extents.size() && i < shape.size(); ++i)
          broadcasts = broadcasts && (extents[i] == shape[i] || extents[i] == 1);
        if (!broadcasts)
          raise_value_error("the quantisation of NNEF tensor '" + text_of(entry.first) + "' (" +
                            text_of(quantization["op-name"]) + "): its " + text_of(q.first) + " of shape " +
                            shape_text(int_list(extents)) + " does not broadcast to the tensor's shape " +
                            shape_text(int_list(shape)));
      }
    }
    throw;
  }
}

namespace {

// The parser names the text of parse_string 'input' and the quantisation
// text 'quantization' where its errors give a position: they name the files.
[[noreturn]] void rethrow_naming_files(py::error_already_set &e, const py::object &error_type,
                                       const std::string &graph_file, const std::string &quant_file) {
  if (!e.matches(error_type)) throw;
  std::string text = py::str(e.value()).cast<std::string>();
  for (const char *prefix : {"Parse error in '", "evaluated from '"}) {
    for (auto [name, file] : {std::pair<std::string, std::string>{"input' [", graph_file},
                              std::pair<std::string, std::string>{"quantization' [", quant_file}}) {
      const std::string from = prefix + name, to = prefix + file + "' [";
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
  }
  PyErr_SetString(error_type.ptr(), text.c_str());
  throw py::error_already_set();
}

// path/name, as os.path.join makes it.
std::string joined(const std::string &path, const std::string &name) {
  return path.empty() || path.back() == '/' ? path + name : path + "/" + name;
}

}  // namespace

py::object load_checked_graph(const std::string &path, bool directory) {
  const std::string graph_file = directory ? joined(path, "graph.nnef") : path;
  const std::string quant_file = joined(path, "graph.quant");
  const std::string parsed = check_graph_grammar(read_file(graph_file), graph_file);
  check_result_lists(parsed, graph_file);
  py::object quantization = py::none();
  if (directory && is_file(quant_file)) {
    const std::string text = read_file(quant_file);
    check_quantization_grammar(text, quant_file);
    quantization = py::str(text);
  }
  py::module_ nnef = py::module_::import("nnef");
  py::object graph;
  try {
    graph = nnef.attr("parse_string")(py::str(parsed), quantization);
  } catch (py::error_already_set &e) {
    rethrow_naming_files(e, nnef.attr("Error"), graph_file, quant_file);
  }
  if (directory) load_variables(graph, path);
  return graph;
}

}  // namespace kestrava::dulmark
