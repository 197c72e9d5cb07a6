#include "importer.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kestrava/element_types.hpp"
#include "kestrava/content_format.hpp"
#include "kestrava/exact_rewrites.hpp"
#include "kestrava/model_file.hpp"
#include "kestrava/prune.hpp"
#include "kestrava/record_ops.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

namespace {

const char *const kMultipleSubgraphsWarning =
    "WARNING: The TFLite Importer does not support multiple subgraphs, the first subgraph will be imported";

py::object new_opgraph() { return py::module_::import("kestrava_bxn._core").attr("OpGraph")(); }

// The names of a requested list as strings; entries that are not text can be
// no node of a graph and are kept as nullopt-like empty markers.
struct NameList {
  std::vector<std::string> names;
  std::vector<bool> is_text;
};

NameList read_names(const py::object &seq) {
  NameList out;
  for (py::handle item : seq) {
    if (PyUnicode_Check(item.ptr())) {
      out.names.push_back(item.cast<std::string>());
      out.is_text.push_back(true);
    } else {
      out.names.emplace_back();
      out.is_text.push_back(false);
    }
  }
  return out;
}

bool all_nodes(const OpGraph &g, const NameList &l) {
  for (size_t i = 0; i < l.names.size(); ++i)
    if (!l.is_text[i] || !g.has_node(l.names[i])) return false;
  return true;
}

// Which tensor claimed each name first: an open-addressing table of tensor
// indices over the names themselves, one block made and let go at once (a
// map with a node per name would take as many allocations to free, and as
// long a rehash each time it grew).
class FirstClaims {
 public:
  FirstClaims(const std::vector<std::string> &names, size_t count) : names_(names) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, kFree);
  }
  // The tensor that claimed the name of tensor i, i itself when none did before.
  size_t claim(size_t i) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(names_[i]) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kFree) {
        slots_[at] = static_cast<uint32_t>(i);
        return i;
      }
      if (names_[slots_[at]] == names_[i]) return slots_[at];
    }
  }

 private:
  static constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  const std::vector<std::string> &names_;
  std::vector<uint32_t> slots_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TFLiteImporter::TFLiteImporter(const py::object &input_model, py::object input_format_, py::object batch_,
                               const py::object &subgraph_names) {
  py::object names = subgraph_names.is_none() ? py::object(py::list()) : subgraph_names;
  open_model(input_model);

  auto subgraphs = tflite_model->subgraphs();
  size_t count = subgraphs ? subgraphs->size() : 0;
  if (count > 1) warn_line(kMultipleSubgraphsWarning);
  if (count == 0) raise_value_error("The TFLite model holds no subgraph to import");
  tflite_graph = subgraphs->Get(0);

  nxgraph = new_opgraph();
  import_nxgraph = new_opgraph();
  input_names = py::list();
  output_names = py::list();
  input_format = std::move(input_format_);
  batch = std::move(batch_);
  gen_opcode_dict();
  trim_input_names = py::list();
  trim_output_names = py::list();
  if (PyObject_IsTrue(names.ptr()) == 1) {
    trim_input_names = names[py::int_(0)];
    trim_output_names = names[py::int_(1)];
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }

  calc_warning_message =
      "WARNING: Calculations are unable to provide                 output shape, using tensor shape, which may    "
      "             be incorrect in specific cases.";
  fuse_act_warning_message = "WARNING: Fused Activation Code %d not supported                 defaulting to no activation.";
  calc_not_implemented_message = "Calculation not implemented for %s";
  op_not_supported_message = "Operation %s not supported";

  size_t n = tensor_count();
  tensor_names_.resize(n);
  tensor_names_done_ = false;
  tensor_nodes_.resize(n);
  tensor_node_set_.assign(n, false);
}

void TFLiteImporter::open_model(const py::object &input_model) {
  // The damaged-file messages below name no path: the front end names the
  // file once. Those of a model that reads but holds nothing to convert
  // name it (model_source), as every importer's do for its direct callers.
  py::object owner;
  WriteNotices notices;  // (let go once the model is verified: see read_model_file)
  model_source.clear();
  if (PyUnicode_CheckExact(input_model.ptr())) {
    // Read whole into memory (see read_model_file).
    owner = read_model_file(input_model, "", &notices);
    model_source = shown_path(input_model) + ": ";
  } else {
    owner = input_model;
  }
  // The bytes are used in place when they cannot change under us; a writable
  // buffer (bytearray, writable numpy array ...) is copied once into bytes, so
  // that the verified offsets stay valid for the views made over it.
  py::memoryview mv(owner);
  bool readonly = PyMemoryView_GET_BUFFER(mv.ptr())->readonly != 0;
  bool contiguous = PyBuffer_IsContiguous(PyMemoryView_GET_BUFFER(mv.ptr()), 'C') != 0;
  if (!readonly || !contiguous) {
    owner = py::reinterpret_steal<py::object>(PyBytes_FromObject(mv.ptr()));
    if (!owner) throw py::error_already_set();
    mv = py::memoryview(owner);
  }
  model_bytes = owner;
  model_view = mv.attr("cast")("B");
  const Py_buffer *view = PyMemoryView_GET_BUFFER(model_view.ptr());
  model_data = static_cast<const uint8_t *>(view->buf);
  model_size = static_cast<size_t>(view->len);

  if (model_size >= FLATBUFFERS_MAX_BUFFER_SIZE)
    raise_value_error("The TFLite model is too large to be read as one flat buffer (" + std::to_string(model_size) +
                      " bytes)");
  // Depth as FlatBuffers sets it; the table budget bounds the verifier's work
  // on buffers that reach the same table many times, far above real models.
  flatbuffers::Verifier verifier(model_data, model_size, 64, 1u << 24);
  // Same checks as tflite::VerifyModelBuffer, without requiring the "TFL3"
  // file identifier: the identifier is not tested.
  // A file of another format the package reads is named as such (a bxn
  // file, whose identifier says so, even should it pass the verifier).
  const bool verified = verifier.VerifyBuffer<tflite::Model>(nullptr);
  const std::string other = other_format_text(model_data, model_size, ModelFormat::TFLite);
  if (!other.empty() && (!verified || content_format(model_data, model_size) == ModelFormat::Bxn))
    raise_value_error("The TFLite model is " + other);
  if (!verified)
    raise_value_error("The TFLite model is damaged or is not a TFLite flat buffer: it failed verification");
  tflite_model = tflite::GetModel(model_data);
}

namespace {

// A custom operator's code as text for the reports (FlexErf, TFLite_Detection_PostProcess):
// bytes that are not UTF-8 are shown escaped, and a code holding control
// characters is quoted as Python shows it, so the report stays one line.
std::string custom_code_text(const flatbuffers::String *code) {
  if (!code || code->size() == 0) return "";
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(code->c_str(), static_cast<Py_ssize_t>(code->size()), "backslashreplace"));
  if (!text) throw py::error_already_set();
  std::string out = text.cast<std::string>();
  for (unsigned char ch : out)
    if (ch < 0x20 || ch == 0x7f) return py::repr(text).cast<std::string>();
  return out;
}

}  // namespace

void TFLiteImporter::gen_opcode_dict() {
  opcode_dict.clear();
  opcode_custom.clear();
  auto codes = tflite_model->operator_codes();
  if (!codes) return;
  opcode_dict.reserve(codes->size());
  for (flatbuffers::uoffset_t i = 0; i < codes->size(); ++i) {
    let_signals_in();
    const tflite::OperatorCode *c = codes->Get(i);
    // Files from older converters carry only the deprecated byte field; newer
    // ones put 127 there and the real code in builtin_code.
    int64_t code = std::max<int64_t>(c->deprecated_builtin_code(), static_cast<int64_t>(c->builtin_code()));
    const char *name = "";
    if (code >= static_cast<int64_t>(tflite::BuiltinOperator::MIN) &&
        code <= static_cast<int64_t>(tflite::BuiltinOperator::MAX))
      name = tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(code));
    if (name == nullptr || *name == '\0')
      raise_value_error("operator code " + std::to_string(opcode_dict.size()) + " is builtin operator " +
                        std::to_string(code) + ", which is no TensorFlow Lite operator this importer knows");
    opcode_dict.emplace_back(name);
    opcode_custom.push_back(custom_code_text(c->custom_code()));
  }
}

// ---------------------------------------------------------------------------
// Services

size_t TFLiteImporter::tensor_count() const {
  auto tensors = tflite_graph->tensors();
  return tensors ? tensors->size() : 0;
}

const tflite::Tensor &TFLiteImporter::tensor(int64_t index) const {
  size_t n = tensor_count();
  if (index < 0 || static_cast<uint64_t>(index) >= n)
    raise_index_error("tensor index " + std::to_string(index) + " is out of range: the subgraph has " +
                      std::to_string(n) + " tensors");
  return *tflite_graph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

const std::string &TFLiteImporter::tensor_name(int64_t index) const {
  (void)tensor(index);  // IndexError outside the subgraph's tensors
  if (!tensor_names_done_) name_tensors();
  return tensor_names_[static_cast<size_t>(index)];
}

std::string TFLiteImporter::tensor_label(const tflite::Tensor &t) const {
  auto tensors = tflite_graph->tensors();
  for (uint32_t i = 0, n = tensors ? tensors->size() : 0; i < n; ++i)
    if (tensors->Get(i) == &t) return tensor_name(i);
  return "";
}

// Every tensor gets a node name of its own. The subgraph's inputs and
// outputs keep theirs (a converted file is read by them); a tensor whose
// name one of them, or an earlier tensor, already holds, and a tensor
// without a name (none stored, or the empty one: TensorFlow's tools strip
// names so), is named by the graph's one rule (kestrava/names.hpp) once
// every stored name is held: "k_1" for a second "k", "tensor_7" for tensor
// 7 without a name. Two tensors sharing a name are never merged into one
// node. Two inputs or outputs that share a name cannot both keep it: such a
// model is refused.
void TFLiteImporter::name_tensors() const {
  size_t n = tensor_count();
  std::vector<bool> named(n, false);
  for (size_t i = 0; i < n; ++i) {
    let_signals_in();
    const flatbuffers::String *s = tensor(static_cast<int64_t>(i)).name();
    if (!s || s->size() == 0) continue;
    // Strict UTF-8: a name that does not decode ends the import.
    PyObject *u = PyUnicode_DecodeUTF8(s->c_str(), static_cast<Py_ssize_t>(s->size()), "strict");
    if (!u) {
      py::error_already_set e;
      if (!e.matches(PyExc_UnicodeDecodeError)) throw e;  // (no memory for the text: that, as it is)
      raise_value_error("tensor " + std::to_string(i) + " has a name that is not UTF-8 text (" +
                        py::str(e.value()).cast<std::string>() + "): " +
                        quoted_repr(py::bytes(s->c_str(), s->size())));
    }
    Py_DECREF(u);
    tensor_names_[i].assign(s->c_str(), s->size());
    named[i] = true;
  }
  // The order names are claimed in: the inputs, the outputs, then every
  // tensor by index (indices beyond the subgraph are refused where the lists
  // are read).
  std::vector<size_t> order;
  std::vector<bool> boundary(n, false);
  for (const auto *list : {tflite_graph->inputs(), tflite_graph->outputs()})
    if (list)
      for (int32_t idx : *list)
        if (idx >= 0 && static_cast<uint64_t>(idx) < n && !boundary[static_cast<size_t>(idx)]) {
          boundary[static_cast<size_t>(idx)] = true;
          order.push_back(static_cast<size_t>(idx));
        }
  for (size_t i = 0; i < n; ++i)
    if (!boundary[i]) order.push_back(i);
  OpGraph &g = graph();
  for (size_t i = 0; i < n; ++i) {
    let_signals_in();
    if (named[i]) g.hold_name(tensor_names_[i]);
  }
  FirstClaims claims(tensor_names_, n);
  std::vector<size_t> made;  // the tensors named by the rule, in claiming order
  for (size_t i : order) {
    let_signals_in();
    if (!named[i]) {
      made.push_back(i);
      continue;
    }
    const size_t first = claims.claim(i);
    if (first == i) continue;
    if (boundary[i])
      raise_value_error(model_source + "tensors " + std::to_string(std::min(first, i)) + " and " +
                        std::to_string(std::max(first, i)) + " are both named '" + tensor_names_[i] +
                        "', and both are inputs or outputs of the subgraph, which a converted file names by their "
                        "tensors' names");
    made.push_back(i);
  }
  for (size_t i : made) {
    let_signals_in();
    tensor_names_[i] = g.fresh_name(named[i] ? tensor_names_[i] : "tensor_" + std::to_string(i));
  }
  tensor_names_done_ = true;
}

py::str TFLiteImporter::tensor_pyname(int64_t index) { return to_pystr(tensor_name(index)); }

std::string TFLiteImporter::describe(const tflite::Operator &op) const {
  std::string which = "an operator";
  auto ops = tflite_graph->operators();
  for (uint32_t i = 0, n = ops ? ops->size() : 0; i < n; ++i)
    if (ops->Get(i) == &op) which = "operator " + std::to_string(i);
  if (op.opcode_index() < opcode_dict.size()) which += " (" + opcode_dict[op.opcode_index()] + ")";
  return which;
}

const std::string &TFLiteImporter::op_name(const tflite::Operator &op) const {
  uint32_t idx = op.opcode_index();
  if (idx >= opcode_dict.size())
    raise_value_error(describe(op) + " refers to operator code " + std::to_string(idx) + ", but the model lists " +
                      std::to_string(opcode_dict.size()) + " operator codes");
  return opcode_dict[idx];
}

int64_t TFLiteImporter::op_version(const tflite::Operator &op) const {
  (void)op_name(op);  // (an operator-code index without an entry is refused there)
  return tflite_model->operator_codes()->Get(op.opcode_index())->version();
}

size_t TFLiteImporter::op_inputs_length(const tflite::Operator &op) { return op.inputs() ? op.inputs()->size() : 0; }
size_t TFLiteImporter::op_outputs_length(const tflite::Operator &op) {
  return op.outputs() ? op.outputs()->size() : 0;
}

int64_t TFLiteImporter::op_input(const tflite::Operator &op, size_t k) const {
  size_t n = op_inputs_length(op);
  if (k >= n)
    raise_index_error(describe(op) + ": its input " + std::to_string(k) + " is out of range: the operator lists " +
                      std::to_string(n) + " inputs");
  int64_t idx = op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(k));
  // Only -1 marks an omitted optional input; TensorFlow Lite refuses any
  // other negative index as no tensor.
  if (idx < -1)
    raise_index_error(describe(op) + ": its input " + std::to_string(k) + " has the tensor index " +
                      std::to_string(idx) + ", which names no tensor (only -1 marks an omitted input)");
  if (idx >= 0 && static_cast<uint64_t>(idx) >= tensor_count())
    raise_index_error(describe(op) + ": its tensor index " + std::to_string(idx) + " is out of range: the subgraph has " +
                      std::to_string(tensor_count()) + " tensors");
  return idx;
}

int64_t TFLiteImporter::op_output(const tflite::Operator &op, size_t k) const {
  size_t n = op_outputs_length(op);
  if (k >= n)
    raise_index_error(describe(op) + ": its output " + std::to_string(k) + " is out of range: the operator lists " +
                      std::to_string(n) + " outputs");
  int64_t idx = op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(k));
  if (idx < 0 || static_cast<uint64_t>(idx) >= tensor_count())
    raise_index_error(describe(op) + ": its tensor index " + std::to_string(idx) + " is out of range: the subgraph has " +
                      std::to_string(tensor_count()) + " tensors");
  return idx;
}

const std::string &TFLiteImporter::input_node(int64_t tensor_index) const {
  const std::string *node = tensor_node(tensor_index);
  if (!node) {
    const std::string reader = operator_context();
    const std::string of = reader.empty() ? "" : ", an input of " + reader + ",";
    if (tensor_index < 0 || static_cast<uint64_t>(tensor_index) >= tensor_count())
      raise_value_error("the omitted input (tensor index " + std::to_string(tensor_index) + ")" + of +
                        " is one the operator needs");
    // The tensor exists but nothing gives it a value: say what it declares.
    const tflite::Tensor &t = tensor(tensor_index);
    std::string what = "tensor " + std::to_string(tensor_index) + " (" + quoted_name(tensor_name(tensor_index)) + ")";
    if (const auto *shape = t.shape()) {
      py::object elements = py::int_(1);
      std::string dims;
      bool known = true;
      for (int32_t d : *shape) {
        dims += (dims.empty() ? "" : ", ") + std::to_string(d);
        elements = elements * py::int_(d);
        known = known && d >= 0;
      }
      what += " of shape [" + dims + "]";
      if (known) what += " (" + py::str(elements).cast<std::string>() + " elements)";
    }
    raise_value_error(what + of + " holds no data, is no graph input, and no operator before it writes it: it has "
                      "no value to read");
  }
  return *node;
}

const std::string *TFLiteImporter::tensor_node(int64_t tensor_index) const {
  if (tensor_index < 0 || static_cast<uint64_t>(tensor_index) >= tensor_node_set_.size() ||
      !tensor_node_set_[static_cast<size_t>(tensor_index)])
    return nullptr;
  return &tensor_nodes_[static_cast<size_t>(tensor_index)];
}

std::string TFLiteImporter::operator_context() const {
  auto ops = tflite_graph ? tflite_graph->operators() : nullptr;
  if (current_operator < 0 || !ops || static_cast<uint64_t>(current_operator) >= ops->size()) return "";
  const tflite::Operator &op = *ops->Get(static_cast<flatbuffers::uoffset_t>(current_operator));
  std::string out = "operator " + std::to_string(current_operator);
  uint32_t code = op.opcode_index();
  if (code < opcode_dict.size()) out += " (" + opcode_dict[code] + ")";
  return out;
}

void TFLiteImporter::set_tensor_node(int64_t tensor_index, const std::string &node_name) {
  (void)tensor(tensor_index);  // IndexError outside the subgraph's tensors
  const size_t at = static_cast<size_t>(tensor_index);
  tensor_nodes_[at] = node_name;
  if (!tensor_node_set_[at]) tensor_map_order.push_back(tensor_index);
  tensor_node_set_[at] = true;
}

py::object TFLiteImporter::datatype_of(const tflite::Tensor &t) const {
  py::int_ code(static_cast<int>(t.type()));
  py::dict &m = tflite_type_map();
  if (!m.contains(code)) {
    const std::string name = tensor_label(t);
    std::string type = std::to_string(static_cast<int>(t.type()));
    if (const char *known = tflite::EnumNameTensorType(t.type()); known && *known) type += std::string(" (") + known + ")";
    raise_value_error("tensor " + quoted_name(name) + " has element type " + type + ", which this importer has no type for");
  }
  return m[code];
}

py::list TFLiteImporter::shape_of(const tflite::Tensor &t) const {
  auto shape = t.shape();
  if (!shape) {
    raise_type_error("tensor " + quoted_name(tensor_label(t)) + " has no shape vector, so it has no shape to list");
  }
  py::list out;
  for (int32_t d : *shape) out.append(d);
  return out;
}

py::array TFLiteImporter::view_of(const void *ptr, size_t nbytes, const py::object &dtype) const {
  const uint8_t *p = static_cast<const uint8_t *>(ptr);
  if (p < model_data || static_cast<size_t>(p - model_data) > model_size ||
      nbytes > model_size - static_cast<size_t>(p - model_data))
    raise_value_error("data lies outside the model bytes");
  size_t off = static_cast<size_t>(p - model_data);
  py::object slice = model_view[py::slice(static_cast<py::ssize_t>(off), static_cast<py::ssize_t>(off + nbytes), 1)];
  return numpy_module().attr("frombuffer")(slice, dtype);
}

void TFLiteImporter::copy_quantisation(const tflite::Tensor &t, py::dict record) const {
  const tflite::QuantizationParameters *q = t.quantization();
  if (!q) return;
  auto scale = q->scale();
  auto zero = q->zero_point();
  // An empty scale vector is no quantisation, as TensorFlow Lite reads it.
  if (!scale || !zero || scale->size() == 0) return;
  record["quant_scale"] = view_of(scale->data(), static_cast<size_t>(scale->size()) * sizeof(float),
                                  numpy_module().attr("dtype")("float32"));
  record["zero_point"] = view_of(zero->data(), static_cast<size_t>(zero->size()) * sizeof(int64_t),
                                 numpy_module().attr("dtype")("int64"));
  record["quant_axis"] = py::int_(q->quantized_dimension());
}

// TensorFlow Lite's kernels apply RELU, RELU_N1_TO_1 and RELU6 as a clamp of
// their result and every other code as no activation at all (TANH too: its
// kernels clamp nothing for it). A clamp to [-1, 1] has no bxn layer; TANH
// and the other codes give "linear" with the warning.
py::str TFLiteImporter::activation_name(int code) const {
  if (code == 2)
    raise_value_error(operator_context() + ": its fused activation RELU_N1_TO_1 (a clamp of the result to [-1, 1]) "
                                           "is applied by no bxn layer");
  py::int_ key(code);
  py::dict &m = activation_map();
  if (code != 4 && m.contains(key)) return m[key];
  warn_line(format_message(fuse_act_warning_message, {std::to_string(code)}));
  return py::str("linear");
}

void TFLiteImporter::report_unsupported(const tflite::Operator &op) {
  // A custom operator is named by its custom code too ("CUSTOM FlexErf").
  std::string name = op_name(op);
  if (op.opcode_index() < opcode_custom.size() && !opcode_custom[op.opcode_index()].empty())
    name += " " + opcode_custom[op.opcode_index()];
  print_line(format_message(op_not_supported_message, {name}));
  // A composite is listed with the name of what it stands for
  // ("STABLEHLO_COMPOSITE aten.avg_pool2d.default").
  if (const auto *composite = op.builtin_options2_as_StableHLOCompositeOptions(); composite && composite->name())
    if (std::string what = custom_code_text(composite->name()); !what.empty()) name += " " + what;
  unsupported_ops.push_back(name);
}

py::dict TFLiteImporter::tensor_map_dict() const {
  py::dict d;
  for (int64_t k : tensor_map_order) {
    let_signals_in();
    d[py::int_(k)] = to_pystr(tensor_nodes_[static_cast<size_t>(k)]);
  }
  return d;
}

py::dict TFLiteImporter::opcode_dict_py() const {
  py::dict d;
  for (size_t i = 0; i < opcode_dict.size(); ++i) {
    let_signals_in();
    d[py::int_(i)] = py::str(opcode_dict[i]);
  }
  return d;
}

// ---------------------------------------------------------------------------
// Pipeline

void TFLiteImporter::let_go() {
  if (import_nxgraph && py::isinstance<OpGraph>(import_nxgraph)) import_nxgraph.cast<OpGraph &>().let_go();
  kestrava::let_go_of(tensor_nodes_);
  kestrava::let_go_of(tensor_names_);
  tensor_node_set_.clear();
  tensor_map_order.clear();
}

py::tuple TFLiteImporter::run() {
  generate_import_graph();
  import_inputs();
  import_constants();
  // A model without an operator computes nothing: there is no graph to write.
  auto ops = tflite_graph->operators();
  if (!ops || ops->size() == 0)
    raise_value_error(model_source + "the TFLite model holds no operator: its subgraph has no graph to convert");
  try {
    import_operations();
    print_line("Imported model has " + std::to_string(graph().number_of_nodes()) + " nodes");
    clean_graph();
    check_comparisons_read();
    check_outputs_read_inputs();
    check_constant_types();
  } catch (py::error_already_set &e) {
    note_chosen_sizes(e);
    throw;
  }
  print_line("Cleaned model has " + std::to_string(graph().number_of_nodes()) + " nodes");
  // A model refused for its operators gets no notice of chosen sizes.
  if (unsupported_ops.empty())
    for (const ChosenSizes &c : chosen_sizes)
      if (graph().has_node(c.input))
        warn_line("notice: " + c.free + ": it is converted with the fixed shape " + c.stored +
                  " (fix its sizes in the model for others)");
  if (unsupported_ops.empty()) note_hybrid_operators();
  return py::make_tuple(nxgraph, input_names, output_names);
}

// TensorFlow Lite's hybrid kernels quantise their float data to 8 bits as
// they run; the file computes in float on the dequantised weights, which
// gives results close to TensorFlow Lite's but not the same: one notice
// names the operators, by kind.
void TFLiteImporter::note_hybrid_operators() const {
  if (hybrid_operators.empty()) return;
  std::vector<std::pair<std::string, std::string>> kinds;  // builtin name, operator indices
  for (const auto &[index, name] : hybrid_operators) {
    auto at = std::find_if(kinds.begin(), kinds.end(), [&](const auto &k) { return k.first == name; });
    if (at == kinds.end()) {
      kinds.emplace_back(name, std::to_string(index));
    } else {
      at->second += ", " + std::to_string(index);
    }
  }
  std::string listed;
  for (const auto &[name, indices] : kinds)
    listed += (listed.empty() ? "" : ", ") + name + " (operator" + (indices.find(',') == std::string::npos ? " " : "s ") +
              indices + ")";
  warn_line("notice: " + listed + (hybrid_operators.size() == 1 ? " takes" : " take") +
            " float data with 8-bit weights, which TensorFlow Lite quantises to 8 bits as it runs (a hybrid "
            "model); the converted file computes in float on the dequantised weights, so its results differ "
            "slightly from TensorFlow Lite's");
}

// A model that only takes its input's SHAPE (or RANK) folds to constants,
// and no layer reads any of its inputs: a bxn file holds no such model,
// whose inputs have no layer to read them. Models whose outputs are missing
// (unsupported operators, reported as such) are left to the writer.
void TFLiteImporter::check_outputs_read_inputs() {
  const OpGraph &g = graph();
  if (py::len(input_names) == 0 || py::len(output_names) == 0) return;
  std::unordered_set<std::string> outputs;
  for (py::handle o : output_names) {
    let_signals_in();
    outputs.insert(py::str(o).cast<std::string>());
  }
  for (py::handle n : input_names) {
    let_signals_in();
    const std::string name = py::str(n).cast<std::string>();
    if (g.has_node(name) && g.out_degree(name) > 0) return;
    if (outputs.count(name)) return;
  }
  for (py::handle n : output_names) {
    let_signals_in();
    const std::string name = py::str(n).cast<std::string>();
    if (!g.has_node(name) || !records::key_is(g.record(name), "op", "constant")) return;
  }
  std::vector<std::string> shape_ops;
  if (auto ops = tflite_graph->operators())
    for (const tflite::Operator *op : *ops) {
      let_signals_in();
      const std::string name = op_name(*op);
      if ((name == "SHAPE" || name == "RANK") &&
          std::find(shape_ops.begin(), shape_ops.end(), name) == shape_ops.end())
        shape_ops.push_back(name);
    }
  if (shape_ops.empty()) return;
  auto names = [](const py::list &l) {
    std::string s;
    for (py::handle n : l) s += (s.empty() ? "'" : ", '") + py::str(n).cast<std::string>() + "'";
    return s;
  };
  std::string ops;
  for (const auto &o : shape_ops) ops += (ops.empty() ? "" : ", ") + o;
  raise_value_error("The model computes only shape information (" + ops + "), which a bxn file cannot hold: " +
                    "its outputs (" + names(output_names) + ") are fixed at conversion time and read none of the "
                    "values of its inputs (" + names(input_names) + ")");
}

// A constant left in the graph is written as a tensor of the file, which
// holds its data as the element types _core states: a value of another type
// (an int64 product of int64 constants, a float64 or bool constant) is
// narrowed where its values stay what they are, its datatype with it, and
// refused naming the node otherwise.
void TFLiteImporter::check_constant_types() {
  const OpGraph &g = graph();
  for (size_t i = 0; i < g.slot_count(); ++i) {
    let_signals_in();
    if (!g.slot_alive(i)) continue;
    py::dict rec = g.slot_record(i);
    if (!records::key_is(rec, "op", "constant") || !rec.contains("np_tensor")) continue;
    py::object value = rec["np_tensor"];
    py::object dtype = optional_attr(value, "dtype");
    if (!dtype || element_types::constant_holds(dtype)) continue;
    py::object held = element_types::held_constant(value, "node " + quoted_name(g.slot_name(i)));
    rec["np_tensor"] = held;
    if (rec.contains("datatype")) rec["datatype"] = held.attr("dtype");
  }
}

void TFLiteImporter::clean_graph() {
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  prune_graph();
  rewrites::spell_out_neg_add_n(graph());
}

void TFLiteImporter::generate_import_graph() {
  OpGraph &tg = tensor_graph();
  auto inputs = tflite_graph->inputs();
  auto outputs = tflite_graph->outputs();
  if (!inputs) raise_value_error("The imported subgraph has no input list");
  // The lists name tensors of the subgraph.
  auto check_listed = [&](const flatbuffers::Vector<int32_t> &list, const char *which) {
    for (int32_t idx : list)
      if (idx < 0 || static_cast<uint64_t>(idx) >= tensor_count())
        raise_index_error(std::string("the subgraph's ") + which + " list names tensor " + std::to_string(idx) +
                          ", but the subgraph has " + std::to_string(tensor_count()) + " tensors");
  };
  check_listed(*inputs, "input");
  for (int32_t idx : *inputs) {
    let_signals_in();
    const std::string &name = tensor_name(idx);
    tg.merge_node(name);
    input_names.append(to_pystr(name));
  }
  if (!outputs) raise_value_error("The imported subgraph has no output list");
  check_listed(*outputs, "output");
  // A model that lists no output computes nothing a file could hold.
  if (outputs->size() == 0 && PyObject_IsTrue(trim_output_names.ptr()) != 1)
    raise_value_error(model_source + "the TFLite model lists no output: its subgraph computes nothing to convert");
  for (int32_t idx : *outputs) {
    let_signals_in();
    output_names.append(tensor_pyname(idx));
  }
  size_t n = tensor_count();
  // Every tensor's name is held before any node is added, so that no name
  // the importer makes is one of them (kestrava/names.hpp).
  for (size_t i = 0; i < n; ++i) {
    let_signals_in();
    tg.merge_node(tensor_name(static_cast<int64_t>(i)));
    graph().hold_name(tensor_name(static_cast<int64_t>(i)));
  }

  auto ops = tflite_graph->operators();
  size_t nops = ops ? ops->size() : 0;
  for (size_t i = 0; i < nops; ++i) {
    let_signals_in();
    const tflite::Operator &op = *ops->Get(static_cast<flatbuffers::uoffset_t>(i));
    size_t nout = op_outputs_length(op), nin = op_inputs_length(op);
    for (size_t j = 0; j < nout; ++j) {
      std::string out_name = tensor_name(op_output(op, j));
      tg.merge_node(out_name);
      for (size_t k = 0; k < nin; ++k) {
        int64_t in = op_input(op, k);
        if (in < 0) continue;
        (void)op_name(op);  // an operator-code index without an entry ends the import here
        tg.add_edge(tensor_name(in), out_name);
      }
    }
  }

  // Output side: keep the requested outputs and everything upstream of them.
  if (PyObject_IsTrue(trim_output_names.ptr()) == 1) {
    NameList req = read_names(trim_output_names);
    if (!all_nodes(tg, req)) {
      print_line("WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      output_names = copy_list(trim_output_names);
      kestrava::prune_graph(tg, req.names);
    }
  }
  // Input side: cut above the requested inputs (constants read on both
  // sides of the cut stay).
  if (PyObject_IsTrue(trim_input_names.ptr()) == 1) {
    NameList req = read_names(trim_input_names);
    if (!all_nodes(tg, req)) {
      print_line("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
    } else {
      input_names = copy_list(trim_input_names);
      kestrava::cut_above_inputs(tg, req.names);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

void TFLiteImporter::import_inputs() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  auto inputs = tflite_graph->inputs();
  if (!inputs) raise_value_error("The imported subgraph has no input list");
  for (int32_t idx : *inputs) {
    let_signals_in();
    const tflite::Tensor &t = tensor(idx);
    const std::string &name = tensor_name(idx);
    if (!tg.has_node(name)) continue;
    py::dict attrs;
    attrs["op"] = "external";
    attrs["datatype"] = datatype_of(t);
    attrs["output_shape"] = shape_of(t);
    py::dict record = g.add_node(name, attrs);
    set_tensor_node(idx, name);
    copy_quantisation(t, record);
    note_free_sizes(t, name);
  }
}

// TensorFlow's converter stores 1 for every size a model leaves free (the
// shape signature holds -1 there), and the converted model takes the stored
// shape. Nearly every model it makes leaves its batch free, and a model of
// batch 1 is what a user of it expects: a free batch alone is not noticed.
// A free size after the batch makes a model of, say, 1x1 images, which the
// user hears of in the words the ONNX importer uses. The notice is given
// once the import has ended (for an input the graph still holds).
void TFLiteImporter::note_free_sizes(const tflite::Tensor &t, const std::string &name) {
  auto signature = t.shape_signature();
  auto shape = t.shape();
  if (!signature || !shape || signature->size() != shape->size()) return;
  bool free = false;
  std::string sig, stored;
  for (flatbuffers::uoffset_t i = 0; i < signature->size(); ++i) {
    free = free || (i > 0 && signature->Get(i) < 0);
    sig += (i ? ", " : "") + std::to_string(signature->Get(i));
    stored += (i ? ", " : "") + std::to_string(shape->Get(i));
  }
  if (free)
    chosen_sizes.push_back({name, "TensorFlow Lite input " + quoted_name(name) + " has free sizes [" + sig + "]", "[" + stored + "]"});
}

void TFLiteImporter::note_chosen_sizes(py::error_already_set &e) const {
  if (!is_own(e)) return;  // (the program's exception goes on as it is)
  for (const ChosenSizes &c : chosen_sizes)
    add_error_note(e, c.free + ": it is converted with the shape the model stores, " + c.stored +
                          "; fix its sizes in the model for others");
}

void TFLiteImporter::import_constants() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  auto buffers = tflite_model->buffers();
  size_t nbuf = buffers ? buffers->size() : 0;
  size_t n = tensor_count();
  for (size_t i = 0; i < n; ++i) {
    let_signals_in();
    int64_t idx = static_cast<int64_t>(i);
    if (tensor_node(idx)) continue;
    const tflite::Tensor &t = tensor(idx);
    uint32_t b = t.buffer();
    if (b >= nbuf)
      raise_index_error("tensor " + std::to_string(i) + " refers to buffer " + std::to_string(b) +
                        ", but the model holds " + std::to_string(nbuf) + " buffers");
    const tflite::Buffer &buffer = *buffers->Get(b);
    const uint8_t *bytes = nullptr;
    size_t len = 0;
    if (buffer.data() && buffer.data()->size() > 0) {
      bytes = buffer.data()->data();
      len = buffer.data()->size();
    } else if (buffer.offset() > 1) {
      // Large models keep the data after the flat buffer, at an offset from
      // the start of the file (offsets 0 and 1 mean "no data").
      const uint64_t off = buffer.offset(), size = buffer.size();
      if (off > model_size || size > model_size - off)
        raise_value_error("The constant tensor " + cut_name(tensor_name(idx)) + " refers to buffer " +
                          std::to_string(b) +
                          " whose data (offset " + std::to_string(off) + ", size " + std::to_string(size) +
                          ") lies outside the " + std::to_string(model_size) + "-byte model");
      bytes = model_data + off;
      len = static_cast<size_t>(size);
    }
    if (len == 0) continue;
    const std::string &name = tensor_name(idx);
    if (!tg.has_node(name)) continue;
    // A sparse tensor's buffer holds only its stored values (read through a
    // DENSIFY operator); it is never read as dense data.
    if (t.sparsity())
      raise_value_error("The constant tensor " + cut_name(name) +
                        " is stored sparse (sparsity parameters, read through DENSIFY); sparse constants are not "
                        "supported");
    py::object dtype = datatype_of(t);
    // STRING tensors hold offsets and text, which no layer reads.
    if (t.type() == tflite::TensorType::STRING)
      raise_value_error("The constant tensor " + std::to_string(i) + " (" + quoted_name(name) +
                        ") holds STRING elements, which no bxn layer holds");
    if (t.shape())
      for (int32_t d : *t.shape())
        if (d < 0)
          raise_value_error("The constant tensor " + cut_name(name) + " has the negative size " + std::to_string(d) +
                            " in its shape, which TensorFlow Lite does not read");
    py::list shape;
    if (!t.shape()) {
      shape.append(1);
    } else {
      shape = shape_of(t);
    }
    // A scalar holds one value: TensorFlow Lite reads no more of its buffer.
    if (t.shape() && t.shape()->size() == 0) {
      const size_t item = numpy_module().attr("dtype")(dtype).attr("itemsize").cast<size_t>();
      if (item != 0 && len != item)
        raise_value_error("The constant tensor " + cut_name(name) +
                          " is a scalar (its shape has no sizes), but its buffer " +
                          std::to_string(b) + " holds " + std::to_string(len) + " bytes, not the one value of " +
                          std::to_string(item) + " bytes");
    }
    // The buffer must hold the elements the shape declares (one without a
    // shape vector is read as one element).
    const size_t item = numpy_module().attr("dtype")(dtype).attr("itemsize").cast<size_t>();
    if (py::len(shape) > 0) {
      py::object elements = py::int_(1);
      for (py::handle d : shape) elements = elements * py::reinterpret_borrow<py::object>(d);
      if (len % item != 0 || !elements.equal(py::int_(len / item)))
        raise_value_error("The constant tensor " + std::to_string(i) + " (" + quoted_name(name) + ") of shape " +
                          py::str(shape).cast<std::string>() + " declares " + py::str(elements).cast<std::string>() +
                          " elements of " + std::to_string(item) + " bytes, but its buffer " + std::to_string(b) +
                          " holds " + std::to_string(len) + " bytes");
    } else if (len % item != 0) {
      raise_value_error("The constant tensor " + std::to_string(i) + " (" + quoted_name(name) + ") has a buffer " +
                        std::to_string(b) + " of " + std::to_string(len) + " bytes, which is no whole number of its " +
                        std::to_string(item) + "-byte elements");
    }
    py::object flat = view_of(bytes, len, dtype);
    if (py::len(shape) == 0) shape.append(py::len(flat));
    py::object arr = flat.attr("reshape")(shape);
    py::list out_shape;
    for (py::handle d : arr.attr("shape")) out_shape.append(py::int_(d.cast<py::ssize_t>()));
    py::dict attrs;
    attrs["op"] = "constant";
    attrs["datatype"] = dtype;
    attrs["output_shape"] = out_shape;
    attrs["np_tensor"] = arr;
    py::dict record = g.add_node(name, attrs);
    set_tensor_node(idx, name);
    copy_quantisation(t, record);
  }
}

// A handler's refusal that does not name its operator gets a note that does
// (the operator's index and name, and the tensor it writes).
void TFLiteImporter::name_the_operator(py::error_already_set &e, const tflite::Operator &op) {
  if (!is_own(e) || PyObject_HasAttrString(e.value().ptr(), "__notes__")) return;
  const std::string context = operator_context();
  const std::string text = py::str(e.value()).cast<std::string>();
  if (text.find(context) != std::string::npos) return;
  // A text that names the node the operator writes names it too.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string note = "in " + context;
  if (op_outputs_length(op) > 0) {
    const int64_t out = op.outputs()->Get(0);
    if (out >= 0 && static_cast<uint64_t>(out) < tensor_count()) {
      const std::string &name = tensor_name(out);
      for (size_t at = text.find(name); !name.empty() && at != std::string::npos; at = text.find(name, at + 1))
        if ((at == 0 || !word(text[at - 1])) && (at + name.size() == text.size() || !word(text[at + name.size()])))
          return;
      note += ", which writes " + quoted_name(name);
    }
  }
  add_error_note(e, note);
}

void TFLiteImporter::import_operations() {
  OpGraph &g = graph();
  OpGraph &tg = tensor_graph();
  auto ops = tflite_graph->operators();
  size_t nops = ops ? ops->size() : 0;
  bool replace_inputs = PyObject_IsTrue(trim_input_names.ptr()) == 1;
  NameList requested;
  std::unordered_set<std::string> requested_set;
  if (replace_inputs) {
    requested = read_names(trim_input_names);
    for (size_t i = 0; i < requested.names.size(); ++i)
      if (requested.is_text[i]) requested_set.insert(requested.names[i]);
  }
  auto kept = [&](const tflite::Operator &op) {
    size_t nout = op_outputs_length(op);
    for (size_t j = 0; j < nout; ++j)
      if (tg.has_node(tensor_name(op_output(op, j)))) return true;
    return false;
  };
  // The name of output 0 when the operator's result is a requested input
  // that is no node yet (it becomes a graph input node in its place), else
  // nullptr; `made` holds the names such nodes were made for so far.
  auto replaced_by_input = [&](const tflite::Operator &op,
                               const std::unordered_set<std::string> &made) -> const std::string * {
    if (!replace_inputs) return nullptr;
    const std::string &name = tensor_name(op_output(op, 0));
    if (!requested_set.count(name) || g.has_node(name) || made.count(name)) return nullptr;
    return &name;
  };

  // First every operator that will be dispatched is looked at: when any of
  // them is not converted, each such operator is reported (once per
  // occurrence, in stored order) and no converting handler runs, so that
  // the import names them all instead of failing on the first operator
  // that reads a result none of them computes.
  bool any_unsupported = false;
  {
    std::unordered_set<std::string> made;
    for (size_t i = 0; i < nops && !any_unsupported; ++i) {
      let_signals_in();
      const tflite::Operator &op = *ops->Get(static_cast<flatbuffers::uoffset_t>(i));
      if (!kept(op)) continue;
      if (const std::string *name = replaced_by_input(op, made)) {
        made.insert(*name);
        continue;
      }
      any_unsupported = reported(*this, op);
    }
  }

  const std::unordered_set<std::string> none;
  for (size_t i = 0; i < nops; ++i) {
    let_signals_in();
    const tflite::Operator &op = *ops->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (!kept(op)) continue;
    if (const std::string *name = replaced_by_input(op, none)) {
      const int64_t out0 = op_output(op, 0);
      const tflite::Tensor &t = tensor(out0);
      py::dict attrs;
      attrs["op"] = "external";
      attrs["datatype"] = datatype_of(t);
      attrs["output_shape"] = shape_of(t);
      py::dict record = g.add_node(*name, attrs);
      copy_quantisation(t, record);
      set_tensor_node(out0, *name);
      continue;
    }
    current_operator = static_cast<int64_t>(i);
    const bool reporting = reported(*this, op);
    if (any_unsupported && !reporting) continue;
    const OpHandlerEntry *entry = dispatched_entry(*this, op);
    OpHandler h = entry ? entry->fn.fn : nullptr;
    if (!reporting) {
      check_declared_reads(*this, op, *entry);
      check_element_types(*this, op, *entry);
      check_quantisation(*this, op, *entry);
    }
    try {
      (h ? h : import_unknown)(*this, op);
    } catch (py::error_already_set &e) {
      name_the_operator(e, op);
      throw;
    }
  }
  current_operator = -1;
  if (!any_unsupported) check_dilated_convolutions();
}

}  // namespace kestrava::wenlor
