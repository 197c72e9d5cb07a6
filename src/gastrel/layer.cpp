// The common layer writer, the helpers every layer writer shares, and the
// writers of graph inputs, constants, variables and extra constants.
#include <Python.h>
#include <pybind11/eval.h>

#include "exporter.hpp"
#include "kestrava/bxn_shape.hpp"
#include "kestrava/pyhelpers.hpp"
#include "numpy_types.hpp"

namespace kestrava {

namespace {

// A table is opened with this many slots, so it must equal the number of LayerSlot entries: kType
// is 0 and kPanelSize is 10, which makes 11. A slot's number is its place in the file format, so
// reordering the enum changes which field a reader finds.
constexpr size_t kLayerFields = 11;
enum LayerSlot : size_t {
  kType = 0, kName, kShape, kInputs, kParams, kBlock, kDatatype, kScale, kZero, kAxis, kPanelSize
};

// Values of a quantisation key or a shape in order: an array is read flat,
// a list or tuple as it is; any other value is refused (TypeError).
py::list flat_values(const py::handle &v) {
  // ravel turns any rank into one dimension, so [[1, 2], [3, 4]] gives 1, 2, 3, 4 and a
  // zero-dimensional array gives a list of one value; tolist then yields Python numbers.
  if (numpy::is_ndarray(v)) return v.attr("ravel")().attr("tolist")();
  // Checked by type because py::list would also accept a string and split it into characters.
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
    raise_type_error("a value of type '" + std::string(Py_TYPE(v.ptr())->tp_name) + "' is no sequence");
  // A list comes back as the same object and only a tuple is copied, so callers must not change
  // the result.
  return py::list(py::reinterpret_borrow<py::object>(v));
}

// Tests presence only: a key holding None counts as present, and its value then goes on to
// conversion.
bool has_key(const py::dict &node, const char *key) { return node.contains(key); }

// Runs `write`; a conversion error out of it (a value of the wrong kind or
// out of range) is noted with what(), which says what the value is and
// what it must be, and the error's own text.
template <class F, class What>
auto noted_conversion(F &&write, What &&what) -> decltype(write()) {
  // what() is called only after a failure, so a write that succeeds never pays for building the
  // message.
  try {
    return write();
  } catch (py::error_already_set &e) {
    // Other kinds of error pass through without a note. The note is what rethrow_for_node later
    // prefers over the error's own text.
    if (is_own(e) && (e.matches(PyExc_OverflowError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)))
      add_error_note(e, std::string(what()) + " (" + py::str(e.value()).cast<std::string>() + ")");
    // The bare throw passes on the same exception, so its type and traceback survive the added
    // note.
    throw;
  }
}

// Scale and Zero vectors of a node holding both quantisation keys.
std::pair<uint32_t, uint32_t> quantisation_vectors(BetterBuilder &b, const py::dict &node) {
  // The node is indexed directly, so callers first check that both keys are there.
  py::list scales = noted_conversion([&] { return flat_values(node["quant_scale"]); },
                                     [&] { return "its quant_scale " + shown_value(node["quant_scale"], 80) + " is no sequence of scales"; });
  // All scales are converted before start_vector, because a conversion that throws between
  // start_vector and end_vector would leave the builder inside an open vector.
  std::vector<float> s;
  s.reserve(scales.size());
  for (auto v : scales)
    s.push_back(noted_conversion([&] { return checked_float32(v); },
                                 [&] { return "its quant_scale holds " + shown_value(v, 40) + ", which is no float32 scale"; }));
  b.start_vector(4, s.size(), 4);
  // The builder fills its buffer from the back, so values go in last to first: for [0.5, 0.25] it
  // takes 0.25, then 0.5, and the file reads 0.5, 0.25. The test i-- > 0 also ends the unsigned
  // count correctly at zero and skips an empty list.
  for (size_t i = s.size(); i-- > 0;) b.prepend<float>(s[i]);
  uint32_t scale_vec = b.end_vector(s.size());

  py::list zeros = noted_conversion([&] { return flat_values(node["zero_point"]); },
                                    [&] { return "its zero_point " + shown_value(node["zero_point"], 80) + " is no sequence of zero points"; });
  // Same two steps as for the scales: convert everything, then write backwards. The scale vector
  // is already closed here, as FlatBuffers vectors cannot be nested.
  std::vector<int32_t> z;
  z.reserve(zeros.size());
  for (auto v : zeros)
    z.push_back(noted_conversion([&] { return to_int32(v); },
                                 [&] { return "its zero_point holds " + shown_value(v, 40) + ", which is no int32 zero point"; }));
  b.start_vector(4, z.size(), 4);
  for (size_t i = z.size(); i-- > 0;) b.prepend<int32_t>(z[i]);
  uint32_t zero_vec = b.end_vector(z.size());
  return {scale_vec, zero_vec};
}

// The params field is a vector even for a single tensor, so the offset is wrapped in a vector of
// length one.
uint32_t single_params_vector(BetterBuilder &b, uint32_t tensor) { return offset_vector(b, {tensor}); }

}  // namespace

std::string shown_value(const py::handle &v, size_t limit) {
  std::string text = py::repr(v).cast<std::string>();
  // The limit counts the bytes of the UTF-8 text before the dots are added: with a limit of 40, a
  // longer repr becomes 43 bytes.
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// ---- shared helpers ----

py::object node_get(const py::dict &node, const char *key) {
  // The dict lends this reference and the return below takes one of its own, so the value outlives
  // a later change to the dict. A stored None is a found value, not a missing key.
  PyObject *v = PyDict_GetItemString(node.ptr(), key);
  if (!v) raise_key_error(key);
  return py::reinterpret_borrow<py::object>(v);
}

uint32_t create_string_of(BetterBuilder &b, const py::handle &value) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t len = 0;
    // The UTF-8 buffer belongs to the str object and is valid only while that object lives;
    // create_string is called at once. Passing the length keeps text with embedded zero characters
    // whole.
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &len);  // UnicodeEncodeError for lone surrogates
    if (!utf8) throw_as_own();
    return b.create_string(std::string_view(utf8, static_cast<size_t>(len)));
  }
  if (PyBytes_Check(value.ptr()))
    return b.create_string(std::string_view(PyBytes_AS_STRING(value.ptr()),
                                            static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))));
  raise_type_error("non-string passed to CreateString");
}

uint32_t layer_name_string(BetterBuilder &b, const py::str &name, const py::object &alt_name) {
  // Truth is asked of Python, so an empty alt_name falls back to the node name. The answer -1
  // means that asking raised an error, which has to be passed on and not read as true.
  int given = alt_name.is_none() ? 0 : PyObject_IsTrue(alt_name.ptr());
  if (given < 0) throw py::error_already_set();
  return create_string_of(b, given ? py::handle(alt_name) : py::handle(name));
}

uint32_t int32_vector(BetterBuilder &b, const py::handle &values) {
  // Accepts an array, list or tuple. As this opens a vector, it must be called before the caller
  // opens its table.
  py::list items = flat_values(values);
  std::vector<int32_t> v;
  v.reserve(items.size());
  // Every item is converted before the vector is opened, so a bad one throws while the builder is
  // still between objects.
  for (auto x : items) v.push_back(to_int32(x));
  b.start_vector(4, v.size(), 4);
  for (size_t i = v.size(); i-- > 0;) b.prepend<int32_t>(v[i]);
  return b.end_vector(v.size());
}

std::string shape_fault(const py::handle &shape) {
  const std::string shown = shown_value(shape, 120);
  // The first size beyond the bound (after a failed conversion: what the
  // shape holds is looked at only to say so).
  py::list items = flat_values(shape);
  // The bound is a Python integer so that sizes of any magnitude, such as 2**40, can be compared
  // without overflowing a C++ type.
  py::int_ most(kMaxShapeSize);
  for (auto x : items) {
    // Python's bool counts as an integer and would pass the index test, so it is skipped by name;
    // floats and strings have no index form and are skipped too.
    if (PyBool_Check(x.ptr()) || !PyIndex_Check(x.ptr())) continue;
    PyObject *i = PyNumber_Index(x.ptr());
    if (!i) throw py::error_already_set();
    const int above = PyObject_RichCompareBool(i, most.ptr(), Py_GT);
    // Ownership of the new reference is taken before the error check, so it is released on the
    // throwing path as well.
    py::object size = py::reinterpret_steal<py::object>(i);
    if (above < 0) throw py::error_already_set();
    // Only the first size above the bound is reported: [1, 4294967296, 8589934592] names
    // 4294967296.
    if (above) return beyond_bxn_shape_text(shown, py::str(size).cast<std::string>());
  }
  // Reached when no size is too large, so the cause is something else, such as a float, a string
  // or a number below the int32 range.
  return "shape " + shown + " is no bxn shape, whose sizes are int32 integers";
}

uint32_t output_shape_vector(BetterBuilder &b, const py::dict &node) {
  // Looked up outside noted_conversion, so a missing output_shape stays a plain KeyError and only
  // a bad value gets the note, which reads "its output shape [...] ...".
  py::object shape = node_get(node, "output_shape");
  return noted_conversion([&] { return int32_vector(b, shape); }, [&] { return "its output " + shape_fault(shape); });
}

uint32_t uint32_vector(BetterBuilder &b, const std::vector<uint32_t> &values) {
  b.start_vector(4, values.size(), 4);
  for (size_t i = values.size(); i-- > 0;) b.prepend<uint32_t>(values[i]);
  return b.end_vector(values.size());
}

uint32_t offset_vector(BetterBuilder &b, const std::vector<uint32_t> &offsets) {
  b.start_vector(4, offsets.size(), 4);
  // An offset is stored relative to its own position in the buffer, so it needs this call and not
  // a plain prepend, and each target must already be finished in the same builder.
  for (size_t i = offsets.size(); i-- > 0;) b.prepend_uoffset_relative(offsets[i]);
  return b.end_vector(offsets.size());
}

uint32_t layer_index_of(const py::dict &layers, const py::handle &producer) {
  // This lookup keeps a failed hash apart from a missing entry: both return null, but only the
  // first leaves a Python error set.
  PyObject *v = PyDict_GetItemWithError(layers.ptr(), producer.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw_answer_about(producer);  // (a name that cannot be hashed)
    raise_key_error(py::reinterpret_borrow<py::object>(producer));
  }
  return to_uint32(v);
}

uint32_t input_index(const py::dict &layers, const py::dict &node, const char *key) {
  // Two lookups in a row: with node {"input": "a"} and layers {"a": 3}, the key "input" gives "a"
  // and "a" gives 3. A producer must therefore be recorded in layers before its consumer is
  // written.
  return layer_index_of(layers, node_get(node, key));
}

std::string element_type_name(const py::handle &dtype) {
  // Held through a reference to a heap object that is never deleted, so no destructor touches
  // Python after the interpreter has shut down.
  static py::object &dtype_type = *new py::object(py::module_::import("numpy").attr("dtype"));
  if (py::isinstance(dtype, dtype_type)) return py::str(dtype).cast<std::string>();
  // A NumPy scalar type or one of Python's numbers, as NumPy names it
  // (asked only of the types it knows: it then answers without fail).
  static py::object &generic = *new py::object(py::module_::import("numpy").attr("generic"));
  PyObject *t = dtype.ptr();
  // The type check comes first because the subclass test raises an error for anything that is no
  // class. Python's own number classes are listed since they do not derive from numpy.generic;
  // float, for instance, is named "float64".
  if (PyType_Check(t) && (PyObject_IsSubclass(t, generic.ptr()) == 1 || t == (PyObject *)&PyLong_Type ||
                          t == (PyObject *)&PyFloat_Type || t == (PyObject *)&PyBool_Type ||
                          t == (PyObject *)&PyComplex_Type))
    return py::str(dtype_type(dtype)).cast<std::string>();
  return py::repr(dtype).cast<std::string>();
}

py::object layer_key_error_type() {
  // Made once, never destroyed (see numpy_types.cpp).
  static py::object &type = *new py::object([] {
    // The class body runs in a namespace of its own, which leaves the caller's globals untouched.
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    // Deriving from KeyError keeps existing handlers for KeyError working. The override is needed
    // because KeyError prints just the repr of its key; without a text, or with an empty one, that
    // form is used again.
    py::exec(R"(
class LayerKeyError(KeyError):
    """A key the writer looked up and did not find. Its args are the key;
    its text says which node needed it, and why."""

    def __str__(self):
        return getattr(self, "text", None) or KeyError.__str__(self)
)",
             ns);
    py::object t = ns["LayerKeyError"];
    // Set by hand because the class is made in a bare namespace; tracebacks show this module name
    // in front of the class name.
    t.attr("__module__") = "kestrava_bxn.gastrel";
    return t;
  }());
  return type;
}

void raise_layer_key_error(const py::object &key, const std::string &text) {
  // The key is the sole argument, so a handler can still read it from args while str() shows the
  // text.
  py::object error = layer_key_error_type()(key);
  error.attr("text") = to_pystr(text);
  mark_own(error.ptr());
  // The Python error has to be set before the C++ exception is built, because error_already_set
  // takes over whatever error is current.
  PyErr_SetObject(layer_key_error_type().ptr(), error.ptr());
  throw py::error_already_set();
}

void rethrow_for_node(py::error_already_set &e, const std::string &where, const std::string &detail_given) {
  // Call this only from inside a catch block that is handling e: the bare throws below need a
  // current exception.
  rethrow_unless_own(e);
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they take this branch and
  // keep their type and arguments.
  if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) {
    add_error_note(e, "while writing the layer of " + where);
    throw;
  }
  py::object error = e.value();
  std::string detail = detail_given;
  // The text is chosen in order: the caller's detail, then the notes joined with "; ", then the
  // error's own arguments.
  if (detail.empty()) {
    py::object notes = optional_attr(error, "__notes__");
    if (notes)
      for (auto n : notes) detail += (detail.empty() ? "" : "; ") + py::str(n).cast<std::string>();
  }
  if (detail.empty()) {
    py::tuple args = error.attr("args");
    // A plain KeyError would print only its key, so a sentence is built around it; a layer key
    // error already carries a text and goes to the last branch. Arguments such as ("bad axis", 7)
    // are joined to "bad axis 7".
    if (e.matches(PyExc_KeyError) && !py::isinstance(error, layer_key_error_type()))
      detail = "the key " + (args.size() ? py::repr(args[0]).cast<std::string>() : std::string("(none)")) +
               " its layer writer looked up is missing";
    else if (args.size() == 2 && py::isinstance<py::str>(args[0]))
      detail = py::str(args[0]).cast<std::string>() + " " + py::str(args[1]).cast<std::string>();
    else
      detail = py::str(error).cast<std::string>();
  }
  // A text that already starts with "node '" is kept as it is, so the node is not named twice when
  // an inner step has named it.
  const std::string text = detail.rfind("node '", 0) == 0 ? detail : where + ": " + detail;
  if (e.matches(PyExc_KeyError)) {
    py::tuple args = error.attr("args");
    // A KeyError is replaced and not edited: putting the text into its args would lose the key.
    // The original arguments are unpacked into the new error, so args stays the same for handlers.
    py::object replaced = layer_key_error_type()(*args);
    replaced.attr("text") = to_pystr(text);
    // Copied so that the new error still points to where the lookup failed.
    replaced.attr("__traceback__") = error.attr("__traceback__");
    mark_own(replaced.ptr());
    PyErr_SetObject(layer_key_error_type().ptr(), replaced.ptr());
    throw py::error_already_set();
  }
  // Other errors keep their type and identity; one new argument makes str() give the full text.
  error.attr("args") = py::make_tuple(to_pystr(text));
  // The notes are removed because Python prints them below the message, where they would repeat
  // what it now says.
  if (has_attr(error, "__notes__")) py::delattr(error, "__notes__");
  throw;
}

int8_t datatype_of(const py::handle &dtype) {
  // Ten kinds have a member; another one, such as float16, ends in a layer key error whose key is
  // the type itself.
  switch (numpy::element_kind(dtype)) {
    case numpy::ElementKind::i8: return static_cast<int8_t>(bxn::Datatype::I8);
    case numpy::ElementKind::u8: return static_cast<int8_t>(bxn::Datatype::U8);
    case numpy::ElementKind::i16: return static_cast<int8_t>(bxn::Datatype::I16);
    case numpy::ElementKind::u16: return static_cast<int8_t>(bxn::Datatype::U16);
    case numpy::ElementKind::i32: return static_cast<int8_t>(bxn::Datatype::I32);
    case numpy::ElementKind::u32: return static_cast<int8_t>(bxn::Datatype::U32);
    case numpy::ElementKind::i64: return static_cast<int8_t>(bxn::Datatype::I64);
    case numpy::ElementKind::u64: return static_cast<int8_t>(bxn::Datatype::U64);
    case numpy::ElementKind::f32: return static_cast<int8_t>(bxn::Datatype::F32);
    case numpy::ElementKind::f64: return static_cast<int8_t>(bxn::Datatype::F64);
    default:
      raise_layer_key_error(py::reinterpret_borrow<py::object>(dtype),
                            "the element type " + element_type_name(dtype) +
                                " has no bxn element type (a bxn layer holds int8, uint8, int16, uint16, int32, "
                                "uint32, int64, uint64, float32 or float64 values in native byte order)");
  }
}

// ---- common layer writer ----

uint32_t KestravaExporter::generate_layer(BetterBuilder &b, const py::dict &node, uint8_t op, uint32_t name,
                                          uint32_t shape, uint32_t inputs, uint32_t params) {
  // A layer of type none computes nothing: no runtime can run the file.
  if (op == static_cast<uint8_t>(bxn::Op::none)) {
    py::object what = node.contains("op") ? py::object(node_get(node, "op")) : py::object(py::str("(none given)"));
    raise_value_error("a layer of type none computes nothing; the node of op " + py::repr(what).cast<std::string>() +
                      " needs a layer type that computes it");
  }
  // Both keys are needed: a node with only one of them is written without either vector.
  bool quantised = has_key(node, "quant_scale") && has_key(node, "zero_point");
  uint32_t scale_vec = 0, zero_vec = 0;
  // Built before start_object, since FlatBuffers forbids starting a vector while a table is open.
  if (quantised) std::tie(scale_vec, zero_vec) = quantisation_vectors(b, node);
  // Values are converted before the table opens, so a bad value leaves no
  // half-built table behind.
  py::object block = node.contains("block") ? node_get(node, "block") : py::object();
  // An absent key is an empty py::object, and the tests on it ask for presence, not for the
  // number, so block 0 still reaches its slot.
  uint32_t block_v = block ? noted_conversion([&] { return to_uint32(block); },
                                              [&] {
                                                return "its memory block " + shown_value(block, 40) +
                                                       " is no block number of a bxn file (0 to 4294967295)";
                                              })
                           : 0;
  // Same scheme as for the block: axis 0 counts as given.
  py::object quant_axis = node.contains("quant_axis") ? node_get(node, "quant_axis") : py::object();
  int32_t axis_v = quant_axis ? noted_conversion([&] { return to_int32(quant_axis); },
                                                 [&] { return "its quant_axis " + shown_value(quant_axis, 40) + " is no int32 axis"; })
                              : 0;

  // From here to end_object only slots may be added; names, shapes, inputs and params arrive as
  // offsets of finished objects.
  b.start_object(kLayerFields);
  b.add_scalar_slot<uint8_t>(kType, op);
  b.add_offset_slot(kName, name);
  b.add_offset_slot(kShape, shape);
  // Offset 0 stands for "none", which is unambiguous because no finished object has offset 0; an
  // empty inputs vector still has a real offset and is written.
  if (inputs) b.add_offset_slot(kInputs, inputs);
  if (params) b.add_offset_slot(kParams, params);
  if (block) b.add_scalar_slot<uint32_t>(kBlock, block_v);
  if (node.contains("datatype")) {
    py::object dt = node_get(node, "datatype");
    int8_t member = datatype_of(dt);
    b.add_scalar_slot<int8_t>(kDatatype, member);
  }
  if (quantised) {
    b.add_offset_slot(kScale, scale_vec);
    b.add_offset_slot(kZero, zero_vec);
  }
  if (quant_axis) b.add_scalar_slot<int32_t>(kAxis, axis_v);
  return b.end_object();
}

// ---- graph inputs ----

static uint32_t export_external(KestravaExporter &self, BetterBuilder &b, const py::object &graph,
                                const py::dict &layers, const py::str &name, const py::dict &node,
                                const py::object &alt_name) {
  // Children are written before the table that refers to them: name, shape, tensor and params
  // first, the layer last.
  uint32_t layer_name = layer_name_string(b, name, alt_name);
  py::object output_shape = node_get(node, "output_shape");
  uint32_t layer_shape = output_shape_vector(b, node);
  // The shape is stored twice: as the layer's own shape field and as a tensor named "shape",
  // without data, in the params.
  uint32_t shape_tensor = self.export_tensor(b, "shape", output_shape, py::none());
  uint32_t params = single_params_vector(b, shape_tensor);
  return self.generate_layer(b, node, static_cast<uint8_t>(bxn::Op::input), layer_name, layer_shape, 0, params);
}

// ---- constants ----

// The data of a constant or variable node in the graph's tensor_dict: a
// KeyError of the writer's own, naming the node, where a dict has no entry
// for it (a mapping of another kind is asked as it answers).
static py::object tensor_of(const py::object &tensors, const py::str &name) {
  // A dict subclass also takes the direct lookup below, so its __missing__ is not run and a
  // defaultdict gains no entry from being asked.
  if (!PyDict_Check(tensors.ptr())) return tensors[name];
  PyObject *found = PyDict_GetItemWithError(tensors.ptr(), name.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_key_error(name);
  }
  return py::reinterpret_borrow<py::object>(found);
}

static uint32_t export_constant(KestravaExporter &self, BetterBuilder &b, const py::object &graph,
                                const py::dict &layers, const py::str &name, const py::dict &node,
                                const py::object &alt_name) {
  py::object tensors = graph.attr("tensor_dict");
  // A constant is written under its node name; alt_name is not consulted.
  uint32_t layer_name = b.create_string(name.cast<std::string>());
  uint32_t layer_shape = output_shape_vector(b, node);
  // The data as a bxn constant holds it (the element types _core states).
  // A float64 array is replaced in tensor_dict by its float32 conversion,
  // which stays there after run() returns or fails; an array narrowed from
  // any other type is a copy of the writer's own, and the caller's entry is
  // left as it is. A type no narrowing takes is left to the tensor writer,
  // which names it.
  py::object data = tensor_of(tensors, name);
  if (numpy::is_ndarray(data)) {
    // Read before data is replaced by the narrowed array, as the old type decides below whether
    // tensor_dict is updated.
    bool was_float64 = numpy::element_kind(data.attr("dtype")) == numpy::ElementKind::f64;
    element_types::Held held = element_types::hold_constant(data);
    // A refused type is no error at this point: data stays unchanged and goes on to export_tensor.
    // Any other fault stops here.
    if (!held.fault.empty() && !held.type_refused) raise_value_error("its data " + held.fault);
    if (held.fault.empty()) {
      data = held.data;
      if (was_float64) tensors[name] = data;
    }
  }
  uint32_t tensor = self.export_tensor(b, "data", py::none(), data);
  uint32_t params = single_params_vector(b, tensor);
  // Taken from the array after narrowing, so the layer's type agrees with the tensor just written:
  // a float64 constant held as float32 is recorded as F32. The node's own "datatype" key is not
  // read.
  int8_t datatype = datatype_of(data.attr("dtype"));

  bool quantised = has_key(node, "quant_scale") && has_key(node, "zero_point");
  uint32_t scale_vec = 0, zero_vec = 0;
  if (quantised) std::tie(scale_vec, zero_vec) = quantisation_vectors(b, node);
  py::object panel = node.contains("panel") ? node_get(node, "panel") : py::object();
  int32_t panel_v = panel ? noted_conversion([&] { return to_int32(panel); },
                                             [&] { return "its panel size " + shown_value(panel, 40) + " is no int32 size"; })
                          : 0;
  py::object quant_axis = node.contains("quant_axis") ? node_get(node, "quant_axis") : py::object();
  int32_t axis_v = quant_axis ? noted_conversion([&] { return to_int32(quant_axis); },
                                                 [&] { return "its quant_axis " + shown_value(quant_axis, 40) + " is no int32 axis"; })
                              : 0;

  // The table is filled here and not through generate_layer, which has no panel size and takes the
  // type from the node instead of the data.
  b.start_object(kLayerFields);
  b.add_scalar_slot<uint8_t>(kType, static_cast<uint8_t>(bxn::Op::constant));
  b.add_offset_slot(kName, layer_name);
  b.add_offset_slot(kShape, layer_shape);
  b.add_scalar_slot<int8_t>(kDatatype, datatype);
  b.add_offset_slot(kParams, params);
  // A panel of 0 leaves the slot out, exactly as if the node had no panel key.
  if (panel && panel_v != 0) b.add_scalar_slot<int32_t>(kPanelSize, panel_v);
  if (quantised) {
    b.add_offset_slot(kScale, scale_vec);
    b.add_offset_slot(kZero, zero_vec);
  }
  if (quant_axis) b.add_scalar_slot<int32_t>(kAxis, axis_v);
  return b.end_object();
}

// ---- variables ----

static uint32_t export_variable(KestravaExporter &self, BetterBuilder &b, const py::object &graph,
                                const py::dict &layers, const py::str &name, const py::dict &node,
                                const py::object &alt_name) {
  py::object tensors = graph.attr("tensor_dict");
  uint32_t layer_name = b.create_string(name.cast<std::string>());
  uint32_t layer_shape = output_shape_vector(b, node);
  // Unlike a constant, a variable's data is handed over as stored, without narrowing, and
  // tensor_dict is not changed.
  uint32_t tensor = self.export_tensor(b, "data", py::none(), tensor_of(tensors, name));
  uint32_t params = single_params_vector(b, tensor);
  // generate_layer takes the datatype from the node, so a variable without that key gets no
  // datatype slot.
  return self.generate_layer(b, node, static_cast<uint8_t>(bxn::Op::variable), layer_name, layer_shape, 0, params);
}

// The three functions are static, so this table is how code outside this file reaches them.
const LayerWriterFamily core_layer_writers{
    {.name = "external", .fn = &export_external},
    {.name = "constant", .fn = &export_constant},
    {.name = "variable", .fn = &export_variable},
};

// ---- extra constants ----

uint32_t KestravaExporter::export_external_constant(BetterBuilder &b, const py::object &layer_name,
                                                    const py::object &np_array) {
  // There is no node to fall back on, so the given name is used as it is and must be a str or
  // bytes.
  uint32_t name_off = create_string_of(b, layer_name);
  uint32_t shape_off = int32_vector(b, np_array.attr("shape"));
  // astype returns a new array by default, even for float32 input, so the caller's array is left
  // alone. The shape written above still holds, as conversion does not change it.
  py::object data = np_array.attr("astype")(py::module_::import("numpy").attr("float32"));
  uint32_t tensor = export_tensor(b, "data", py::none(), data);
  uint32_t params = single_params_vector(b, tensor);
  // No datatype slot is added, so a reader gets the schema's default for that field.
  b.start_object(kLayerFields);
  b.add_scalar_slot<uint8_t>(kType, static_cast<uint8_t>(bxn::Op::constant));
  b.add_offset_slot(kName, name_off);
  b.add_offset_slot(kShape, shape_off);
  b.add_offset_slot(kParams, params);
  return b.end_object();
}

}  // namespace kestrava
