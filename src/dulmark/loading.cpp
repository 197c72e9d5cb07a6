// Loading an NNEF model safely: what the published parser cannot take is
// refused before it sees it, and the weights are read here, their headers
// checked against the graph and the file before anything is allocated.
//
// The parser (a C++ extension) ends the process on text that is not UTF-8
// (it builds Python strings from it unchecked) and on expressions nested
// deeper than its stack holds (it parses them recursively). Its own loader of
// .dat files trusts their headers: a header can claim any size, and a label
// can name a file outside the model directory.
#include <Python.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// How deep the parser may recurse into one expression: brackets, and the
// operators of a chain (binary, unary and conditional ones), each add a
// level. Real models stay in the tens; the parser's stack ends in the
// tens of thousands.
constexpr size_t kMaxNesting = 1000;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise_value_error("cannot read the NNEF file '" + path + "'");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::pair<size_t, size_t> line_and_column(const std::string &text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string where(const std::string &text, size_t offset) {
  auto [line, column] = line_and_column(text, offset);
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The whole text must decode as UTF-8 the way Python decodes the parser's
// strings (strict: no surrogates, no overlong forms).
void check_utf8(const std::string &text, const std::string &path) {
  PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded) {
    Py_DECREF(decoded);
    return;
  }
  Py_ssize_t start = 0;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (!value || PyUnicodeDecodeError_GetStart(value, &start) != 0) {
    PyErr_Clear();
    start = 0;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[static_cast<size_t>(start)]));
  raise_value_error("the NNEF file '" + path + "' is not UTF-8 text (byte " + byte + " at " +
                    where(text, static_cast<size_t>(start)) + ")");
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The parser's recursion depth, estimated from the tokens: one level per
// open bracket, plus one per operator since the last ',', '=' or ';' of the
// same bracket. Comments and strings are skipped. Also refused: a minus sign
// on the left of an assignment (before the first '=' of a statement), where
// the parser reads a null expression.
void check_nesting(const std::string &text, const std::string &path) {
  std::vector<size_t> operators{0};  // per open bracket, the outermost first
  size_t depth = 0;                  // open brackets plus every counted operator
  auto count = [&](size_t at) {
    ++operators.back();
    if (++depth > kMaxNesting)
      raise_value_error("the NNEF file '" + path + "' nests an expression more than " + std::to_string(kMaxNesting) +
                        " levels deep (at " + where(text, at) + "); the NNEF parser cannot read it");
  };
  auto reset = [&]() {
    depth -= operators.back();
    operators.back() = 0;
  };
  bool assigned = false;  // the statement has passed its first '='

  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\'' || c == '"') {
      for (++i; i < n && text[i] != c;) ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      if (c == '{') assigned = false;
      operators.push_back(0);
      count(i);
      operators.back() = 0;  // the level itself counts towards the depth, not as an operator
    } else if (c == ')' || c == ']' || c == '}') {
      if (c == '}') assigned = false;
      if (operators.size() > 1) {
        depth -= operators.back() + 1;
        operators.pop_back();
      }
    } else if (c == ',' || c == ';') {
      reset();
      if (c == ';') assigned = false;
    } else if (c == '=') {
      const bool alone =
          (i + 1 >= n || text[i + 1] != '=') && (i == 0 || std::string("=<>!").find(text[i - 1]) == std::string::npos);
      assigned = true;
      if (alone) {
        reset();
      } else {
        count(i);
      }
    } else if (std::string("+-*/^<>!&|").find(c) != std::string::npos) {
      if (c == '-' && !assigned && (i + 1 >= n || text[i + 1] != '>'))
        raise_value_error("the NNEF file '" + path + "' has a minus sign on the left of an assignment (at " +
                          where(text, i) + "); the NNEF parser cannot read it");
      count(i);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // A number, with its exponent's sign.
      while (i + 1 < n && (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.')) ++i;
      if (i + 1 < n && (text[i + 1] == 'e' || text[i + 1] == 'E')) {
        ++i;
        if (i + 1 < n && (text[i + 1] == '+' || text[i + 1] == '-')) ++i;
        while (i + 1 < n && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
      }
    } else if (is_name_start(c)) {
      size_t end = i;
      while (end + 1 < n && is_name_char(text[end + 1])) ++end;
      const std::string word = text.substr(i, end - i + 1);
      if (word == "if" || word == "else" || word == "and" || word == "or" || word == "not" || word == "for" ||
          word == "in" || word == "yield")
        count(i);
      i = end;
    }
  }
}

void check_text_file(const std::string &path) {
  std::string text = read_file(path);
  check_utf8(text, path);
  check_nesting(text, path);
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

void infer_checked_shapes(const py::object &graph) {
  py::module_ nnef = py::module_::import("nnef");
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
      if (missing)
        raise_value_error("the shapes of NNEF operation " + text_of(op.attr("name")) + " (" + names +
                          ") cannot be inferred: " + py::str(e.value()).cast<std::string>());
    }
    throw;
  }
}

py::object load_checked_graph(const std::string &path, bool directory) {
  const std::string graph_file = directory ? path + "/graph.nnef" : path;
  if (is_file(graph_file)) check_text_file(graph_file);
  if (directory && is_file(path + "/graph.quant")) check_text_file(path + "/graph.quant");
  py::module_ nnef = py::module_::import("nnef");
  py::object graph = nnef.attr("load_graph")(path, py::arg("load_variables") = false);
  if (directory) load_variables(graph, path);
  return graph;
}

}  // namespace kestrava::dulmark
