// Construction (plug-ins, the model path, parsing), the dispatch driver and
// the helpers for callers and plug-ins (input/output renaming, the matmul
// transpose).
#include "importer.hpp"

#include <Python.h>

#include <algorithm>

#include "folding.hpp"
#include "handler_steps.hpp"
#include "kestrava/exact_rewrites.hpp"
#include "kestrava/graph_outputs.hpp"
#include "kestrava/pad_folding.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/quoting.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

py::object new_opgraph() { return py::module_::import("kestrava_bxn._core").attr("OpGraph")(); }

// The notice for a graph file read alone whose variables get placeholder
// values: the file written from it computes something else than the model.
void warn_without_weights(const std::string &path, const py::object &graph) {
  size_t variables = 0;
  for (py::handle op : graph.attr("operations"))
    if (text_of(op.attr("name")) == "variable") ++variables;
  if (variables == 0) return;
  const std::string count = variables == 1 ? "its variable gets a placeholder value"
                                           : "its " + std::to_string(variables) + " variables get placeholder values";
  warn_line("warning: '" + shown_path(path) + "' is read without weights: " + count +
            "; give the model's directory, which holds graph.nnef and the .dat files, to read them");
}

// The notice for a graph.quant that quantises tensors other than variables
// (nnef-tools writes one entry for every tensor of a quantised TensorFlow
// Lite model): the conversion reads only the quantisation of variables
// stored as codes, so the converted model computes the model's inputs and
// results in float, not on their quantisation's steps.
void notice_unread_quantisation(const std::string &path, const py::object &graph) {
  py::object tensors = graph.attr("tensors");
  std::vector<std::string> names;
  for (py::handle op : graph.attr("operations")) {
    if (text_of(op.attr("name")) == "variable") continue;
    for (const std::string &name : result_names(py::reinterpret_borrow<py::object>(op))) {
      if (!has_item(tensors, name.c_str())) continue;
      py::object q = item(tensors, name.c_str()).attr("quantization");
      if (py::bool_(q) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  if (names.empty()) return;
  constexpr size_t kShown = 3;
  std::string listed;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) listed += (i ? ", " : "") + names[i];
  if (names.size() > kShown) listed += " and " + std::to_string(names.size() - kShown) + " more";
  const bool one = names.size() == 1;
  warn_line("notice: '" + shown_path(path) + "': graph.quant quantises " +
            (one ? std::string("1 tensor") : std::to_string(names.size()) + " tensors") + " other than variables (" +
            listed + "): the conversion does not read " + (one ? "its" : "their") +
            " quantisation, and the converted model computes " + (one ? "it" : "them") + " in float, unquantised");
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

void NNEFImporter::construct(const py::object &input_model, const py::object &nnef_format_,
                             const py::object &user_ops_arg) {
  py::handle self = self_ref;
  // 1-2. Plug-ins, one entry at a time; each may replace the model path.
  user_ops = py::list();
  py::object path = input_model;
  for (py::handle entry : user_ops_arg) {
    py::object factory = plugin_attr(entry, "NNEFImporter");
    if (!factory) continue;
    py::object plugin = kestrava::call_program(factory, self);
    if (py::object process = plugin_attr(plugin, "process_graph")) path = kestrava::call_program(process, path);
    user_ops.append(plugin);
  }

  // 3-4. Backslashes become "/"; the path must name something.
  py::module_ os = py::module_::import("os");
  py::str path_text = py::str(os.attr("fspath")(path)).attr("replace")("\\", "/");
  // (kestrava_bxn.utils's tests pass over no exception of the program's, as os.path's would.)
  py::module_ paths = py::module_::import("kestrava_bxn.utils");
  if (!py::bool_(paths.attr("exists")(path_text))) raise_file_not_found("Could not find input model.");
  model_path = path_bytes(path_text);  // the system's bytes: a name need not be UTF-8

  // 5. Read and parse; a failure to read the model is refused by the text
  // of the step that found it, which names the file (the model's path
  // once). The shapes of a graph read without trouble are refused by their
  // own text, which names the operation. The watch of
  // writes to the model's files is let go once the shapes are worked out:
  // closing it right after its last file waits for the system (a few
  // milliseconds, more on a busy machine: see kestrava/model_file.hpp).
  WriteNotices notices;
  try {
    const bool directory = py::bool_(paths.attr("isdir")(path_text));
    with_weights = py::bool_(directory || is_compressed_model(model_path));
    graph = load_checked_graph(model_path, directory, true, &operations_made_of, &model_files, &notices);
  } catch (py::error_already_set &e) {
    // (the errors of the call's own; any other exception passes as it is)
    rethrow_unless_own(e);
    if (e.matches(PyExc_MemoryError)) {
      // Running out of memory stays what it is.
      add_error_note(e, "while the NNEF model '" + shown_path(model_path) + "' was read");
      throw;
    }
    if (e.matches(PyExc_OSError)) {
      // (the model's directory itself not opening: the system's reason)
      py::object reason = e.value().attr("strerror");
      raise_value_error("cannot read the NNEF model '" + shown_path(model_path) + "': " +
                        (reason.is_none() ? py::str(e.value()).cast<std::string>() : reason.cast<std::string>()));
    }
    if (e.matches(PyExc_ValueError)) throw;
    // The parser's refusal ("Parse error in 'FILE' [L:C] ...") is a
    // ValueError, its text as it is.
    raise_value_error(py::str(e.value()).cast<std::string>());
  }
  infer_checked_shapes(graph);
  model_bytes = model_files.bytes;

  // 6-8.
  nxgraph = new_opgraph();
  nnef_format = nnef_format_;
  input_labels = py::none();
  output_labels = py::none();
  log_path = py::module_::import("kestrava_bxn.utils").attr("setup_logger")();
}

void NNEFImporter::remove_unread() {
  OpGraph &g = opgraph();
  std::unordered_set<std::string> outputs;
  for (py::handle o : graph.attr("outputs")) outputs.insert(text_of(o));
  for (const std::string &name : maybe_unread)
    if (g.has_node(name) && g.out_degree(name) == 0 && !outputs.count(name)) g.remove_node(name);
  maybe_unread.clear();
}

// A graph whose operations only declare tensors (inputs, variables,
// constants) computes nothing: there is no graph to convert.
void NNEFImporter::refuse_graph_without_operation() const {
  for (py::handle operation : graph.attr("operations")) {
    const std::string name = op_name(py::reinterpret_borrow<py::object>(operation));
    if (name != "external" && name != "variable" && name != "constant") return;
  }
  raise_value_error("'" + shown_path(model_path) + "': the NNEF graph '" + py::str(graph.attr("name")).cast<std::string>() +
                    "' holds no operation: only tensor declarations, no graph to convert");
}

bool NNEFImporter::format_is_nchw() const {
  return PyUnicode_Check(nnef_format.ptr()) && nnef_format.cast<std::string>() == "nchw";
}

// ---------------------------------------------------------------------------
// Dispatch

py::tuple NNEFImporter::run() { return create_nodes(); }

void NNEFImporter::let_go() {
  py::object parsed = std::move(graph);
  graph = py::none();
  // The reader's nnef.Graph (name, tensors, operations, inputs, outputs),
  // when nothing else holds it: its operations from the end, then its
  // tensors, a piece at a time.
  if (parsed.ref_count() != 1 || !parsed.get_type().is(py::module_::import("nnef").attr("Graph"))) return;
  PyObject *operations = PyTuple_GET_ITEM(parsed.ptr(), 2);  // (borrowed: the graph holds them)
  PyObject *tensors = PyTuple_GET_ITEM(parsed.ptr(), 1);
  if (PyList_CheckExact(operations) && Py_REFCNT(operations) == 1) {
    while (Py_ssize_t n = PyList_GET_SIZE(operations)) {
      const Py_ssize_t from = n > static_cast<Py_ssize_t>(kestrava::kLetGoPiece) ? n - kestrava::kLetGoPiece : 0;
      if (PyList_SetSlice(operations, from, n, nullptr) != 0) throw py::error_already_set();
      kestrava::settle_freed_blocks();
      kestrava::let_signals_in();
    }
  }
  if (PyDict_CheckExact(tensors) && Py_REFCNT(tensors) == 1) {
    while (PyDict_GET_SIZE(tensors) > 0) {
      py::list keys;
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (static_cast<size_t>(PyList_GET_SIZE(keys.ptr())) < kestrava::kLetGoPiece &&
             PyDict_Next(tensors, &pos, &key, &value))
        keys.append(key);
      for (py::handle k : keys)
        if (PyDict_DelItem(tensors, k.ptr()) != 0) throw py::error_already_set();
      kestrava::settle_freed_blocks();
      kestrava::let_signals_in();
    }
  }
}

bool NNEFImporter::has_handler(const std::string &name) const {
  const std::string handler_name = "import_" + name;
  for (py::handle plugin : user_ops)
    if (plugin_attr(plugin, handler_name.c_str())) return true;
  return find_handler(name) != nullptr;
}

void NNEFImporter::dispatch(const py::object &operation) {
  std::string name = op_name(operation);
  std::string handler_name = "import_" + name;
  for (py::handle plugin : user_ops) {
    if (py::object handler = plugin_attr(plugin, handler_name.c_str())) {
      kestrava::call_program(handler, operation);
      return;
    }
  }
  if (OpHandler fn = find_handler(name)) {
    // What a handler raises names its operation (steps::rethrow_naming).
    try {
      try {
        // An operation that holds more than its handler reads is refused
        // before the handler runs.
        check_declared_reads(operation, *declared_reads(name));
        // An operation on data alone is computed now (folding.cpp).
        if (!fold_data_operation(*this, operation)) fn(*this, operation);
      } catch (py::builtin_exception &e) {
        // A C++ exception of pybind11's (a failed cast ...): as Python sees it.
        e.set_error();
        throw py::error_already_set();
      }
    } catch (py::error_already_set &e) {
      rethrow_naming_operation(e, operation, "cannot be converted");
    }
  } else {
    import_unknown(*this, operation);
  }
}

namespace {

// "tile (3), ceil (1)": each name once, in order of first appearance, with
// its count (kestrava/quoting.hpp).
std::string counted(const py::list &names) {
  std::vector<std::string> texts;
  texts.reserve(py::len(names));
  for (py::handle n : names) texts.push_back(text_of(n));
  return counted_names(texts);
}

}  // namespace

// Every operation is dispatched: one without a handler is listed in
// unsupported_ops and passed through, so that the import goes on and every
// such operation is counted. When a handler fails, the operations after it
// are still looked at, and those without a handler listed, before the error
// goes on (with a note naming them). Operations that have a handler but
// cannot be written (deferred_refusals) are refused at the end: with one
// line naming the first when nothing else is unsupported, else listed
// among the unsupported operations.
py::tuple NNEFImporter::create_nodes() {
  refuse_graph_without_operation();
  // Said when the placeholder values are about to be made, not before: the
  // front end refuses such a graph file between construction and run(), and
  // nothing is printed or drawn for a conversion it refuses.
  if (!py::bool_(with_weights)) warn_without_weights(model_path, graph);
  // Every tensor name the model uses is held before any node is added, so
  // that no name the importer makes is one of them (kestrava/names.hpp).
  for (py::handle name : graph.attr("tensors")) {
    let_signals_in();
    opgraph().hold_name(text_of(name));
  }
  py::list operations(graph.attr("operations"));
  const size_t n = py::len(operations);
  size_t next = 0;
  auto list_deferred = [this]() {
    for (const auto &d : deferred_refusals) unsupported_ops.append(to_pystr(d.op));
    deferred_refusals.clear();
  };
  try {
    while (next < n) {
      let_signals_in();
      const size_t k = next++;
      try {
        dispatch(operations[k]);
      } catch (py::error_already_set &e) {
        // An operation the expansion of a fragment wrote is named with the
        // graph's operation that invoked the fragment.
        if (!is_own(e) || k >= operations_made_of.size() || operations_made_of[k].empty()) throw;
        const py::object op = operations[k];
        const std::string head = operation_label(op);
        std::string text = e.matches(PyExc_KeyError) ? std::string() : py::str(e.value()).cast<std::string>();
        if (text.rfind(head, 0) != 0) throw;
        text.insert(head.size(), ", made by " + operations_made_of[k]);
        PyErr_SetObject(e.type().ptr(), py::str(text).ptr());
        throw_as_own();
      }
    }
  } catch (py::error_already_set &e) {
    rethrow_unless_own(e);
    for (size_t k = next; k < n; ++k) {
      py::object op = operations[k];
      const std::string name = op_name(op);
      if (!has_handler(name)) {
        unsupported_ops.append(to_pystr(name));
      } else if (name == "clamp") {
        try {
          if (!clamp_refusal(*this, op).empty()) unsupported_ops.append(to_pystr(name));
        } catch (py::error_already_set &again) {
          rethrow_unless_own(again);
        }
      }
    }
    list_deferred();
    if (py::len(unsupported_ops) != 0)
      add_error_note(e, "the model also has operations this importer does not convert: " + counted(unsupported_ops));
    throw;
  }
  if (!deferred_refusals.empty()) {
    if (py::len(unsupported_ops) == 0) {
      const DeferredRefusal first = deferred_refusals.front();
      const size_t same = static_cast<size_t>(std::count_if(deferred_refusals.begin(), deferred_refusals.end(),
                                                            [&](const auto &d) { return d.op == first.op; }));
      std::string text = first.text;
      if (same > 1) text += " (the first of " + std::to_string(same) + " " + first.op + " operations refused so)";
      deferred_refusals.clear();
      raise_value_error(text);
    }
    list_deferred();
  }
  remove_unread();
  convert_operations();
  // Zero pads of height and width go into the convolutions reading them, as
  // in every importer; the graph is NHWC now.
  pads::fold_into_convolutions(opgraph(), GraphOutputs(graph.attr("outputs")), {1, 2});
  // neg and add_n have no bxn layer of their own; their exact forms do.
  rewrites::spell_out_neg_add_n(opgraph());
  input_labels = graph.attr("inputs");
  output_labels = graph.attr("outputs");
  // The outputs carry their element type, as the inputs do.
  OpGraph &g = opgraph();
  py::object tensors = graph.attr("tensors");
  for (py::handle o : output_labels) {
    std::string name = text_of(o);
    if (!g.has_node(name) || !has_item(tensors, name.c_str())) continue;
    py::dict record = g.record(name);
    if (record.contains("datatype")) continue;
    py::object type = element_type(text_of(item(tensors, name.c_str()).attr("dtype")));
    if (!type.is_none()) record["datatype"] = type;
  }
  notice_unread_quantisation(model_path, graph);
  print_line("Model imported successfully");
  return py::make_tuple(nxgraph, input_labels, output_labels);
}

// ---------------------------------------------------------------------------
// Helpers for callers and plug-ins

namespace {

// Declared names -> plain names: one name maps to `word`, several (or none)
// to `word` followed by the position counted from 1.
std::vector<std::pair<std::string, std::string>> plain_names(const py::handle &names, const std::string &word,
                                                             bool print_each) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t count = py::len(names);
  size_t k = 0;
  for (py::handle n : names) {
    ++k;
    std::string old_name = text_of(n);
    std::string new_name = count == 1 ? word : word + std::to_string(k);
    if (print_each && count != 1) print_line("Output node '" + old_name + "' relabelled to '" + new_name + "'");
    pairs.emplace_back(old_name, new_name);
  }
  return pairs;
}

py::dict as_dict(const std::vector<std::pair<std::string, std::string>> &pairs) {
  py::dict d;
  for (const auto &[o, n] : pairs) d[to_pystr(o)] = to_pystr(n);
  return d;
}

void relabel_present(OpGraph &g, const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::vector<std::pair<std::string, std::string>> present;
  for (const auto &p : pairs)
    if (g.has_node(p.first)) present.push_back(p);
  g.relabel(present);
}

}  // namespace

py::tuple NNEFImporter::relabel_input_output() {
  OpGraph &g = opgraph();
  auto inputs = plain_names(graph.attr("inputs"), "input", false);
  relabel_present(g, inputs);
  auto outputs = plain_names(graph.attr("outputs"), "output", true);
  relabel_present(g, outputs);
  return py::make_tuple(as_dict(inputs), as_dict(outputs));
}

void NNEFImporter::matmul_transpose(py::dict node_reshape, const std::string &reshape_name) {
  OpGraph &g = opgraph();
  std::string input_name = text_of(item(node_reshape, "input"));
  py::dict input = g.record(input_name);
  py::object shape = item(input, "output_shape");
  if (py::len(shape) != 4) return;
  const std::string tr_name = g.fresh_name(reshape_name + "_tr");
  py::dict attrs;
  attrs["op"] = "transpose";
  attrs["input"] = to_pystr(input_name);
  attrs["axes"] = int_list({0, 3, 1, 2});
  // The shape the transpose produces.
  Dims in = to_dims(shape);
  attrs["output_shape"] = int_list({in[0], in[3], in[1], in[2]});
  g.add_node(tr_name, attrs);
  node_reshape["input"] = to_pystr(tr_name);
  g.remove_edge(input_name, reshape_name);
  g.add_edge(input_name, tr_name);
  g.add_edge(tr_name, reshape_name);
}

}  // namespace kestrava::dulmark
