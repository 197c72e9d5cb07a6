// SVM classifier head: seven constant layers of support-vector-machine
// parameters, read from a directory, and three SVM layers fed by the layer
// recorded under "output". Written after all other layers.
//
// The directory and its files come from outside: K, L and D and the size of
// every parameter file are checked before anything is added to the builder,
// so a bad head never reaches the builder as a negative or mismatched size.
#include <Python.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bxn_generated.h"
#include "exporter.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

struct SvmParam {
  const char *key;
  int64_t rows;
  int64_t cols;
  py::bytes data;
};

std::string shape_text(int64_t rows, int64_t cols) {
  return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

// Reads the whole file as bytes; the file is closed on every path.
// `expected` (bytes) is compared with the file's size before it is read.
py::bytes read_parameter_file(const py::object &path, const char *key, int64_t rows, int64_t cols) {
  const int64_t expected = rows * cols * 4;
  py::object os = py::module_::import("os");
  py::object data;
  int64_t size = -1;
  with_binary_file(path, [&](const py::object &f) {
    size = os.attr("fstat")(f.attr("fileno")()).attr("st_size").cast<int64_t>();
    if (size == expected) data = f.attr("read")();
  });
  if (data) size = static_cast<int64_t>(py::len(data));
  if (size != expected)
    raise_value_error("SVM parameter file " + py::str(path).cast<std::string>() + " holds " + std::to_string(size) +
                      " bytes; " + quoted_name(key) + " of shape " + shape_text(rows, cols) + " needs " +
                      std::to_string(expected) + " bytes of float32 values");
  return py::reinterpret_borrow<py::bytes>(data);
}

// A member of "kld.json" that must be a whole number in [lo, hi].
int64_t whole_number(const py::dict &kld, const char *member, int64_t lo, int64_t hi) {
  py::str key(member);
  PyObject *v = PyDict_GetItemWithError(kld.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_layer_key_error(key, std::string("kld.json: the SVM description has no \"") + member +
                                   "\", the whole number it needs");
  }
  py::handle value(v);
  int64_t n = 0;
  bool whole = false;
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    bool fits = true;
    try {
      n = int64_of(value);
    } catch (py::error_already_set &error) {
      rethrow_unless_own(error);  // (beyond 64 bits)
      fits = false;
    }
    if (!fits) raise_value_error(std::string("kld.json: \"") + member + "\" is out of range");
    whole = true;
  } else if (PyFloat_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.0e15 && d <= 9.0e15) {
      n = static_cast<int64_t>(d);
      whole = true;
    }
  }
  if (!whole)
    raise_value_error(std::string("kld.json: \"") + member + "\" must be a whole number, got " +
                      py::repr(value).cast<std::string>());
  if (n < lo || n > hi)
    raise_value_error(std::string("kld.json: \"") + member + "\" must lie between " + std::to_string(lo) + " and " +
                      std::to_string(hi) + ", got " + std::to_string(n));
  return n;
}

py::object concat(const py::object &a, const char *b) {
  PyObject *r = PyNumber_Add(a.ptr(), py::str(b).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

uint32_t shape_vector(BetterBuilder &b, int64_t rows, int64_t cols) {
  return int32_vector(b, py::make_tuple(rows, cols));
}

}  // namespace

void KestravaExporter::export_svm(BetterBuilder &b, const py::object &graph, const py::dict &layers_map,
                                  LayerCounter &layer_index, py::list &layers, const py::object &svm_dir) {
  // ---- the directory and its description ----
  if (!py::isinstance<py::str>(svm_dir)) raise_type_error("svm: the SVM head's directory must be given as text");
  if (py::len(svm_dir) == 0) raise_index_error("svm: the SVM head's directory is given as an empty text");
  py::object dir = svm_dir;
  if (!dir.attr("endswith")("/").cast<bool>()) dir = concat(dir, "/");

  py::object json = py::module_::import("json");
  py::object kld_path = concat(dir, "kld.json");
  py::object text = read_file_bytes(kld_path);
  py::object kld_obj = json.attr("loads")(text);
  if (!py::isinstance<py::dict>(kld_obj)) raise_type_error("kld.json: the SVM description must be a JSON object");
  py::dict kld = kld_obj;

  // Every dimension is stored as int32; K(K - 1)/2 must fit as well.
  constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();
  const int64_t K = whole_number(kld, "K", 1, 65536);
  const int64_t L = whole_number(kld, "L", 0, kMaxDim);
  const int64_t D = whole_number(kld, "D", 0, kMaxDim);
  const int64_t P = (K - 1) * K / 2;

  std::vector<SvmParam> params = {
      {"alpha", K - 1, L, {}}, {"a", P, 1, {}},   {"b", P, 1, {}},     {"sv", L, D, {}},
      {"nsv", K, 1, {}},       {"rho", P, 1, {}}, {"label", K, 1, {}},
  };
  // A FlatBuffer cannot exceed 2 GiB; refuse a parameter that alone would.
  for (const SvmParam &p : params) {
    if (p.rows != 0 && p.cols > (static_cast<int64_t>(FLATBUFFERS_MAX_BUFFER_SIZE) / 4) / p.rows)
      raise_value_error(std::string("SVM parameter '") + p.key + "' of shape " + shape_text(p.rows, p.cols) +
                        " is too large for a bxn model file");
  }
  if (!layers_map.contains("output"))
    raise_layer_key_error(py::str("output"),
                          "svm: the SVM head reads the layer named 'output', and the model has no layer of that name");

  // ---- all parameter files, each read whole and checked ----
  for (SvmParam &p : params)
    p.data = read_parameter_file(concat(dir, (std::string(p.key) + ".bin").c_str()), p.key, p.rows, p.cols);

  // ---- seven constant layers ----
  py::object np = py::module_::import("numpy");
  py::object float32 = np.attr("float32");
  for (const SvmParam &p : params) {
    std::string layer_name = std::string("svm_") + p.key;
    flatbuffers::Offset<flatbuffers::String> name_off(b.create_string(layer_name));
    uint32_t shape_off = shape_vector(b, p.rows, p.cols);
    py::object array = np.attr("frombuffer")(p.data, float32).attr("reshape")(py::make_tuple(p.rows, p.cols));
    uint32_t tensor = export_tensor(b, "data", py::none(), array);
    uint32_t params_vec = offset_vector(b, {tensor});
    bxn::LayerBuilder lb(b);
    lb.add_Type(bxn::Op::constant);
    lb.add_Name(name_off);
    lb.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(shape_off));
    lb.add_Params(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<bxn::Tensor>>>(params_vec));
    uint32_t layer = lb.Finish().o;
    layers.append(py::int_(layer));
    layers_map[py::str(layer_name)] = py::int_(layer_index.next());
  }

  // ---- three SVM layers ----
  auto index_of = [&](const char *name) { return layer_index_of(layers_map, py::str(name)); };
  const uint32_t alpha = index_of("svm_alpha"), a = index_of("svm_a"), bb = index_of("svm_b");
  const uint32_t sv = index_of("svm_sv"), nsv = index_of("svm_nsv"), rho = index_of("svm_rho");
  struct SvmLayer {
    const char *name;
    bxn::Op type;
    int64_t rows, cols;
    const char *first;
    uint32_t second, third;
  };
  const SvmLayer svm_layers[] = {
      {"svm_kernel", bxn::Op::svm_update_kernel, K, L, "output", sv, nsv},
      {"svm_decision", bxn::Op::svm_decision_stats, P, 1, "svm_kernel", alpha, rho},
      {"svm_output", bxn::Op::svm_soft_probability, K, 1, "svm_decision", a, bb},
  };
  for (const SvmLayer &s : svm_layers) {
    flatbuffers::Offset<flatbuffers::String> name_off(b.create_string(s.name));
    uint32_t shape_off = shape_vector(b, s.rows, s.cols);
    uint32_t first = index_of(s.first);
    uint32_t inputs = uint32_vector(b, {first, s.second, s.third});
    bxn::LayerBuilder lb(b);
    lb.add_Type(s.type);
    lb.add_Name(name_off);
    lb.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(shape_off));
    lb.add_Inputs(flatbuffers::Offset<flatbuffers::Vector<uint32_t>>(inputs));
    uint32_t layer = lb.Finish().o;
    layers.append(py::int_(layer));
    layers_map[py::str(s.name)] = py::int_(layer_index.next());
  }
}

}  // namespace kestrava
