// Reader core: construction, verification, the layer walk and its dispatch,
// and the common layer-reading steps every handler uses.
#include "importer.hpp"

#include <Python.h>
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "kestrava/bxn_verifier.hpp"
#include "kestrava/model_file.hpp"
#include "kestrava/content_format.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

// The layer-type table: layer-type code -> op name (handler "import_" + name).
struct OpEntry {
  int code;
  const char *name;
};
const OpEntry kOpTable[] = {
    {1, "external"},
    {2, "constant"},
    {3, "variable"},
    {10, "pad"},
    {11, "concat"},
    {12, "slice"},
    {13, "transpose"},
    {20, "add"},
    {21, "sub"},
    {22, "mul"},
    {23, "div"},
    {30, "abs"},
    {31, "sqrt"},
    {32, "rsqrt"},
    {40, "sigmoid"},
    {41, "tanh"},
    {42, "relu"},
    {43, "relu6"},
    {44, "softmax"},
    {50, "matmul"},
    {60, "conv"},
    {61, "pool"},
    {70, "sum_reduce"},
    {71, "min_reduce"},
    {72, "max_reduce"},
    {73, "mean_reduce"},
    {74, "prod_reduce"},
    {100, "cudnn_gru"},
    {101, "reshape"},
    {102, "batch_normalization"},
    {110, "image_standardize"},
    {120, "svm"},
    {121, "svm_update_kernel"},
    {122, "svm_decision_stats"},
    {123, "svm_soft_probability"},
    {124, "final"},
};

// Strict UTF-8 decoding (UnicodeDecodeError on bad bytes).
py::str decode_utf8(const char *data, size_t size) {
  PyObject *u = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  if (!u) throw_as_own();  // (the file's bytes are no UTF-8)
  return py::reinterpret_steal<py::str>(u);
}

py::object numpy_frombuffer() {
  static py::object *fn = new py::object(py::module_::import("numpy").attr("frombuffer"));
  return *fn;
}

}  // namespace

BXNImporter::BXNImporter(const py::object &filename) {
  for (const OpEntry &e : kOpTable) op_dict[py::int_(e.code)] = py::str(e.name);
  layer_names = py::dict();
  nx_graph = py::module_::import("kestrava_bxn._core").attr("OpGraph")();

  WriteNotices notices;  // (let go once the file is verified: see read_model_file)
  buffer_ = read_model_file(filename, "", &notices);
  base_ = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(buffer_.ptr()));
  size_ = static_cast<size_t>(PyBytes_GET_SIZE(buffer_.ptr()));

  // The file comes from outside: nothing is read before the whole buffer has
  // passed the verifier (the file identifier is not required).
  std::string shown = shown_path(filename);
  if (size_ >= FLATBUFFERS_MAX_BUFFER_SIZE)
    raise_value_error(shown + ": file too large for a bxn model file");
  // A file of another format the package reads is named as such (a
  // TensorFlow Lite model, whose identifier says so, even should it pass).
  const bool verified = verify_bxn(base_, size_, /*require_identifier=*/false);
  const std::string other = other_format_text(base_, size_, ModelFormat::Bxn);
  if (!other.empty() && (!verified || content_format(base_, size_) == ModelFormat::TFLite))
    raise_value_error(shown + ": " + other);
  if (!verified)
    raise_value_error(shown + ": not a valid bxn model file (the FlatBuffers verifier rejected it)");
  root_ = flatbuffers::GetRoot<bxn::Model>(base_);

  model = py::module_::import("kestrava.bxnx").attr("Model").attr("GetRootAs")(buffer_, 0);
}

py::object BXNImporter::run() {
  create_nodes();
  return nx_graph;
}

void BXNImporter::create_nodes() {
  const auto *layers = root_->Layers();
  const uint32_t n = layers ? layers->size() : 0;
  const auto &table = reader_table();
  // A name stands for one layer: two layers of one name would be read as
  // one node, holding the keys of both (a constant named like an input
  // takes the input's place).
  std::unordered_map<std::string, uint32_t> named;
  // Every layer's name is held before any node is added, so that no name
  // made for the graph (a later conversion of it) is one of them
  // (kestrava/names.hpp).
  // (A name that is missing or not text is refused at its layer, below.)
  for (uint32_t i = 0; i < n; ++i)
    if (const auto *s = layers->Get(i)->Name()) graph().hold_name(std::string(s->data(), s->size()));
  for (uint32_t i = 0; i < n; ++i) {
    LayerRef ref{layers->Get(i), i};
    py::str name = node_name(ref);
    layer_names[py::int_(i)] = name;
    auto [first, fresh] = named.emplace(name.cast<std::string>(), i);
    if (!fresh)
      raise_value_error(where(ref) + " has the name of layer " + std::to_string(first->second) +
                        ": each layer of a bxn file has a name of its own, which the layers reading it refer to");

    py::int_ code(static_cast<int>(ref.layer->Type()));
    PyObject *op = PyDict_GetItemWithError(op_dict.ptr(), code.ptr());
    if (!op) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise_unreadable_type(ref, static_cast<int>(ref.layer->Type()));
    }
    if (!PyUnicode_Check(op)) raise_type_error("op_dict entries must be op names (str)");
    std::string op_name = py::reinterpret_borrow<py::str>(op).cast<std::string>();
    auto it = table.find(op_name);
    if (it == table.end())
      raise_attribute_error("'BXNImporter' object has no attribute 'import_" + op_name + "'");
    try {
      check_layer_reads(ref, it->second.reads);
      it->second.handler(*this, ref);
    } catch (py::error_already_set &e) {
      // A parameter name or text that does not decode: say whose it is.
      if (e.matches(PyExc_UnicodeDecodeError) && is_own(e)) {
        py::object notes = optional_attr(e.value(), "__notes__");
        if (!notes || py::len(notes) == 0)
          add_error_note(e, "a parameter name or text of " + where(ref) + " is not UTF-8 text");
      }
      throw;
    }
  }
}

py::object layer_read_error_type() {
  // Made once, never destroyed (it lives as long as the module).
  static py::object *cls = [] {
    py::object builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = "kestrava_bxn.felquin";
    ns["__doc__"] =
        "A layer of a bxn model file that the reader cannot read: a layer type it has no handler for, or an "
        "input or layer reference to a layer that is not read before it. A KeyError (a lookup failed) whose text "
        "says what is wrong with which layer; `key` holds the layer-type code or the layer index looked up.";
    // One argument, shown as it stands (KeyError would show it quoted, as a key).
    ns["__str__"] = builtins.attr("BaseException").attr("__str__");
    return new py::object(builtins.attr("type")("LayerReadError", py::make_tuple(py::handle(PyExc_KeyError)), ns));
  }();
  return *cls;
}

void raise_layer_read_error(const py::object &key, const std::string &text) {
  py::object cls = layer_read_error_type();
  py::object error = cls(to_pystr(text));
  error.attr("key") = key;
  mark_own(error.ptr());
  PyErr_SetObject(cls.ptr(), error.ptr());
  throw py::error_already_set();
}

// A layer type without a handler: what the layer is, by the format's name of
// its type where the format has one.
void BXNImporter::raise_unreadable_type(const LayerRef &ref, int code) const {
  std::string type;
  if (code >= 0 && code <= 255) {
    const char *known = bxn::EnumNameOp(static_cast<bxn::Op>(code));
    if (known && *known) type = known;
    for (const OpEntry &e : kOpTable)
      if (type.empty() && e.code == code) type = e.name;
  }
  std::string what;
  if (type == "none")
    what = "is a layer of type none (a layer that computes nothing)";
  else if (!type.empty())
    what = std::string("is ") + (std::string_view("aeiou").find(type[0]) != std::string_view::npos ? "an " : "a ") +
           type + " layer";
  else
    what = "is of unknown layer type " + std::to_string(code);
  raise_layer_read_error(py::int_(code), where(ref) + " " + what + ", which the reader cannot read back");
}

void BXNImporter::call_handler(const std::string &op_name, const py::object &layer) {
  // Only layer tables of this reader's own (verified) buffer are accepted.
  py::object tab = optional_attr(layer, "_tab");
  py::object bytes = tab ? optional_attr(tab, "Bytes") : py::object();
  if (!bytes || !bytes.is(buffer_))
    raise_value_error("layer is not a Layer table of this reader's model file");
  py::object pos_obj = tab.attr("Pos");
  if (layer_positions_.empty()) {
    const auto *layers = root_->Layers();
    const uint32_t n = layers ? layers->size() : 0;
    for (uint32_t i = 0; i < n; ++i)
      layer_positions_.emplace(reinterpret_cast<const uint8_t *>(layers->Get(i)) - base_, i);
  }
  auto found = py::isinstance<py::int_>(pos_obj) ? layer_positions_.find(pos_obj.cast<size_t>())
                                                 : layer_positions_.end();
  if (found == layer_positions_.end())
    raise_value_error("layer is not a Layer table of this reader's model file");
  LayerRef ref{root_->Layers()->Get(found->second), found->second};
  const LayerEntry &entry = reader_table().at(op_name);
  check_layer_reads(ref, entry.reads);
  entry.handler(*this, ref);
}

// ---- common layer-reading steps -------------------------------------------

OpGraph &BXNImporter::graph() const { return nx_graph.cast<OpGraph &>(); }

std::string BXNImporter::where(const LayerRef &l) const {
  std::string out = "layer " + std::to_string(l.index);
  if (const auto *s = l.layer->Name())
    out += " (" + quoted_name(py::str(to_pystr(std::string_view(s->data(), s->size()))).cast<std::string>()) + ")";
  return out;
}

py::str BXNImporter::node_name(const LayerRef &l) const {
  const auto *s = l.layer->Name();
  if (!s) raise_value_error(where(l) + " has no name");
  try {
    return decode_utf8(s->data(), s->size());
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_UnicodeDecodeError)) add_error_note(e, "the name of " + where(l) + " is not UTF-8 text");
    throw;
  }
}

py::list BXNImporter::output_shape(const LayerRef &l) const {
  py::list out;
  if (const auto *v = l.layer->Shape())
    for (uint32_t i = 0; i < v->size(); ++i) out.append(py::int_(v->Get(i)));
  return out;
}

uint32_t BXNImporter::inputs_length(const LayerRef &l) const {
  const auto *v = l.layer->Inputs();
  return v ? v->size() : 0;
}

uint32_t BXNImporter::params_length(const LayerRef &l) const {
  const auto *v = l.layer->Params();
  return v ? v->size() : 0;
}

py::str BXNImporter::resolve(int64_t index, const std::string &what) const {
  py::int_ key(index);
  PyObject *name = PyDict_GetItemWithError(layer_names.ptr(), key.ptr());
  if (!name) {
    if (PyErr_Occurred()) throw py::error_already_set();
    const auto *layers = root_->Layers();
    const int64_t count = layers ? layers->size() : 0;
    raise_layer_read_error(key, what + " refers to layer " + std::to_string(index) +
                             (index >= 0 && index < count ? ", which is not read before it: a layer reads only the layers before it"
                                                          : ", but the file has " + std::to_string(count) + " layers"));
  }
  if (!PyUnicode_Check(name)) raise_type_error("layer_names entries must be node names (str)");
  return py::reinterpret_borrow<py::str>(name);
}

py::str BXNImporter::input_name(const LayerRef &l, uint32_t k) const {
  const auto *v = l.layer->Inputs();
  if (!v || k >= v->size()) raise_index_error(where(l) + " has no input " + std::to_string(k));
  // A layer computes from the layers before it, never from its own result.
  if (v->Get(k) == l.index)
    raise_layer_read_error(py::int_(l.index), "input " + std::to_string(k) + " of " + where(l) +
                                                  " refers to the layer itself: a layer reads only the layers before it");
  return resolve(v->Get(k), "input " + std::to_string(k) + " of " + where(l));
}

const bxn::Tensor *BXNImporter::param(const LayerRef &l, uint32_t k) const {
  const auto *v = l.layer->Params();
  if (!v || k >= v->size()) raise_index_error(where(l) + " has no parameter " + std::to_string(k));
  return v->Get(k);
}

bool BXNImporter::param_name(const bxn::Tensor *t, std::string &out) const {
  const auto *s = t->Name();
  if (!s) return false;
  decode_utf8(s->data(), s->size());  // a name that is not UTF-8 ends the read
  out.assign(s->data(), s->size());
  return true;
}

py::list BXNImporter::param_list(const bxn::Tensor *t) const {
  py::list out;
  if (const auto *v = t->Shape())
    for (uint32_t i = 0; i < v->size(); ++i) out.append(py::int_(v->Get(i)));
  return out;
}

py::object BXNImporter::view(const void *p, size_t count, const char *dtype) const {
  size_t offset = static_cast<const uint8_t *>(p) - base_;
  return numpy_frombuffer()(buffer_, py::arg("dtype") = dtype, py::arg("count") = count,
                            py::arg("offset") = offset);
}

py::object BXNImporter::param_array(const bxn::Tensor *t) const {
  const auto *v = t->Shape();
  if (!v) return view(base_, 0, "<i4");
  return view(v->data(), v->size(), "<i4");
}

py::object BXNImporter::param_int(const LayerRef &l, const bxn::Tensor *t, const char *what) const {
  const auto *v = t->DataI16();
  if (!v || v->size() == 0)
    raise_value_error("parameter '" + std::string(what) + "' of " + where(l) + " holds no integer value");
  return py::int_(v->Get(0));
}

py::object BXNImporter::param_real(const LayerRef &l, const bxn::Tensor *t, const char *what) const {
  // A real is stored as float32 data of the Shape [1]; an integer value as
  // int16 data, which is read back as that integer. A number the writer took
  // from an array of one value (0-d, [1, 1], or of another element type) is
  // read back as that array. Each is so written again unchanged.
  const auto *shape = t->Shape();
  if (!shape || (shape->size() == 1 && shape->Get(0) == 1)) {
    if (const auto *f = t->DataF32(); f && f->size() > 0) return py::float_(static_cast<double>(f->Get(0)));
    if (const auto *i = t->DataI16(); i && i->size() > 0) return py::int_(i->Get(0));
  }
  py::object data = param_data(t);
  if (py::len(data) == 0)
    raise_value_error("parameter '" + std::string(what) + "' of " + where(l) + " holds no numeric value");
  return shape ? data.attr("reshape")(py::tuple(param_list(t))) : data;
}

py::str BXNImporter::param_text(const LayerRef &l, const bxn::Tensor *t, const char *what) const {
  const auto *v = t->DataStr();
  if (!v || v->size() == 0)
    raise_value_error("parameter '" + std::string(what) + "' of " + where(l) + " holds no text value");
  const auto *s = v->Get(0);
  return decode_utf8(s->data(), s->size());
}

py::object BXNImporter::param_data(const bxn::Tensor *t) const {
  // float32 data as the format's main case; data of the other element types
  // keep their type, so that every constant reads back as it was written.
  if (const auto *v = t->DataF32()) return view(v->data(), v->size(), "<f4");
  if (const auto *v = t->DataRaw()) return view(v->data(), v->size(), "u1");
  if (const auto *v = t->DataI8()) return view(v->data(), v->size(), "i1");
  if (const auto *v = t->DataI16()) return view(v->data(), v->size(), "<i2");
  if (const auto *v = t->DataI32()) return view(v->data(), v->size(), "<i4");
  return view(base_, 0, "<f4");
}

// Element types of the format's Datatype, by code.
namespace {
const char *const kElementTypes[] = {"int8", "uint8", "int16", "uint16", "int32",
                                     "uint32", "int64", "uint64", "float32", "float64"};
}  // namespace

void BXNImporter::layer_fields(const LayerRef &l, py::dict &attrs) const {
  const bxn::Layer *layer = l.layer;
  if (auto code = layer->Datatype()) {
    const int c = static_cast<int>(*code);
    if (c < 0 || c >= static_cast<int>(std::size(kElementTypes)))
      raise_value_error(where(l) + " records element type " + std::to_string(c) +
                        ", which is none of the bxn element types (0 to 9)");
    attrs["datatype"] = py::module_::import("numpy").attr("dtype")(kElementTypes[c]);
  }
  if (const auto *v = layer->Scale()) attrs["quant_scale"] = view(v->data(), v->size(), "<f4");
  if (const auto *v = layer->Zero()) attrs["zero_point"] = view(v->data(), v->size(), "<i4");
  if (auto axis = layer->Axis()) attrs["quant_axis"] = py::int_(*axis);
  if (auto panel = layer->PanelSize()) attrs["panel"] = py::int_(*panel);
}

void BXNImporter::add_node(const LayerRef &l, const py::str &name, py::dict attrs) {
  layer_fields(l, attrs);
  // Each layer's name is its own (create_nodes refuses a name two layers
  // share), so this adds a node, or, when run() is called again, writes the
  // same record over the node the first run made.
  graph().merge_node(name.cast<std::string>(), attrs);
}

void BXNImporter::add_edge(const py::str &producer, const py::str &consumer) {
  graph().add_edge(producer.cast<std::string>(), consumer.cast<std::string>());
}

py::dict BXNImporter::record(const py::str &name) { return graph().record(name.cast<std::string>()); }

}  // namespace kestrava
