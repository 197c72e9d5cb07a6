// The import stages of run(): the tensor graph and its trimming, graph
// inputs, initializers and the dispatch of nodes to their handlers.
#include <Python.h>

#include <unordered_set>

#include "handler_steps.hpp"
#include "importer.hpp"
#include "kestrava/prune.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

using steps::pystr;

namespace {

// The names of a requested list; an entry that is not text names no tensor.
struct NameList {
  std::vector<std::string> names;
  bool all_text = true;
};

NameList read_names(const py::object &seq) {
  NameList out;
  for (py::handle item : seq) {
    if (PyUnicode_Check(item.ptr()))
      out.names.push_back(item.cast<std::string>());
    else
      out.all_text = false;
  }
  return out;
}

bool all_nodes(const OpGraph &g, const NameList &l) {
  if (!l.all_text) return false;
  for (const auto &n : l.names)
    if (!g.has_node(n)) return false;
  return true;
}

bool truthy(const py::handle &o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Whether a size of a value-info record is free: given by name, by
// neither a value nor a name (what onnx.helper writes for None, and
// skl2onnx), or stored as a negative value (some exporters write -1 for a
// free size, and ONNX Runtime reads it as one).
bool free_size(const onnx_pb::TensorShapeProto::Dimension &d) {
  return !d.has_dim_value() || d.dim_value() < 0;
}

// The shape a value-info record declares: -1 for a free size.
py::list declared_shape(const onnx_pb::ValueInfoProto &vi) {
  py::list shape;
  if (!vi.type().has_tensor_type() || !vi.type().tensor_type().has_shape()) return shape;
  for (const auto &d : vi.type().tensor_type().shape().dim())
    shape.append(py::int_(free_size(d) ? -1 : d.dim_value()));
  return shape;
}

// The sizes a value-info record declares, as a notice shows them: names
// for free sizes ("[N, 3, H, W]"), "?" for a size with neither a value nor
// a name.
std::string declared_text(const onnx_pb::ValueInfoProto &vi) {
  std::string text = "[";
  if (vi.type().has_tensor_type() && vi.type().tensor_type().has_shape()) {
    bool first = true;
    for (const auto &d : vi.type().tensor_type().shape().dim()) {
      text += first ? "" : ", ";
      first = false;
      if (d.has_dim_param() && !d.dim_param().empty()) text += d.dim_param();
      else if (d.has_dim_value()) text += std::to_string(d.dim_value());
      else text += "?";
    }
  }
  return text + "]";
}

// Whether a 4-D tensor with free sizes is laid out NHWC, as TensorFlow
// exporters leave their image inputs: a node transposes it to NCHW
// (perm [0, 3, 1, 2]), or it fixes a channel count of 1, 3 or 4 in the last
// place while its height is free.
bool looks_nhwc(const onnx_pb::GraphProto &graph, const std::string &name, const std::vector<int64_t> &dims) {
  if (dims.size() != 4) return false;
  for (const auto &node : graph.node()) {
    if (node.op_type() != "Transpose" || node.input_size() < 1 || node.input(0) != name) continue;
    for (const auto &a : node.attribute())
      if (a.name() == "perm" && a.ints_size() == 4 && a.ints(0) == 0 && a.ints(1) == 3 && a.ints(2) == 1 &&
          a.ints(3) == 2)
        return true;
  }
  const int64_t c = dims[3];
  return (c == 1 || c == 3 || c == 4) && dims[1] == -1;
}

// The batch in the first free size of an input's shape, when it is a whole
// number (anything else is left for run()'s last step to put in). Handlers
// then compute every size from sizes they know: a free size carried through
// the graph as -1 and given the batch only at the end would be wrong
// wherever a node changes it (two inputs joined along it, a window sliding
// over it).
py::list with_batch(py::list shape, const py::object &batch) {
  if (!ONNXImporter::batch_given_at_import(batch)) return shape;
  py::list out = steps::copy_list(shape);
  for (size_t i = 0; i < py::len(out); ++i)
    if (py::object(out[i]).equal(py::int_(-1))) {
      out[i] = batch;
      break;
    }
  return out;
}

}  // namespace

bool ONNXImporter::batch_given_at_import(const py::object &batch) {
  return PyLong_Check(batch.ptr()) && py::cast<int64_t>(batch) > 0;
}

// ---------------------------------------------------------------------------
// Tensor graph and trimming

void ONNXImporter::generate_import_graph() {
  // Every name the model uses is held before any node is added, so that no
  // name the importer makes is one of them (kestrava/names.hpp).
  OpGraph &g = graph();
  for (const auto &in : onnx_graph->input()) g.hold_name(in.name());
  for (const auto &init : onnx_graph->initializer()) g.hold_name(init.name());
  for (const auto &out : onnx_graph->output()) g.hold_name(out.name());
  for (const auto &info : onnx_graph->value_info()) g.hold_name(info.name());
  for (const auto &node : onnx_graph->node()) {
    let_signals_in();
    g.hold_name(node.name());
    for (const std::string &name : node.input()) g.hold_name(name);
    for (const std::string &name : node.output()) g.hold_name(name);
  }
  OpGraph &tg = tensor_graph();
  for (const auto &in : onnx_graph->input()) tg.merge_node(in.name());
  for (const auto &init : onnx_graph->initializer()) tg.merge_node(init.name());
  for (const auto &node : onnx_graph->node()) {
    let_signals_in();
    for (const std::string &out : node.output()) {
      if (out.empty()) continue;  // an omitted optional output
      tg.merge_node(out);
      // An omitted optional input ("") is no tensor: it gets no node.
      for (const std::string &in : node.input())
        if (!in.empty()) tg.add_edge(in, out);
    }
  }

  if (truthy(trim_output_names)) {
    NameList req = read_names(trim_output_names);
    if (!all_nodes(tg, req)) {
      print_line("WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      output_names = steps::copy_list(trim_output_names);
      kestrava::prune_graph(tg, req.names);
    }
  }
  if (truthy(trim_input_names)) {
    NameList req = read_names(trim_input_names);
    if (!all_nodes(tg, req)) {
      print_line("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
    } else {
      input_names = steps::copy_list(trim_input_names);
      // Cut above the requested inputs; an initializer read on both sides
      // of the cut stays.
      kestrava::cut_above_inputs(tg, req.names);
    }
  }
}

// ---------------------------------------------------------------------------
// Graph inputs

py::list ONNXImporter::fill_open_shape(const std::string &name, const py::list &shape) {
  std::vector<int64_t> dims = steps::int_vector(shape);
  std::vector<int64_t> fallback = steps::int_vector(default_shape);
  if (dims.size() != fallback.size()) return shape;
  bool open = false;
  for (size_t i = 1; i < dims.size(); ++i) open = open || dims[i] == -1;
  if (!open) return shape;
  // (The shape chosen is told once, by the notice of note_chosen_sizes.)
  // The default shape is given in NHWC order; a four-dimensional ONNX input
  // is NCHW unless the caller declared its inputs NHWC, or declared no
  // layout and the input shows that it is NHWC. Sizes the model fixes stay.
  const bool nhwc = input_format.equal(py::str("nhwc")) ||
                    (!input_format.equal(py::str("nchw")) && looks_nhwc(*onnx_graph, name, dims));
  if (fallback.size() == 4 && !nhwc) fallback = {fallback[0], fallback[3], fallback[1], fallback[2]};
  py::list out;
  for (size_t i = 0; i < dims.size(); ++i) out.append(py::int_(dims[i] == -1 ? fallback[i] : dims[i]));
  return out;
}

void ONNXImporter::note_chosen_sizes(const std::string &name, const onnx_pb::ValueInfoProto *declared,
                                     const py::list &shape) {
  const bool has_shape =
      declared && declared->type().has_tensor_type() && declared->type().tensor_type().has_shape();
  bool free = !has_shape;
  if (has_shape)
    for (const auto &d : declared->type().tensor_type().shape().dim())
      free = free || free_size(d);
  if (!free) return;
  // The shape the input ends with: run()'s last step gives the first size
  // still free the batch. No size is chosen for a second one: such an input
  // is refused here, before a node computes on it.
  py::list chosen = steps::copy_list(shape);
  bool batch_given = false;
  for (size_t i = 0; i < py::len(chosen); ++i) {
    if (!py::object(chosen[i]).equal(py::int_(-1))) continue;
    if (batch_given)
      raise_value_error("ONNX input " + quoted_name(name) + " has the free sizes " +
                        (has_shape ? declared_text(*declared) : py::str(shape).cast<std::string>()) +
                        ": the converter chooses a size only for the first (the batch) of an input of " +
                        std::to_string(py::len(shape)) + " dimensions, so its other sizes must be fixed in the "
                        "model (for example with "
                        "onnx.tools.update_model_dims.update_inputs_outputs_dims, or by exporting with fixed sizes)");
    chosen[i] = batch;
    batch_given = true;
  }
  const std::string shown = py::str(chosen).cast<std::string>();
  if (!has_shape)
    chosen_sizes.emplace_back(name, "notice: ONNX input " + quoted_name(name) + " declares no shape: it is converted with the shape " +
                                        shown);
  else
    chosen_sizes.emplace_back(name, "notice: ONNX input " + quoted_name(name) + " has free sizes " + declared_text(*declared) +
                                        ": it is converted with the fixed shape " + shown +
                                        " (fix its sizes in the model for others)");
}

void ONNXImporter::report_chosen_sizes() {
  for (const auto &[name, text] : chosen_sizes)
    if (graph().has_node(name)) warn_line(text);
}

void ONNXImporter::import_inputs() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  std::unordered_set<std::string> initializers;
  for (const auto &init : onnx_graph->initializer()) initializers.insert(init.name());
  NameList requested = read_names(trim_input_names);
  std::unordered_set<std::string> requested_set(requested.names.begin(), requested.names.end());
  for (const auto &in : onnx_graph->input()) {
    if (!tg.has_node(in.name())) continue;
    // A graph input that is also an initializer (older exports list every
    // weight among the inputs) stays a constant with its data, unless the
    // caller asked for it as an input.
    if (initializers.count(in.name()) && !requested_set.count(in.name())) continue;
    py::str pyname = pystr(in.name());
    input_names.append(pyname);
    int64_t code = in.type().has_tensor_type() ? in.type().tensor_type().elem_type() : 0;
    py::object datatype = onnx_dtype(code, "graph input " + quoted_name(in.name()));
    py::list shape = declared_shape(in);
    py::object format = py::len(shape) == 4 ? input_format : py::str("none");
    shape = fill_open_shape(in.name(), shape);
    note_chosen_sizes(in.name(), &in, shape);
    py::dict attrs = steps::new_record("external", datatype, format, with_batch(shape, batch));
    g.add_node(in.name(), attrs);
  }
}

const std::unordered_map<std::string, int64_t> &ONNXImporter::declared_ranks() {
  if (declared_ranks_made_) return declared_ranks_;
  // The first of a name counts, an initializer before a Constant.
  for (const auto &init : onnx_graph->initializer()) declared_ranks_.emplace(init.name(), init.dims_size());
  for (const auto &node : onnx_graph->node()) {
    let_signals_in();
    if (node.op_type() != "Constant" || node.output_size() < 1) continue;
    int64_t rank = -1;
    for (const auto &a : node.attribute()) {
      if (a.name() == "value") rank = a.t().dims_size();
      else if (a.name() == "value_float" || a.name() == "value_int") rank = 0;
      else if (a.name() == "value_floats" || a.name() == "value_ints") rank = 1;
      else continue;
      break;
    }
    declared_ranks_.emplace(node.output(0), rank);
  }
  declared_ranks_made_ = true;
  return declared_ranks_;
}

void ONNXImporter::make_producers() const {
  if (producers_made_) return;
  // The first node of an output counts.
  for (const auto &node : onnx_graph->node()) {
    let_signals_in();  // (an emplace kept before a handler's exception stays right: the first counts)
    for (const std::string &out : node.output())
      if (!out.empty()) producers_.emplace(out, &node);
  }
  producers_made_ = true;
}

bool ONNXImporter::model_tensor(const std::string &name) const {
  make_producers();
  if (producers_.count(name)) return true;
  for (const auto &in : onnx_graph->input())
    if (in.name() == name) return true;
  for (const auto &init : onnx_graph->initializer())
    if (init.name() == name) return true;
  return false;
}

std::string ONNXImporter::describe_output(const std::string &name) const {
  make_producers();
  auto it = producers_.find(name);
  if (it != producers_.end()) return node_label(*it->second, name);
  // A node the import made for a node of the model is named after it
  // ("y_qx_pad_crop", "c_pre_nchw_transpose_qx_input"): that node is named.
  for (size_t cut = name.rfind('_'); cut != std::string::npos && cut > 0; cut = name.rfind('_', cut - 1)) {
    auto made_for = producers_.find(name.substr(0, cut));
    if (made_for != producers_.end()) return node_label(*made_for->second);
  }
  return "node " + quoted_name(name);
}

void ONNXImporter::note_copy(const std::string &copy, const std::string &original) {
  const auto &ranks = declared_ranks();
  auto it = ranks.find(original);
  if (it != ranks.end()) declared_ranks_.emplace(copy, it->second);
}

// ---------------------------------------------------------------------------
// Initializers

void ONNXImporter::import_constants() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  for (const auto &init : onnx_graph->initializer()) {
    if (!tg.has_node(init.name())) continue;
    // A weight the caller asked for as an input is that input.
    if (py::handle r = g.find_record(init.name()); r && records::key_is(py::reinterpret_borrow<py::dict>(r), "op", "external"))
      continue;
    py::object datatype = tensor_datatype(init);
    py::array value = tensor_array(init);
    py::list shape;
    for (py::ssize_t i = 0; i < value.ndim(); ++i) shape.append(py::int_(value.shape(i)));
    py::dict attrs = steps::new_record("constant", datatype, py::str("none"), shape);
    attrs["np_tensor"] = value;
    g.add_node(init.name(), attrs);
  }
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// The element type of an input that takes the place of a trimmed-off producer
// (model_input_type, the program's argument, as NumPy reads it: one it does
// not read is the program's TypeError).
py::object requested_input_datatype(const py::object &model_input_type) {
  py::object dtype = numpy_module().attr("dtype");
  py::object t = dtype(model_input_type);
  for (const char *name : {"int8", "uint8"})
    if (t.equal(dtype(name))) return t;
  return dtype("float32");
}

}  // namespace

void ONNXImporter::import_nodes() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  NameList requested = read_names(trim_input_names);
  std::unordered_set<std::string> requested_set(requested.names.begin(), requested.names.end());
  // A requested input that a node produces takes the declared shape of that
  // tensor when the model records one, its open sizes filled in.
  std::unordered_map<std::string, const onnx_pb::ValueInfoProto *> declared;
  for (const auto &vi : onnx_graph->value_info()) declared.emplace(vi.name(), &vi);
  for (const auto &vi : onnx_graph->output()) declared.emplace(vi.name(), &vi);

  const auto kept = [&](const onnx_pb::NodeProto &node) {
    for (const std::string &out : node.output())
      if (!out.empty() && tg.has_node(out)) return true;
    return false;
  };
  const auto requested_input = [&](const onnx_pb::NodeProto &node) {
    return !requested_set.empty() && node.output_size() > 0 && requested_set.count(node.output(0)) &&
           !g.has_node(node.output(0));
  };

  // Every node without a handler is reported before any handler runs, so
  // that unsupported_ops lists each of them, once per node, whatever the
  // rest of the import does.
  const int count = onnx_graph->node_size();
  std::vector<bool> reported(static_cast<size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    let_signals_in();
    const auto &node = onnx_graph->node(i);
    if (!kept(node) || requested_input(node) || find_handler(node.op_type())) continue;
    import_unknown(node);
    reported[static_cast<size_t>(i)] = true;
  }

  // Outputs no node gives: those of unsupported nodes, and of the nodes left
  // out because they read one of them (directly or through others), which
  // cannot be imported without their input.
  std::unordered_set<std::string> lost;
  for (const auto &[out, op] : unsupported_outputs) lost.insert(out);
  std::unordered_set<std::string> trimmed;  // inputs made in place of a producer
  for (int i = 0; i < count; ++i) {
    let_signals_in();
    const auto &node = onnx_graph->node(i);
    if (!kept(node) || reported[static_cast<size_t>(i)]) continue;

    if (requested_input(node)) {
      const std::string &name = node.output(0);
      py::list shape = steps::copy_list(default_shape);
      const onnx_pb::ValueInfoProto *given = nullptr;  // its declaration, when it has sizes
      auto it = declared.find(name);
      if (it != declared.end()) {
        py::list d = declared_shape(*it->second);
        if (py::len(d) > 0) {
          shape = fill_open_shape(name, d);
          given = it->second;
        }
      } else if (py::len(shape) == 4 && !input_format.equal(py::str("nhwc"))) {
        std::vector<int64_t> s = steps::int_vector(shape);
        shape = steps::int_list({s[0], s[3], s[1], s[2]});
      }
      note_chosen_sizes(name, given, shape);
      py::dict attrs = steps::new_record("external", requested_input_datatype(model_input_type), input_format,
                                         with_batch(shape, batch));
      g.add_node(name, attrs);
      trimmed.insert(name);
      continue;
    }
    const OpHandlerEntry *entry = find_entry(*this, node);
    if (!entry) {
      import_unknown(node);
      for (const std::string &out : node.output()) lost.insert(out);
      continue;
    }
    bool reads_lost = false;
    for (const std::string &in : node.input()) reads_lost = reads_lost || (!in.empty() && lost.count(in));
    if (reads_lost) {
      for (const std::string &out : node.output())
        if (!out.empty()) lost.insert(out);
      continue;
    }
    steps::check_reads(steps::Node(*this, node), entry->reads);
    // The node as the handler reads it: the model's, or a copy that reads
    // constants of its own where the codes rule gave it some.
    onnx_pb::NodeProto own;
    const onnx_pb::NodeProto &run = steps::agree_codes(*this, node, entry->reads, own);
    entry->fn.fn(*this, run);
    // (after the handler, whose own refusal of a value says more)
    check_element_types(*this, node, trimmed);
    steps::carry_codes(*this, run, entry->reads);
  }
}

void ONNXImporter::import_unknown(const onnx_pb::NodeProto &node) {
  // An operator of another domain than ONNX's own is named with it
  // ("com.microsoft Gelu"): it is not ONNX's operator of that name.
  const std::string &d = node.domain();
  const std::string op = d.empty() || d == "ai.onnx" ? node.op_type() : d + " " + node.op_type();
  print_line(node_text(node));
  print_line("Unsupported Op Type: " + op);
  unsupported_ops.append(pystr(op));
  for (const std::string &out : node.output())
    if (!out.empty()) unsupported_outputs.emplace(out, op);
}

}  // namespace kestrava::pilvane
