// Construction, the import pipeline and the batch substitution.
#include "importer.hpp"

#include <Python.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "handler_steps.hpp"
#include "kestrava/content_format.hpp"
#include "kestrava/model_file.hpp"
#include "kestrava/protobuf_batches.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

namespace {

py::object new_opgraph() { return py::module_::import("kestrava_bxn._core").attr("OpGraph")(); }

}  // namespace

// ---------------------------------------------------------------------------
// Module tables

py::dict &onnx_type_map() {
  static py::dict *table = new py::dict();  // lives as long as the module
  return *table;
}

void build_module_tables() {
  py::object dtype = numpy_module().attr("dtype");
  py::dict &t = onnx_type_map();
  using T = onnx_pb::TensorProto;
  const std::pair<int, const char *> rows[] = {
      {T::FLOAT, "float32"},     {T::UINT8, "uint8"},       {T::INT8, "int8"},     {T::UINT16, "uint16"},
      {T::INT16, "int16"},       {T::INT32, "int32"},       {T::INT64, "int64"},   {T::BOOL, "bool"},
      {T::FLOAT16, "float16"},   {T::DOUBLE, "float64"},    {T::COMPLEX64, "complex64"},
      {T::COMPLEX128, "complex128"}, {T::UINT32, "uint32"}, {T::UINT64, "uint64"}, {T::STRING, nullptr},
  };
  for (const auto &[code, name] : rows)
    t[py::int_(code)] = name ? dtype(name) : dtype(py::module_::import("builtins").attr("object"));
}

std::string onnx_type_name(int64_t code) {
  if (code >= INT_MIN && code <= INT_MAX && onnx_pb::TensorProto::DataType_IsValid(static_cast<int>(code)))
    return onnx_pb::TensorProto::DataType_Name(static_cast<onnx_pb::TensorProto::DataType>(code));
  return std::to_string(code) + " (no ONNX element type)";
}

py::object onnx_dtype(int64_t code, const std::string &what) {
  py::int_ key(code);
  py::dict &m = onnx_type_map();
  if (!m.contains(key))
    raise_value_error((what.empty() ? std::string("a value") : what) + " has the ONNX element type " +
                      onnx_type_name(code) + ", which this importer has no type for");
  return m[key];
}

namespace {

void drop_data(onnx_pb::GraphProto &graph);

// A tensor without its values: its name, element type and dims (and where
// external data lies) stay.
void drop_data(onnx_pb::TensorProto &t) {
  t.clear_float_data();
  t.clear_int32_data();
  t.clear_string_data();
  t.clear_int64_data();
  t.clear_raw_data();
  t.clear_double_data();
  t.clear_uint64_data();
}

void drop_data(onnx_pb::SparseTensorProto &t) {
  drop_data(*t.mutable_values());
  drop_data(*t.mutable_indices());
}

void drop_data(onnx_pb::NodeProto &node) {
  for (onnx_pb::AttributeProto &a : *node.mutable_attribute()) {
    if (a.has_t()) drop_data(*a.mutable_t());
    for (onnx_pb::TensorProto &t : *a.mutable_tensors()) drop_data(t);
    if (a.has_sparse_tensor()) drop_data(*a.mutable_sparse_tensor());
    for (onnx_pb::SparseTensorProto &t : *a.mutable_sparse_tensors()) drop_data(t);
    if (a.has_g()) drop_data(*a.mutable_g());
    for (onnx_pb::GraphProto &g : *a.mutable_graphs()) drop_data(g);
  }
}

void drop_data(onnx_pb::GraphProto &graph) {
  for (onnx_pb::TensorProto &t : *graph.mutable_initializer()) drop_data(t);
  for (onnx_pb::SparseTensorProto &t : *graph.mutable_sparse_initializer()) drop_data(t);
  for (onnx_pb::NodeProto &n : *graph.mutable_node()) drop_data(n);
}

}  // namespace

std::string node_text(const onnx_pb::NodeProto &node) {
  // Without the values of the tensors it holds (a Constant's, a subgraph's
  // initializers), which may be megabytes: their dims tell their size.
  onnx_pb::NodeProto shown(node);
  drop_data(shown);
  std::string out;
  google::protobuf::TextFormat::PrintToString(shown, &out);
  return out;
}

std::string node_label(const onnx_pb::NodeProto &node) {
  return node_label(node, node.output_size() ? node.output(0) : std::string());
}

std::string node_label(const onnx_pb::NodeProto &node, const std::string &output) {
  const std::string &name = node.name();
  if (name.empty()) return node.op_type() + " node " + quoted_name(output);
  // An output named after its node ("/conv1/Conv_output_0" of "/conv1/Conv"),
  // or a node named after its output ("node_relu" of "relu"), adds nothing.
  const bool told = output.empty() || output.compare(0, name.size(), name) == 0 ||
                    (name.size() >= output.size() && name.compare(name.size() - output.size(), output.size(), output) == 0);
  if (told) return node.op_type() + " node " + quoted_name(name);
  return node.op_type() + " node " + quoted_name(name) + " (output " + quoted_name(output) + ")";
}

// ---------------------------------------------------------------------------
// Construction

ONNXImporter::ONNXImporter(const py::object &input_model, py::object input_format_, py::object batch_,
                           py::object default_shape_, py::object subgraph_names, py::object model_input_type_) {
  if (subgraph_names.is_none()) subgraph_names = py::list();
  parse_model(input_model);
  if (default_shape_.is_none()) default_shape_ = steps::int_list({1, 224, 224, 3});

  nxgraph = new_opgraph();
  import_nxgraph = new_opgraph();
  input_format = std::move(input_format_);
  input_names = py::list();
  output_names = py::list();
  batch = std::move(batch_);
  default_shape = std::move(default_shape_);
  trim_input_names = py::list();
  trim_output_names = py::list();
  model_input_type = std::move(model_input_type_);
  unsupported_ops = py::list();
  int truthy = PyObject_IsTrue(subgraph_names.ptr());
  if (truthy < 0) throw py::error_already_set();
  if (truthy) {
    trim_input_names = subgraph_names[py::int_(0)];
    trim_output_names = subgraph_names[py::int_(1)];
  }
}

namespace {

// Every name the importer turns into a Python str is decoded here once, so a
// name that is not UTF-8 is reported with where it stands in the graph
// (UnicodeDecodeError, noted), not later from whichever step reads it first.
void check_names_are_text(const onnx_pb::GraphProto &g) {
  auto check = [](const std::string &text, const auto &where) {
    try {
      (void)steps::pystr(text);
    } catch (py::error_already_set &e) {
      if (e.matches(PyExc_UnicodeDecodeError)) add_error_note(e, where() + " is not UTF-8 text");
      throw;
    }
  };
  const auto value_infos = [&](const auto &list, const char *what) {
    for (int i = 0; i < list.size(); ++i) {
      let_signals_in();
      check(list.Get(i).name(), [&] { return "the name of " + std::string(what) + " " + std::to_string(i); });
    }
  };
  value_infos(g.input(), "graph input");
  value_infos(g.output(), "graph output");
  value_infos(g.initializer(), "initializer");
  value_infos(g.value_info(), "value_info entry");
  for (int i = 0; i < g.node_size(); ++i) {
    let_signals_in();
    const auto &n = g.node(i);
    const auto node = [&] { return "node " + std::to_string(i); };
    check(n.op_type(), [&] { return "the operator type of " + node(); });
    check(n.domain(), [&] { return "the domain of " + node() + " (" + n.op_type() + ")"; });
    check(n.name(), [&] { return "the name of " + node() + " (" + n.op_type() + ")"; });
    for (int k = 0; k < n.input_size(); ++k)
      check(n.input(k), [&] { return "input " + std::to_string(k) + " of " + node() + " (" + n.op_type() + ")"; });
    for (int k = 0; k < n.output_size(); ++k)
      check(n.output(k), [&] { return "output " + std::to_string(k) + " of " + node() + " (" + n.op_type() + ")"; });
    for (int k = 0; k < n.attribute_size(); ++k)
      check(n.attribute(k).name(),
            [&] { return "the name of attribute " + std::to_string(k) + " of " + node() + " (" + n.op_type() + ")"; });
  }
}

}  // namespace

void ONNXImporter::parse_model(const py::object &input_model) {
  // (let go after the parse: see read_model_file)
  WriteNotices notices;
  py::object data = input_model;
  const bool from_file = PyUnicode_CheckExact(input_model.ptr());
  model_source = from_file ? "'" + shown_path(input_model) + "'"
                           : std::string("the ONNX model given");
  if (from_file) {
    // Read whole into memory (see kestrava/model_file.hpp): the initializers'
    // data stays there, views over it, and the parser copies the rest.
    data = read_model_file(input_model, "", &notices);
    this->from_file = true;
    // External data is named relative to the directory the model lies in.
    py::object dir = py::module_::import("os").attr("path").attr("dirname")(
        py::module_::import("os").attr("fsencode")(input_model));
    model_dir = dir.cast<std::string>();
    if (model_dir.empty()) model_dir = ".";
  }
  {
    if (!PyObject_CheckBuffer(data.ptr()))
      raise_type_error("ONNXImporter needs a model file path (str) or the serialized model (bytes), not " +
                       std::string(Py_TYPE(input_model.ptr())->tp_name));
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(data).request();
    size_t size = static_cast<size_t>(info.size) * static_cast<size_t>(info.itemsize);
    model_bytes = size;
    if (size > static_cast<size_t>(INT_MAX))
      raise_value_error("The ONNX model is larger than 2 GB, which a protobuf message cannot be (and a bxn file "
                        "holds less)");
    const auto *bytes = static_cast<const uint8_t *>(info.ptr);
    // Bytes that cannot change under us (the file as read whole, a bytes
    // object) keep the initializers' raw data: the parser reads the
    // model without it. Other buffers, read-only views of writable memory
    // among them, are parsed whole.
    std::string stripped;
    std::vector<RawSpan> spans;
    const bool stable = info.readonly && (from_file || PyBytes_CheckExact(data.ptr()));
    const bool in_place = stable && strip_initializer_data(bytes, size, stripped, spans);
    model = std::make_shared<onnx_pb::ModelProto>();
    // Parsed a batch at a time (the model's fields, its graph's fields, see
    // kestrava/protobuf_batches.hpp); the parser bounds nesting (graphs
    // inside attributes) on its own.
    const auto parse = [&](const uint8_t *p, size_t n) {
      return kestrava::parse_in_batches(*model, p, static_cast<int>(n), [](onnx_pb::ModelProto &m, int field) {
        return field == onnx_pb::ModelProto::kGraphFieldNumber ? m.mutable_graph() : nullptr;
      });
    };
    bool parsed = in_place ? parse(reinterpret_cast<const uint8_t *>(stripped.data()), stripped.size())
                           : parse(bytes, size);
    if (parsed && in_place) {
      const auto &inits = model->graph().initializer();
      if (static_cast<size_t>(inits.size()) == spans.size()) {
        for (int i = 0; i < inits.size(); ++i)
          if (spans[static_cast<size_t>(i)].present) raw_spans.emplace(&inits.Get(i), spans[static_cast<size_t>(i)]);
        raw_owner = py::memoryview(data);
        raw_base = bytes;
      }
    }
    if (in_place && !raw_owner) {  // not expected: the pass and the parser disagree; parse it all
      model = std::make_shared<onnx_pb::ModelProto>();
      parsed = parse(bytes, size);
    }
    // A file of another format the package reads is named as such.
    const std::string other = other_format_text(bytes, size, ModelFormat::Onnx);
    if (!parsed && !other.empty()) raise_value_error("The ONNX model could not be parsed: the data is " + other);
    if (!parsed) raise_value_error("The ONNX model could not be parsed: the data is damaged or is not an ONNX model");
    // (Another protobuf, an MMdnn graph, may parse as a model without a graph.)
    if (!model->has_graph()) other_format = other;
  }
  onnx_graph = &model->graph();
  check_names_are_text(*onnx_graph);
  auto holder = new std::shared_ptr<onnx_pb::ModelProto>(model);
  model_owner = py::capsule(holder, [](void *p) { delete static_cast<std::shared_ptr<onnx_pb::ModelProto> *>(p); });
  read_opset();
}

void ONNXImporter::read_opset() {
  opset = 0;
  bool found = false;
  for (const auto &imp : model->opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") {
      opset = imp.version();
      found = true;
    }
  // Models from before operator-set imports use the first set.
  if (!found) opset = 1;
}

// A model of operator-set imports (IR version 3 and later) that uses ONNX's
// own operators without importing their set leaves their meaning open:
// Softmax, Reshape, Pad ... differ between sets, and ONNX Runtime then takes
// the newest it knows. Such a model is refused rather than read as set 1.
void ONNXImporter::require_default_opset() const {
  // A set newer than the onnx package the converter was built with defines
  // operators it does not know (ONNX Runtime refuses to load such a model).
  if (opset > newest_known_set())
    raise_value_error(model_source + " imports operator set " + std::to_string(opset) +
                      " of ONNX's own operators, newer than set " + std::to_string(newest_known_set()) +
                      ", the newest the converter knows (onnx " + known_onnx_version() +
                      "): what its operators compute there is not known");
  if (model->ir_version() < 3) return;
  for (const auto &imp : model->opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") return;
  std::string listed;
  for (const auto &imp : model->opset_import())
    listed += (listed.empty() ? "" : ", ") + imp.domain() + " " + std::to_string(imp.version());
  for (const auto &node : onnx_graph->node())
    if (node.domain().empty() || node.domain() == "ai.onnx")
      raise_value_error(model_source + " imports no operator set of ONNX's own operators (its opset_import lists " +
                        (listed.empty() ? std::string("none") : listed) + "), but its " + node_label(node) +
                        " is one of them, whose meaning differs between sets: the model must "
                        "import the set it was made for");
}

// ---------------------------------------------------------------------------
// Pipeline

void ONNXImporter::let_go() {
  // (the tables that point into the model first)
  kestrava::let_go_of(producers_);
  producers_made_ = false;
  kestrava::let_go_of(declared_ranks_);
  declared_ranks_made_ = false;
  kestrava::let_go_of(codes);
  kestrava::let_go_of(codes_from);
  kestrava::let_go_of(read_as_numbers);
  kestrava::let_go_of(unsupported_outputs);
  if (import_nxgraph && py::isinstance<OpGraph>(import_nxgraph)) import_nxgraph.cast<OpGraph &>().let_go();
  // The model's nodes and declarations, when no view over its values (a
  // constant's, an attribute's) holds it: every view holds model_owner.
  if (model && (!model_owner || model_owner.ref_count() == 1)) {
    onnx_pb::GraphProto *graph = model->mutable_graph();
    kestrava::let_go_of(*graph->mutable_node());
    kestrava::let_go_of(*graph->mutable_value_info());
  }
}

py::tuple ONNXImporter::run() {
  // The external data files are closed when it ends, whichever way.
  struct Closing {
    const ONNXImporter &self;
    ~Closing() { self.close_external_files(); }
  } closing{*this};
  for (const auto &o : onnx_graph->output()) output_names.append(steps::pystr(o.name()));
  generate_import_graph();
  import_inputs();
  import_constants();
  // A model without a node computes nothing (an empty file parses as such a
  // model): there is no graph to convert. (Checked after the inputs and
  // initializers, whose faults are named first.)
  if (!model->has_graph() && !other_format.empty()) raise_value_error(model_source + " is " + other_format);
  if (!model->has_graph()) raise_value_error(model_source + " holds no ONNX graph: there is no graph to convert");
  if (onnx_graph->node_size() == 0)
    raise_value_error(model_source + " holds no operator: its ONNX graph has no node, there is no graph to convert");
  require_default_opset();
  // Once unsupported nodes are listed (import_nodes lists them all before
  // any handler runs), a failure of what follows, on the graph made without
  // them or elsewhere, names them too.
  try {
    import_nodes();
    onnx_nodes = onnx_graph->input_size() + onnx_graph->initializer_size() + onnx_graph->node_size();
    print_line("ONNX model has " + std::to_string(onnx_nodes) + " nodes");
    orig_nodes = static_cast<int64_t>(graph().number_of_nodes());
    print_line("Imported model has " + std::to_string(orig_nodes) + " nodes");
    clean_graph();
    opt_nodes = static_cast<int64_t>(graph().number_of_nodes());
    print_line("Cleaned model has " + std::to_string(opt_nodes) + " nodes");
    set_batch();
  } catch (py::error_already_set &e) {
    if (py::len(unsupported_ops) > 0)
      add_error_note(e, "the model holds operators this importer does not convert: " + unsupported_summary() +
                            " (listed in unsupported_ops)");
    throw;
  }
  // A model refused for its operators gets no notice of chosen sizes.
  if (py::len(unsupported_ops) == 0) report_chosen_sizes();
  return py::make_tuple(nxgraph, input_names, output_names);
}

std::string ONNXImporter::unsupported_summary() const {
  std::vector<std::pair<std::string, int64_t>> counts;
  for (py::handle op : unsupported_ops) {
    const std::string name = py::str(op).cast<std::string>();
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == name; });
    if (it == counts.end()) counts.emplace_back(name, 1);
    else ++it->second;
  }
  std::string text;
  for (const auto &[name, n] : counts) text += (text.empty() ? "" : ", ") + name + " (" + std::to_string(n) + ")";
  return text;
}

void ONNXImporter::clean_graph() {
  back_propagate_format();
  clean_pad();
  clean_clip_to_relu6();
  clean_expand_mul_to_resize_quant();
  clean_nchw_to_nhwc();
  clean_transpose();
  clean_filters();
  clean_reduce_ops();
  clean_params();
  clean_constants();
  clean_quant_dequant();
  find_subgraph_inputs();
  prune_graph();
  // A model with operators this importer does not convert is returned
  // without them (unsupported_ops lists them, and the caller refuses it).
  if (py::len(unsupported_ops) == 0) check_writable();
}

namespace {

// Replaces the first -1 of a list in place.
void replace_first_unknown(const py::handle &list, const py::object &value) {
  PyObject *l = list.ptr();
  if (!PyList_Check(l)) raise_type_error("expected a list that can be changed in place");
  py::int_ minus_one(-1);
  Py_ssize_t n = PyList_GET_SIZE(l);
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyObject_RichCompareBool(PyList_GET_ITEM(l, i), minus_one.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) {
      if (PyList_SetItem(l, i, value.inc_ref().ptr()) < 0) throw py::error_already_set();
      return;
    }
  }
}

}  // namespace

void ONNXImporter::set_batch() {
  OpGraph &g = graph();
  // A graph input took the batch in its first free size when it was
  // imported (a whole number of 1 or more): a size still free there is
  // another one, which the writer refuses, not a second batch.
  std::unordered_set<std::string> inputs_with_batch;
  if (batch_given_at_import(batch))
    for (py::handle n : input_names) inputs_with_batch.insert(py::str(n).cast<std::string>());
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict record = g.record(name);
    if (inputs_with_batch.count(name) && record.contains("op") && py::str(record["op"]).equal(py::str("external"))) continue;
    replace_first_unknown(record["output_shape"], batch);
    if (record.contains("begin")) replace_first_unknown(record["begin"], batch);
    if (record.contains("end")) replace_first_unknown(record["end"], batch);
  }
}

}  // namespace kestrava::pilvane
