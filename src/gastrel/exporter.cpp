// The export pipeline: run() from the ModelGraph to the finished bytes.
#include "exporter.hpp"

#include <Python.h>

#include <new>
#include <unordered_map>

#include "kestrava/pyhelpers.hpp"
#include "numpy_types.hpp"

namespace kestrava {

using namespace pybind11::literals;

namespace {

bool truthy(const py::handle &v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

enum ModelSlot : size_t { kLayers = 0, kName, kCreator, kBlockCount, kBlockSize, kLabels, kMeta, kInputs, kOutputs };
enum ResourceSlot : size_t { kResName = 0, kResMeta, kResData };

uint32_t text_resource(BetterBuilder &b, const std::string &name, const py::handle &text) {
  uint32_t text_off = create_string_of(b, text);
  uint32_t name_off = b.create_string(name);
  b.start_object(3);
  b.add_offset_slot(kResName, name_off);
  b.add_offset_slot(kResMeta, text_off);
  return b.end_object();
}

std::string text_of(const py::handle &v) { return py::str(v).cast<std::string>(); }

// A new list with the items of a sequence.
py::list copy_of(const py::handle &items) {
  PyObject *l = PySequence_List(items.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

// Why a name has no layer, for the note of the KeyError its lookup raises.
std::string why_no_layer(const OpGraph &g, const py::handle &name) {
  if (!py::isinstance<py::str>(name) || !g.has_node(name.cast<std::string>())) return "it is no node of the graph";
  py::dict record = g.record(name.cast<std::string>());
  if (!record.contains("op")) return "its node has no op";
  py::object op = record["op"];
  return "its op " + quoted_name(text_of(op)) + " has no layer writer";
}

// Layer index of a model input or output (`role`); KeyError carrying the
// name, noted with why it got no layer.
uint32_t end_layer_index(const OpGraph &g, const py::dict &layers_map, const py::handle &name, const char *role) {
  try {
    return layer_index_of(layers_map, name);
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_KeyError) && is_own(e))
      add_error_note(e, std::string(role) + " " + py::repr(name).cast<std::string>() +
                            " has no layer: " + why_no_layer(g, name));
    throw;
  }
}

std::vector<uint32_t> layer_indices(const OpGraph &g, const py::dict &layers_map, const py::object &names,
                                    const char *role) {
  std::vector<uint32_t> out;
  for (auto n : names) out.push_back(end_layer_index(g, layers_map, n, role));
  return out;
}

// What a KeyError out of the layer writer of node `name` missed: which key
// or input of that node; empty when the error says it itself (a layer key
// error, or one the writer noted) or names nothing of the node.
std::string layer_key_error_detail(py::error_already_set &e, const OpGraph &g, const py::dict &layers_map,
                                   const std::string &name, const py::dict &node, const std::string &where) {
  py::object error = e.value();
  py::object notes = optional_attr(error, "__notes__");
  if (py::isinstance(error, layer_key_error_type()) || (notes && py::len(notes) > 0))
    return {};
  py::tuple args = error.attr("args");
  if (args.size() != 1) return {};
  py::object key = args[0];
  if (py::isinstance<py::str>(key) && key.cast<std::string>() == name)
    return where + " has no entry in the graph's tensor_dict";
  for (auto item : node) {
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    const bool names_it = value.equal(key) || (py::isinstance<py::list>(value) && value.contains(key));
    if (names_it && py::isinstance<py::str>(key) && !layers_map.contains(key))
      return where + " reads " + py::repr(key).cast<std::string>() + " under '" + text_of(item.first) +
             "', which has no layer before it: " + why_no_layer(g, key);
  }
  if (py::isinstance<py::str>(key) && !node.contains(key))
    return where + " has no '" + key.cast<std::string>() + "', which its layer writer needs";
  return {};
}

// Checks alternative names against the graph; fills rename_map when they are
// accepted. Returns whether they were.
bool apply_alternative_names(OpGraph &g, const py::object &alt, const py::object &orig, py::dict &rename_map,
                             const char *count_message, const char *clash_message) {
  bool valid = true;
  if (py::len(alt) != py::len(orig)) {
    print_line(count_message);
    valid = false;
  }
  for (auto n : alt) {
    if (py::isinstance<py::str>(n) && g.has_node(n.cast<std::string>())) {
      print_line(format_message(clash_message, {text_of(n)}));
      valid = false;
      break;
    }
  }
  if (!valid) return false;
  py::list alt_list(alt), orig_list(orig);
  for (size_t i = 0; i < py::len(orig_list); ++i) rename_map[orig_list[i]] = alt_list[i];
  return true;
}

}  // namespace

OpGraph &KestravaExporter::opgraph() const { return graph.attr("jz_nx_graph").cast<OpGraph &>(); }

py::object KestravaExporter::tensor_dict() const { return graph.attr("tensor_dict"); }

py::object KestravaExporter::py_self() const { return py::reinterpret_borrow<py::object>(self_ref); }

py::object KestravaExporter::own_override(const char *method) const {
  if (!self_ref) return {};
  static PyTypeObject *const own_type = reinterpret_cast<PyTypeObject *>(py::type::of<KestravaExporter>().ptr());
  py::object attr = optional_attr(self_ref, method);
  if (!attr) return {};
  if (PyMethod_Check(attr.ptr()) && PyMethod_GET_SELF(attr.ptr()) == self_ref.ptr()) {
    // The class attribute read through the class is the bare function; it is
    // the compiled one unless something was put on the class in its place.
    PyObject *own = optional_attr(reinterpret_cast<PyObject *>(own_type), method).release().ptr();
    // pybind11 keeps a method in the class dictionary wrapped as an
    // instance method; the bound method holds the function inside it.
    PyObject *own_fn = own && PyInstanceMethod_Check(own) ? PyInstanceMethod_GET_FUNCTION(own) : own;
    const bool compiled = own_fn && PyCFunction_Check(own_fn) && PyMethod_GET_FUNCTION(attr.ptr()) == own_fn;
    Py_XDECREF(own);
    if (compiled) return {};
  }
  return attr;
}

void KestravaExporter::add_copy() {
  py::object gobj = graph.attr("jz_nx_graph");
  OpGraph &g = gobj.cast<OpGraph &>();
  py::object tensors = tensor_dict();
  py::object np = py::module_::import("numpy");
  for (auto pair_h : copy_layers) {
    py::object pair = py::reinterpret_borrow<py::object>(pair_h);
    py::object source = pair[py::int_(0)];
    py::object target = pair[py::int_(1)];
    std::string s = text_of(source), t = text_of(target);
    bool s_text = py::isinstance<py::str>(source), t_text = py::isinstance<py::str>(target);
    if (!s_text || !g.has_node(s)) {
      warn_line(format_message("Unable to add copy for %s, it does not exist in the graph", {s}));
      continue;
    }
    if (!t_text || !g.has_node(t)) {
      warn_line(format_message("Unable to add copy for %s, it does not exist in the graph", {t}));
      continue;
    }
    py::dict src = g.record(s), tgt = g.record(t);
    py::object top = node_get(tgt, "op");
    if (!(top.equal(py::str("constant")) || top.equal(py::str("external")))) {
      warn_line(format_message("Unable to add copy for %s, target is not a constant or external", {t}));
      continue;
    }
    py::list src_shape(node_get(src, "output_shape"));
    py::list tgt_shape(node_get(tgt, "output_shape"));
    if (!src_shape.equal(tgt_shape)) {
      warn_line(format_message("Unable to add copy for %s, shape mistmatch", {s}));
      continue;
    }
    tgt["op"] = "variable";
    tensors[target] = np.attr("zeros")(py::tuple(tgt_shape), "dtype"_a = np.attr("float32"));
    if (!save_layers.contains(target)) save_layers.attr("append")(target);
    const std::string copy_name = g.fresh_name("qx_" + s + "_copy");
    py::dict rec = g.add_node(copy_name);
    rec["op"] = "copy";
    rec["input"] = source;
    rec["target"] = target;
    rec["output_shape"] = node_get(src, "output_shape");
    g.add_edge(s, copy_name);
  }
}

namespace {
// Whether a quantisation key holds numbers only: a number, an array of
// numbers, or a list or tuple of numbers (what the layers read of it).
bool numbers_only(PyObject *v) {
  static py::object &number = *new py::object(py::module_::import("numpy").attr("number"));
  static py::object &bool_ = *new py::object(py::module_::import("numpy").attr("bool_"));
  auto one = [](PyObject *x) {
    return PyLong_Check(x) || PyFloat_Check(x) || PyObject_IsInstance(x, number.ptr()) == 1 ||
           PyObject_IsInstance(x, bool_.ptr()) == 1;
  };
  if (numpy::is_ndarray(v)) {
    const char kind = py::handle(v).attr("dtype").attr("kind").cast<std::string>()[0];
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    py::list items = py::list(py::reinterpret_borrow<py::object>(v));
    for (auto x : items)
      if (!one(x.ptr())) return false;
    return true;
  }
  return one(v);
}
}  // namespace

void KestravaExporter::validate_model() {
  OpGraph &g = opgraph();
  py::object np = py::module_::import("numpy");
  for (size_t i = 0; i < g.slot_count(); ++i) {
    if ((i & 1023) == 1023) let_signals_in();
    if (!g.slot_alive(i)) continue;
    const py::dict &rec = g.slot_record(i);
    PyObject *scale = PyDict_GetItemString(rec.ptr(), "quant_scale");
    if (!scale) continue;
    const std::string where = " (node " + quoted_name(g.slot_name(i)) + " (op " +
                              quoted_name(rec.contains("op") ? text_of(rec["op"]) : std::string("none")) +
                              ") has the quant_scale ";
    // (told by its type, so that NumPy is given only what it reads)
    if (!numbers_only(scale))
      raise_value_error("Model contains a scale that is no number" + where +
                        py::repr(py::handle(scale)).cast<std::string>().substr(0, 80) + ")");
    py::object arr = np.attr("asarray")(py::handle(scale), "dtype"_a = np.attr("float64"));
    if (!truthy(np.attr("all")(np.attr("isfinite")(arr))))
      raise_value_error("Model contains NaN/Inf scale values" + where +
                        py::repr(py::handle(scale)).cast<std::string>().substr(0, 80) + ")");
    if (truthy(np.attr("any")(arr.attr("__lt__")(0))))
      raise_value_error("Model contains negative scale values" + where +
                        py::repr(py::handle(scale)).cast<std::string>().substr(0, 80) + ")");
  }
}

// Room for the whole file up front, so the byte area is not regrown (and
// copied) while constant data goes in: the arrays' bytes plus room for the
// tables. Space that is never written costs no memory.
size_t KestravaExporter::expected_file_size() const {
  return constant_bytes() + (size_t(1) << 16) + 512 * opgraph().number_of_nodes();
}

// The bytes of every array the file will hold, each padded for alignment.
size_t KestravaExporter::constant_bytes() const {
  size_t total = 0;
  auto add_arrays = [&total](const py::handle &arrays) {
    size_t seen = 0;
    for (auto item : arrays.attr("values")()) {
      if ((++seen & 1023) == 0) let_signals_in();
      py::object nbytes = optional_attr(item, "nbytes");
      if (!nbytes || !PyLong_Check(nbytes.ptr())) continue;
      size_t n = PyLong_AsSize_t(nbytes.ptr());
      if (n == static_cast<size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // (its answer, of an int's C code: beyond a size)
        continue;
      }
      total += n + 64;
    }
  };
  add_arrays(tensor_dict());
  if (!ext_constants.is_none()) add_arrays(ext_constants);
  return total;
}

// What the writer is making at a moment, named in the note of a MemoryError
// that ends it there: a stage, or the layer of a node.
struct Making {
  std::string stage;
  const std::string *node = nullptr;
  const std::string *op = nullptr;

  void at(std::string what) {  // (between the layers)
    stage = std::move(what);
    node = op = nullptr;
  }
  std::string text() const {
    if (node) return "while writing the layer of node " + quoted_name(*node) + " (op " + quoted_name(*op) + ")";
    return "while " + stage;
  }
};

namespace {

// The writer ran out of memory: the MemoryError of its own allocation (a
// C++ one, the builder's area, an object it makes: see own_memory) is told
// as the writer's, noted with what it was making. Any other error passes as
// it is.
template <class F>
auto noting_memory(Making &making, F &&work) -> decltype(work()) {
  try {
    return own_memory(std::forward<F>(work));
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    try {
      throw_as_own();
    } catch (py::error_already_set &e) {
      add_error_note(e, making.text());
      throw;
    }
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_MemoryError) && is_own(e) && !optional_attr(e.value(), "__notes__"))
      add_error_note(e, making.text());
    throw;
  }
}

}  // namespace

py::bytes KestravaExporter::run() {
  Making making;
  py::object builder = noting_memory(making, [&] { return build_file(making); });
  return noting_memory(making, [&] {
    making.at("taking the file's bytes out of the builder");
    return builder.cast<BetterBuilder &>().output();
  });
}

py::object KestravaExporter::build() {
  Making making;
  return noting_memory(making, [&] { return build_file(making); });
}

py::object KestravaExporter::build_file(Making &making) {
  making.at("preparing the graph");
  py::dict rename_map;
  graph.attr("optimize")();
  if (truthy(copy_layers)) add_copy();
  validate_model();

  // A file over the format's 2 GiB cannot be built: refused before any byte
  // is written (constants that share one array in the graph are each written
  // in full, so their sizes add up).
  if (const size_t data = constant_bytes(); data > FLATBUFFERS_MAX_BUFFER_SIZE)
    raise_value_error("The bxn file would hold " + std::to_string(data) +
                      " bytes of constant data, more than the 2 GiB a bxn file can hold");
  const size_t area = expected_file_size();
  making.at("making the file's area of " + std::to_string(area) + " bytes in memory");
  py::object builder_obj = py::module_::import("kestrava_bxn.gastrel").attr("BetterBuilder")(area);
  BetterBuilder &b = builder_obj.cast<BetterBuilder &>();
  b.make_area();
  py::list layers;
  py::dict layers_map;
  LayerCounter counter;
  const int64_t block_size = 1024;
  int64_t block_count = 0;

  py::object gobj = graph.attr("jz_nx_graph");
  OpGraph &g = gobj.cast<OpGraph &>();

  making.at("planning the activation memory");
  if (truthy(mem_map)) block_count = memory_map(g, block_size, opt_map, save_map, save_layers);
  making.at("writing the extra constants");

  py::object orig_inputs = graph.attr("orig_inputs");
  py::object orig_outputs = graph.attr("orig_outputs");
  bool output_names_valid = false;
  if (!input_names.is_none() && truthy(input_names)) {
    apply_alternative_names(g, input_names, orig_inputs, rename_map,
                            "Number of alternative input names does not match number of input nodes in model. Using default.",
                            "Alternative input name %s already exists in the model. Using default.");
  } else {
    input_names = copy_of(orig_inputs);
  }
  if (!output_names.is_none() && truthy(output_names)) {
    output_names_valid = apply_alternative_names(
        g, output_names, orig_outputs, rename_map,
        "Number of alternative output names does not match number of output nodes in model. Using default.",
        "Alternative output name %s already exists in the model. Using default.");
  } else {
    output_names = copy_of(orig_outputs);
  }

  // The file lists its output names one a line: a name that holds a newline
  // would read back as two. Refused before any layer is written.
  for (auto n : output_names_valid ? output_names : orig_outputs) {
    if (!PyUnicode_Check(n.ptr())) continue;  // (the join below names it)
    const Py_ssize_t at = PyUnicode_FindChar(n.ptr(), '\n', 0, PyUnicode_GET_LENGTH(n.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at >= 0)
      raise_value_error("the output name " + shown_value(n, 120) +
                        " holds a newline, which the file's list of output names (one name a line) cannot hold: "
                        "give the output another name");
  }

  if (!ext_constants.is_none()) {
    for (auto item : ext_constants.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object cname = kv[0];
      if (py::isinstance<py::str>(cname) && g.has_node(cname.cast<std::string>())) {
        warn_line(format_message("WARNING: Unable to add %s to BXN, name already in use.", {text_of(cname)}));
        continue;
      }
      layers.append(export_external_constant(b, cname, kv[1]));
      layers_map[cname] = counter.next();
    }
  }

  making.at("ordering the layers");
  const std::vector<std::string> order = g.topological_sort();
  making.at("writing the layers");
  for (const auto &node_name : order) {
    let_signals_in();
    making.node = making.op = nullptr;
    py::str name = to_pystr(node_name);
    py::dict node = g.record(node_name);
    if (!node.contains("op")) {
      std::string made_by;
      for (const auto &c : g.successors(node_name)) made_by += (made_by.empty() ? "" : ", ") + (quoted_name(c));
      raise_layer_key_error(py::str("op"), "node " + quoted_name(node_name) + " has no op: only an edge made it" +
                                               (made_by.empty() ? std::string() : " (it feeds " + made_by + ")"));
    }
    py::object op = node_get(node, "op");
    std::string op_text = text_of(op);
    making.node = &node_name;
    making.op = &op_text;
    std::string handler_name = "export_" + op_text;
    // Plug-ins first, then the writer object itself (whose own handlers are
    // the table's unless a subclass or the object gives others).
    py::object plugin_handler;
    for (auto plugin : user_ops) {
      plugin_handler = plugin_attr(plugin, handler_name.c_str());
      if (plugin_handler) break;
    }
    if (!plugin_handler) plugin_handler = own_override(handler_name.c_str());
    PyObject *alt = PyDict_GetItemWithError(rename_map.ptr(), name.ptr());
    if (!alt && PyErr_Occurred()) throw py::error_already_set();
    uint32_t offset;
    try {
      if (plugin_handler) {
        py::object result =
            alt ? call_program(plugin_handler, builder_obj, graph, layers_map, name, node, py::handle(alt))
                : call_program(plugin_handler, builder_obj, graph, layers_map, name, node);
        offset = to_uint32(result);
      } else {
        const LayerWriterEntry *own = LayerWriters::find(op_text);
        if (!own || !py::isinstance<py::str>(op)) {
          warn_line("WARNING: unsupported op " + op_text);
          continue;
        }
        py::object alt_name = alt ? py::reinterpret_borrow<py::object>(alt) : py::none();
        offset = own->fn(*this, b, graph, layers_map, name, node, alt_name);
      }
    } catch (py::error_already_set &e) {
      rethrow_unless_own(e);  // (a plug-in's exception, the program's, passes as it is)
      const std::string where = "node " + quoted_name(node_name) + " (op " + quoted_name(op_text) + ")";
      const std::string detail =
          e.matches(PyExc_KeyError) ? layer_key_error_detail(e, g, layers_map, node_name, node, where) : std::string();
      rethrow_for_node(e, where, detail);
    }
    layers.append(offset);
    layers_map[name] = counter.next();
  }

  making.at("writing the SVM head");
  if (!svm.is_none()) export_svm(b, graph, layers_map, counter, layers, svm);
  making.at("writing the model table");

  // ---- model table ----
  std::vector<uint32_t> layer_offsets;
  layer_offsets.reserve(py::len(layers));
  for (auto l : layers) {
    if ((layer_offsets.size() & 4095) == 4095) let_signals_in();
    layer_offsets.push_back(to_uint32(l));
  }
  uint32_t layers_vec = offset_vector(b, layer_offsets);
  uint32_t name_off = create_string_of(b, name);
  py::object lumo = py::module_::import("kestrava.lumo");
  std::string creator = py::str("KestravaLumo {} for Python").attr("format")(lumo.attr("version")()).cast<std::string>();
  uint32_t creator_off = b.create_string(creator);
  uint32_t labels_vec = 0;
  bool has_labels = !labels.is_none();
  if (has_labels) {
    std::vector<uint32_t> label_offs;
    for (auto l : labels) label_offs.push_back(create_string_of(b, l));
    labels_vec = offset_vector(b, label_offs);
  }
  py::object reported_outputs = output_names_valid ? output_names : orig_outputs;
  py::str joined = py::str("\n").attr("join")(reported_outputs);
  uint32_t outputs_res = text_resource(b, "outputs", joined);
  uint32_t norm_res = text_resource(b, "image_normalization", normalization);
  std::vector<uint32_t> alias_res;
  if (py::len(rename_map) > 0) {
    for (auto out : orig_outputs) {
      uint32_t res_name = b.create_string("alias_" + text_of(out));
      uint32_t index = end_layer_index(g, layers_map, out, "model output");
      uint8_t bytes[4] = {static_cast<uint8_t>(index & 0xff), static_cast<uint8_t>((index >> 8) & 0xff),
                          static_cast<uint8_t>((index >> 16) & 0xff), static_cast<uint8_t>((index >> 24) & 0xff)};
      b.start_vector(1, 4, 1);
      for (int i = 3; i >= 0; --i) b.prepend<uint8_t>(bytes[i]);
      uint32_t data = b.end_vector(4);
      b.start_object(3);
      b.add_offset_slot(kResName, res_name);
      b.add_offset_slot(kResData, data);
      alias_res.push_back(b.end_object());
    }
  }
  std::vector<uint32_t> meta(alias_res.rbegin(), alias_res.rend());
  meta.push_back(norm_res);
  meta.push_back(outputs_res);
  uint32_t meta_vec = offset_vector(b, meta);
  uint32_t inputs_vec = uint32_vector(b, layer_indices(g, layers_map, orig_inputs, "model input"));
  uint32_t outputs_vec = uint32_vector(b, layer_indices(g, layers_map, orig_outputs, "model output"));

  bool planned = truthy(mem_map);
  uint32_t block_count_v = planned ? to_uint32(py::int_(block_count)) : 0;
  b.start_object(9);
  b.add_offset_slot(kLayers, layers_vec);
  b.add_offset_slot(kName, name_off);
  b.add_offset_slot(kCreator, creator_off);
  if (planned) {
    b.add_scalar_slot<uint32_t>(kBlockCount, block_count_v);
    b.add_scalar_slot<uint32_t>(kBlockSize, static_cast<uint32_t>(block_size));
  }
  if (has_labels) b.add_offset_slot(kLabels, labels_vec);
  b.add_offset_slot(kMeta, meta_vec);
  b.add_offset_slot(kInputs, inputs_vec);
  b.add_offset_slot(kOutputs, outputs_vec);
  uint32_t model = b.end_object();
  b.finish_with_file_identifier(model, py::str("BXNx"));
  return builder_obj;
}

}  // namespace kestrava
