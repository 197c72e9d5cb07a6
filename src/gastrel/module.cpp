// Python face of the writer module: BetterBuilder (with the FlatBuffers Python
// builder's methods), KestravaExporter and the module tables.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "kestrava/module.hpp"
#include "builder.hpp"
#include "exporter.hpp"
#include "kestrava/element_types.hpp"
#include "kestrava/pyhelpers.hpp"
#include "numpy_types.hpp"

namespace py = pybind11;
using namespace kestrava;

namespace {

// Decides for the Slot methods whether a field has to be written. A default of None counts as
// different from every value, so such a field is written even when x is None too. Otherwise
// Python's own != decides, so x = 0 against d = 0.0 is no difference and the field is left out.
bool differs(const py::handle &x, const py::handle &d) {
  if (d.is_none()) return true;
  // PyObject_RichCompareBool takes an object as equal to itself without calling its comparison, so
  // one NaN object passed as both x and d does not differ, while two separate NaN objects do. A
  // result of -1 means the comparison raised, and that Python error is passed on.
  int r = PyObject_RichCompareBool(x.ptr(), d.ptr(), Py_NE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The general template has no body: a bind_scalar for a type without a specialisation below fails
// at link time instead of converting by some default rule.
template <typename T>
T checked(py::handle v);
// Takes the truth value of any object, as Python's bool() would: 2 gives true, an empty list gives
// false. An object whose truth test raises, such as an array of several elements, passes its error
// on.
template <> bool checked<bool>(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// The bounds handed to checked_int are the limits of the target type, and the cast relies on them:
// 255 passes unchanged, while 256 would wrap to 0 in the cast if it got that far. Bounds and cast
// type have to be changed together.
template <> uint8_t checked<uint8_t>(py::handle v) { return static_cast<uint8_t>(checked_int(v, 0, UINT8_MAX, "uint8")); }
template <> uint16_t checked<uint16_t>(py::handle v) { return static_cast<uint16_t>(checked_int(v, 0, UINT16_MAX, "uint16")); }
template <> uint32_t checked<uint32_t>(py::handle v) { return to_uint32(v); }
template <> uint64_t checked<uint64_t>(py::handle v) { return checked_uint64(v); }
template <> int8_t checked<int8_t>(py::handle v) { return static_cast<int8_t>(checked_int(v, INT8_MIN, INT8_MAX, "int8")); }
template <> int16_t checked<int16_t>(py::handle v) { return to_int16(v); }
template <> int32_t checked<int32_t>(py::handle v) { return to_int32(v); }
template <> int64_t checked<int64_t>(py::handle v) { return checked_int(v, INT64_MIN, INT64_MAX, "int64"); }
template <> float checked<float>(py::handle v) { return checked_float32(v); }
template <> double checked<double>(py::handle v) { return checked_float64(v); }

// Adds two methods per call, Prepend<kind> and Prepend<kind>Slot. The C++ type T sets the width
// and the range check, kind only the Python name and the help text. Names and help are built in
// temporary strings, which is enough because pybind11 copies them while it registers the function.
template <typename T>
void bind_scalar(py::class_<BetterBuilder> &cls, const char *kind) {
  std::string prepend = std::string("Prepend") + kind;
  cls.def(
      prepend.c_str(),
      [](BetterBuilder &b, py::handle x) {
        // The builder's state is tested before x is converted, so a call at the wrong moment
        // reports that and not a complaint about the value.
        b.require_open();
        b.prepend<T>(checked<T>(x));
      },
      py::arg("x"), ("Prepends one " + std::string(kind) + " value.").c_str());
  cls.def((prepend + "Slot").c_str(),
          [](BetterBuilder &b, size_t o, py::handle x, py::handle d) {
            // x is converted only when it is going to be written. With x = 0 and d = 0 the slot
            // stays empty and a FlatBuffers reader supplies the default from its schema; d = None
            // or ForceDefaults(True) gets the same 0 written.
            if (differs(x, d) || b.force_defaults()) b.add_scalar_slot<T>(o, checked<T>(x));
          },
          py::arg("slotnum"), py::arg("x"), py::arg("d"),
          ("Writes the " + std::string(kind) +
           " value x as field slotnum, unless it equals the default d and defaults are not forced.")
              .c_str());
}

// Offsets in a FlatBuffers file are unsigned 32-bit numbers; the bindings below that take a
// finished object's offset from Python convert it here, so they share one rule.
uint32_t offset_arg(py::handle v) { return to_uint32(v); }

// One bound layer writer per table entry: export_<op>(builder, graph, layers, name, node, alt_name=None).
void bind_writers(py::class_<KestravaExporter> &cls) {
  // The methods follow from the writer table: an entry named "x" becomes export_x, and a new entry
  // needs no change here. The table is sealed at the start of the module's set-up, ahead of this
  // walk.
  for (const auto *noted : LayerWriters::sorted()) {
    const LayerWriterEntry &e = noted->entry;
    // The function pointer is copied out so that the lambda captures it by value and does not
    // depend on the loop's reference e once the loop has moved on.
    LayerWriterFn fn = e.fn;
    std::string method = std::string("export_") + e.name;
    cls.def(
        method.c_str(),
        [fn](KestravaExporter &self, BetterBuilder &b, const py::object &graph, const py::dict &layers,
             const py::str &name, const py::dict &node, const py::object &alt_name) {
          return fn(self, b, graph, layers, name, node, alt_name);
        },
        py::arg("builder"), py::arg("graph"), py::arg("layers"), py::arg("name"), py::arg("node"),
        py::arg_v("alt_name", py::none(), "None"),
        ("Layer writer of op '" + std::string(e.name) +
         "': writes the node's Layer table (named alt_name when given) and returns its offset.")
            .c_str());
  }
}

// The writer of a Python object, or null while its C++ part is not made yet.
KestravaExporter *exporter_of(PyObject *self) { return kestrava::constructed_instance<KestravaExporter>(self); }

// Tells Python's garbage collector which objects the writer holds, so that a cycle from writer to
// plug-in and back can be recognised. It must only report references: taking, dropping or
// replacing one here would upset the collector's counting.
int traverse_exporter(PyObject *self, visitproc visit, void *arg) {
  // An instance of a heap type owns a reference to its type, so the type is reported as well.
  // Py_VISIT returns from this function at once when visit gives a nonzero result.
  Py_VISIT(Py_TYPE(self));
  int result = 0;
  // The collector can run while __init__ is still at work, when there may be a Python object
  // without its C++ part; then there are no members to report.
  if (KestravaExporter *e = exporter_of(self))
    e->for_each_reference([&](py::object &o) {
      // The lambda cannot leave the walk early, so the first nonzero result is kept and the
      // remaining members are passed over. Members holding a null pointer are skipped because
      // visit needs a real object.
      if (result == 0 && o) result = visit(o.ptr(), arg);
    });
  // A nonzero result has to reach the collector, which uses it to stop the traversal.
  return result;
}

// Breaks the cycles that traverse_exporter made visible by letting go of the writer's references.
// The object may still be reached by other code while the cycle is taken apart, so its members are
// left holding valid Python objects and not null.
int clear_exporter(PyObject *self) {
  if (KestravaExporter *e = exporter_of(self)) {
    // pybind11 stores the new object before it releases the old one, so a destructor that runs
    // during the release and looks at this member already finds None.
    e->for_each_reference([](py::object &o) { o = py::none(); });
    // Comes after the walk so that the member ends as an empty list whatever the walk put there;
    // __init__ appends to it as a list.
    e->user_ops = py::list();
  }
  return 0;
}

}  // namespace

namespace {
template <typename T>
using Is = py::typing::Union<T>;
template <typename T>
using OrNone = py::typing::Optional<T>;
using Names = py::typing::List<py::str>;

// A finished file as the package writes it itself: readable where its
// tables are (a buffer of the file's bytes whose large constant arrays are
// not copied in), written whole through pieces().
struct FileImage {
  // The Python object that owns the BetterBuilder, held as a reference to keep the bytes alive: a
  // memoryview holds the image, the image holds the builder, and the builder holds the memory the
  // view points into.
  py::object builder;
};
}  // namespace

// Builds the module from top to bottom, and the order matters. The imports come first because the
// tables are filled from them. BetterBuilder and LayerCounter are registered before the
// KestravaExporter methods that take them, since pybind11 writes a signature at the moment of
// binding and would show the raw C++ name of a type it does not know yet.
KESTRAVA_MODULE(gastrel, m) {
  LayerWriters::seal("bxn writer");
  m.doc() = "The bxn writer: KestravaExporter turns a ModelGraph into the bytes of a bxn model file (one layer per "
            "node, an activation memory plan, labels and meta resources); BetterBuilder is its FlatBuffers "
            "builder.";
  // Imported for the effect of the import alone, as the result is not kept. An import that fails
  // throws here, before any table or class has been made.
  py::module_::import("kestrava_bxn._core");
  py::module_ np = py::module_::import("numpy");
  py::module_::import("kestrava.lumo");
  py::module_ bxnx = py::module_::import("kestrava.bxnx");
  py::module_ nt = py::module_::import("flatbuffers.number_types");

  // ---- module tables ----
  static const char *kTypes[] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"};
  // Runs parallel to kTypes and kMembers: index 8 is "float32", "Float32Flags" and "F32". A new
  // element type needs an entry at the same index in all three and a larger bound in the loop
  // below.
  static const char *kFlags[] = {"Int8Flags", "Uint8Flags", "Int16Flags", "Uint16Flags", "Int32Flags",
                                 "Uint32Flags", "Int64Flags", "Uint64Flags", "Float32Flags", "Float64Flags"};
  static const char *kMembers[] = {"I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "F32", "F64"};
  // Both tables are keyed by numpy dtype objects, so they are looked up with an array's dtype. The
  // keys have native byte order; a byte-swapped dtype of the same width compares unequal and is
  // not found.
  py::dict type_flags, dtype_flags;
  for (int i = 0; i < 10; ++i) {
    // Made once per type and used as the key of both tables, so the two always have the same set
    // of keys.
    py::object dt = np.attr("dtype")(kTypes[i]);
    type_flags[dt] = nt.attr(kFlags[i]);
    dtype_flags[dt] = bxnx.attr("Datatype").attr(kMembers[i]);
  }
  m.attr("type_flags") = type_flags;
  m.attr("dtype_flags") = dtype_flags;

  // ---- the element types a bxn file holds (_core's statement, which every importer reads) ----
  py::list layer_types, constant_types;
  for (const char *t : kTypes) {
    py::object dt = np.attr("dtype")(t);
    layer_types.append(dt);
    // Asks element_types instead of keeping a second list here, so CONSTANT_TYPES is a subset of
    // LAYER_TYPES in the same order and follows any change of that rule.
    if (element_types::constant_holds(dt)) constant_types.append(dt);
  }
  // Stored as tuples so that an importer cannot alter the lists for everyone else in the process.
  m.attr("LAYER_TYPES") = py::tuple(layer_types);
  m.attr("CONSTANT_TYPES") = py::tuple(constant_types);
  m.def(
      "hold_constant", [](const py::object &data) { return element_types::held_constant(data, "the array"); },
      py::arg("data"),
      "The array as a bxn constant holds it: itself when its element type is one of CONSTANT_TYPES; else a new "
      "array narrowed to one where every value stays what it is (bool to uint8, float16 to float32, uint16, "
      "uint32, int64 and uint64 to int32 when every value fits, float64 to float32 rounded to the nearest "
      "float32, a finite value beyond float32's range refused); ValueError for any other type or value. A layer "
      "records its values as one of LAYER_TYPES.");

  // ---- BetterBuilder ----
  py::class_<BetterBuilder> builder(m, "BetterBuilder",
                                    "FlatBuffers builder that can finish a buffer with a file identifier: the "
                                    "builder it stands for offers no way to do that, so this one adds "
                                    "FinishWithFileIdentifierx.");
  // The third argument of py::arg_v, here and below, is the text shown for the default in the
  // signature; it does not affect the value, so the two have to be kept equal by hand.
  builder.def(py::init<size_t>(), py::arg_v("initialSize", 1024, "1024"), "A builder with room for initialSize bytes.")
      .def("StartObject", &BetterBuilder::start_object, py::arg("numfields"),
           "Starts a table of numfields fields (as flatbuffers.Builder.StartObject).")
      .def("EndObject", &BetterBuilder::end_object,
           "Ends the table being built and returns its offset.")
      .def("Slot", &BetterBuilder::slot, py::arg("slotnum"),
           "Records the current offset as field slotnum of the table being built.")
      .def("StartVector", &BetterBuilder::start_vector, py::arg("elemSize"), py::arg("numElems"), py::arg("alignment"),
           "Starts a vector of numElems elements of elemSize bytes, aligned to alignment.")
      .def(
          "EndVector",
          [](BetterBuilder &b, py::object n) {
            // Without a count, the count the vector was started with (as the
            // FlatBuffers Python builder does).
            if (n.is_none()) return b.end_vector(b.started_vector_count());
            // A FlatBuffers vector stores its length in 32 bits, hence the upper bound; a negative
            // count is outside the range as well.
            return b.end_vector(static_cast<size_t>(checked_int(n, 0, UINT32_MAX, "vector length")));
          },
          py::arg_v("numElems", py::none(), "None"),
          "Ends the vector being built, as numElems elements (default: the count it was started with); returns its "
          "offset.")
      .def(
          "CreateString",
          [](BetterBuilder &b, py::handle s, const std::string &encoding, const std::string &errors) {
            // Only a str with a non-default encoding or error rule goes through Python's encode,
            // which also raises the usual UnicodeEncodeError. With "latin-1" the text "é" becomes
            // the single byte E9, where UTF-8 would take two. For an argument that is not a str,
            // encoding and errors have no effect.
            if (py::isinstance<py::str>(s) && (encoding != "utf-8" || errors != "strict"))
              return create_string_of(b, s.attr("encode")(encoding, errors));
            return create_string_of(b, s);
          },
          py::arg("s"), py::arg_v("encoding", "utf-8", "'utf-8'"), py::arg_v("errors", "strict", "'strict'"),
          "Writes a string (encoded with encoding) and returns its offset.")
      .def(
          "CreateByteVector",
          [](BetterBuilder &b, py::handle x) {
            // This test has to come first: whatever is not bytes is read below with the
            // PyByteArray functions, which expect a real bytearray and do not report another type
            // as an ordinary Python error.
            if (!py::isinstance<py::bytes>(x) && !py::isinstance<py::bytearray>(x))
              raise_type_error("non-byte vector passed to CreateByteVector");
            // The bytes are copied together with their explicit length, so zero bytes inside the
            // data are kept: b"\x00\x01" gives a vector of 2 elements and not an empty one.
            std::string data = py::isinstance<py::bytes>(x) ? x.cast<std::string>()
                                                            : std::string(PyByteArray_AsString(x.ptr()),
                                                                          PyByteArray_Size(x.ptr()));
            return b.create_byte_vector(reinterpret_cast<const uint8_t *>(data.data()), data.size());
          },
          py::arg("x"),
          "Writes a bytes object as a byte vector and returns its offset.")
      .def(
          "CreateNumpyVector",
          [](BetterBuilder &b, py::handle x) {
            if (!numpy::is_ndarray(x)) raise_type_error("non-numpy-ndarray passed to CreateNumpyVector");
            // Refused before anything is written, so an array of strings or objects leaves the
            // builder as it was.
            if (numpy::element_kind(x.attr("dtype")) == numpy::ElementKind::other)
              raise_type_error("numpy-ndarray holds elements of unsupported datatype");
            // FlatBuffers cannot hold a vector's data inside an open table or vector: vectors are
            // written first and then referred to by offset. Testing this before the reshape avoids
            // a possible copy of a large array for a call that cannot succeed.
            b.require_not_nested();
            // reshape(-1) flattens in row-major order, so [[1, 2], [3, 4]] is written as 1, 2, 3,
            // 4 and a zero-dimensional array as one element. numpy returns a view where the memory
            // layout allows it and makes a copy where it does not, for example for a transposed
            // matrix. The shape is lost here and has to be stored separately.
            return numpy::copy_array_vector(b, x.attr("reshape")(-1));
          },
          py::arg("x"),
          "Writes a numpy array (flattened, little-endian) as a vector and returns its offset.")
      .def("PrependUOffsetTRelative", [](BetterBuilder &b, py::handle off) { b.prepend_uoffset_relative(offset_arg(off)); },
           py::arg("off"),
           "Prepends an offset relative to the current position.")
      .def("PrependSOffsetTRelative", [](BetterBuilder &b, py::handle off) { b.prepend_soffset_relative(offset_arg(off)); },
           py::arg("off"),
           "Prepends a signed offset relative to the current position.")
      .def(
          "PrependUOffsetTRelativeSlot",
          [](BetterBuilder &b, size_t o, py::handle x, py::handle d) {
            // The usual default is 0, which in FlatBuffers means that there is no object, so the
            // field is then left out of the table. As with the scalar slots, x is converted only
            // when the field is written.
            if (differs(x, d) || b.force_defaults()) b.add_offset_slot(o, offset_arg(x));
          },
          py::arg("o"), py::arg("x"), py::arg("d"),
          "Writes offset x as field o, unless it equals the default d.")
      .def(
          "PrependStructSlot",
          [](BetterBuilder &b, size_t v, py::handle x, py::handle d) {
            // Unlike the scalar and offset slots, this one does not look at force_defaults: a
            // struct equal to its default is left out even when defaults are forced.
            if (differs(x, d)) {
              // A struct lies inside its table and is not reached through an offset, so it must be
              // the thing written last. slot() records only the current position; if x were 24
              // while the builder stood at 32, the field would point at other data.
              if (offset_arg(x) != b.offset()) raise_value_error("struct must be serialized inline");
              b.slot(v);
            }
          },
          py::arg("v"), py::arg("x"), py::arg("d"),
          "Writes the struct at offset x as field v, unless it equals the default d.")
      .def("PrependVOffsetT",
           [](BetterBuilder &b, py::handle x) {
             // Entries of a FlatBuffers vtable are unsigned 16-bit numbers, so this is the same
             // operation as PrependUint16 under the name the Python builder uses.
             b.require_open();
             b.prepend<uint16_t>(checked<uint16_t>(x));
           },
           py::arg("off"), "Prepends a vtable offset.")
      .def("Prep", &BetterBuilder::prep, py::arg("size"), py::arg("additionalBytes"),
           "Aligns for size bytes after additionalBytes more bytes are written.")
      .def("Pad", &BetterBuilder::pad, py::arg("n"),
           "Writes n zero bytes.")
      .def("ForceDefaults", [](BetterBuilder &b, bool fd) { b.ForceDefaults(fd); }, py::arg("forceDefaults"),
           "Whether fields equal to their default are written.")
      .def("Offset", &BetterBuilder::offset,
           "The offset of the current position from the end of the buffer.")
      .def("Head", &BetterBuilder::head,
           "The position of the first written byte in the byte area.")
      .def_property_readonly("minalign", &BetterBuilder::min_align,
                             "The largest alignment asked for so far.")
      .def_property_readonly("nested", &BetterBuilder::is_nested,
                             "Whether a table or vector is being built.")
      .def_property_readonly("finished", &BetterBuilder::is_finished,
                             "Whether the buffer is finished.")
      .def(
          "Finish",
          [](BetterBuilder &b, py::handle root, py::object fid) {
            // Without an identifier a null pointer is passed, so the file carries no identifier at
            // all, which is not the same as an empty one: an empty string goes into the other
            // branch and is refused for its length.
            if (fid.is_none()) {
              b.finish(offset_arg(root), nullptr);
            } else {
              // Bytes are taken as they are; any other object is turned into text by str() and
              // then into UTF-8. The length test therefore counts bytes: four ASCII letters pass,
              // while a text of four characters with an accented one takes five bytes and is
              // refused.
              std::string id = py::isinstance<py::bytes>(fid) ? fid.cast<std::string>() : py::str(fid).cast<std::string>();
              if (id.size() != flatbuffers::FlatBufferBuilder::kFileIdentifierLength)
                raise_value_error("fid must be 4 chars");
              b.finish(offset_arg(root), id.c_str());
            }
            // The head is where the finished data begins in the byte area, as the FlatBuffers
            // Python builder also returns it.
            return b.head();
          },
          py::arg("rootTable"), py::arg_v("file_identifier", py::none(), "None"),
          "Finishes the buffer with rootTable as root (and file_identifier when given); returns the head.")
      .def(
          "FinishWithFileIdentifierx",
          [](BetterBuilder &b, py::handle root, py::object fid) {
            return b.finish_with_file_identifier(offset_arg(root), fid);
          },
          py::arg("root_table"), py::arg("fid"),
          "Finishes the buffer with root_table as root and the four-character file identifier fid.")
      .def("Output", &BetterBuilder::output,
           "The finished buffer's bytes.");
  // Each call adds a pair, here PrependBool and PrependBoolSlot.
  bind_scalar<bool>(builder, "Bool");
  // Byte and Uint8 are two names for the same unsigned 8-bit type, both taking 0 to 255.
  bind_scalar<uint8_t>(builder, "Byte");
  bind_scalar<uint8_t>(builder, "Uint8");
  bind_scalar<uint16_t>(builder, "Uint16");
  bind_scalar<uint32_t>(builder, "Uint32");
  bind_scalar<uint64_t>(builder, "Uint64");
  bind_scalar<int8_t>(builder, "Int8");
  bind_scalar<int16_t>(builder, "Int16");
  bind_scalar<int32_t>(builder, "Int32");
  bind_scalar<int64_t>(builder, "Int64");
  bind_scalar<float>(builder, "Float32");
  bind_scalar<double>(builder, "Float64");

  py::class_<FileImage>(m, "_FileImage", py::buffer_protocol(),
                        "A written file's image: its tables read through the buffer (its large constant arrays are "
                        "not in it), the whole file written from pieces().")
      .def_buffer([](FileImage &f) {
        // The builder is looked up again through the held object on each request, so the view
        // reflects the builder's state at that moment.
        const BetterBuilder &b = f.builder.cast<const BetterBuilder &>();
        const uint8_t *data = b.unfilled_data();
        // unfilled_data() gives null when there are no longer any bytes to show. The request then
        // fails with an error, so no view is made over a null pointer with a nonzero length.
        if (!data) throw py::buffer_error("the file's bytes were taken");
        // The last argument marks the view as read-only, so a caller that asks for a writable
        // buffer is refused. The length comes from finished_size(), the same source __len__ uses,
        // so len() of the image and of a view agree.
        return py::buffer_info(data, static_cast<py::ssize_t>(b.finished_size()), true);
      })
      .def("__len__", [](FileImage &f) { return f.builder.cast<const BetterBuilder &>().finished_size(); })
      .def(
          "pieces", [](FileImage &f) { return BetterBuilder::file_source(f.builder); },
          "The whole file, for _core.write_new_file: a capsule of its pieces.");

  // ---- the shared layer counter ----
  py::class_<LayerCounter>(m, "LayerCounter", "Counts the layers written: next() gives 0, 1, 2, ...")
      .def(py::init<>())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &LayerCounter::next);

  // ---- KestravaExporter ----
  // The writer holds Python objects (the graph, the options, its plug-in
  // objects), and a plug-in object normally keeps the writer it was made
  // with: the writer takes part in garbage collection so such cycles are freed.
  py::class_<KestravaExporter> cls(m, "KestravaExporter", py::custom_type_setup([](PyHeapTypeObject *heap_type) {
                                     // pybind11 runs this function while the type is still being
                                     // built, before Python makes it ready. The collector flag
                                     // affects how instances are allocated, so it could not be set
                                     // on the finished class afterwards.
                                     auto *type = &heap_type->ht_type;
                                     // The flag and the two handlers belong together: with the
                                     // flag set, Python tracks each instance and calls tp_traverse
                                     // on it, so the flag must not be set without that handler.
                                     type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                     type->tp_traverse = traverse_exporter;
                                     type->tp_clear = clear_exporter;
                                   }));
  cls.doc() = "Writes a ModelGraph as a bxn model file: construct it with the graph, the model's name and the "
              "options, then call run() once for the file's bytes.";
  // The default plug-in list: one empty list, shared and never changed.
  py::list default_user_ops;
  // The first of two construction steps. It only stores the options and calls no plug-in code; the
  // __init__ that replaces it below calls it and then makes the plug-ins. The user_ops argument is
  // accepted here only so that both signatures match.
  cls.def(py::init([](py::object graph, py::object name, py::object mem_map, py::object opt_map, py::object save_map,
                      py::object save_layers, py::object copy_layers, py::object svm, py::object ext_constants,
                      py::object labels, py::object input_names, py::object output_names, py::object user_ops,
                      py::object normalization) {
            auto e = std::make_unique<KestravaExporter>();
            e->graph = graph;
            e->name = name;
            e->mem_map = mem_map;
            e->opt_map = opt_map;
            e->save_map = save_map;
            // None becomes a new list for each writer, so two writers never share one by accident.
            // A list that the caller passes is kept by reference and not copied, so later changes
            // to it are seen by the writer.
            e->save_layers = save_layers.is_none() ? py::list() : save_layers;
            e->copy_layers = copy_layers.is_none() ? py::list() : copy_layers;
            e->svm = svm;
            e->ext_constants = ext_constants;
            e->labels = labels;
            e->input_names = input_names;
            e->output_names = output_names;
            e->normalization = normalization;
            // Starts empty whatever was passed: this member holds the plug-in objects made from
            // the entries, not the entries themselves.
            e->user_ops = py::list();
            return e;
          }),
          py::arg("graph"), py::arg("name"), py::arg_v("mem_map", true, "True"), py::arg_v("opt_map", true, "True"),
          py::arg_v("save_map", py::none(), "None"), py::arg_v("save_layers", py::none(), "None"), py::arg_v("copy_layers", py::none(), "None"),
          py::arg_v("svm", py::none(), "None"), py::arg_v("ext_constants", py::none(), "None"), py::arg_v("labels", py::none(), "None"),
          py::arg_v("input_names", py::none(), "None"), py::arg_v("output_names", py::none(), "None"),
          py::arg_v("user_ops", default_user_ops, "[]"), py::arg_v("normalization", "none", "'none'"));
  // Plug-ins are made once the writer exists as a Python object, since each
  // plug-in entry is called with the writer itself.
  py::object base_init = cls.attr("__init__");
  // Replaces the __init__ that pybind11 made. The original was fetched beforehand and is captured
  // as base_init; looking it up by name inside the function would find this replacement and
  // recurse without end.
  cls.attr("__init__") = py::cpp_function(
      // The typing wrappers take any object: they only name the expected
      // types in the signature (and the generated stubs).
      [base_init](py::object self, py::object graph, Is<py::str> name, Is<py::bool_> mem_map, Is<py::bool_> opt_map,
                  OrNone<py::str> save_map, OrNone<Names> save_layers,
                  OrNone<py::typing::List<py::typing::Tuple<py::str, py::str>>> copy_layers, OrNone<py::str> svm,
                  OrNone<py::typing::Dict<py::str, py::object>> ext_constants, OrNone<Names> labels,
                  OrNone<Names> input_names, OrNone<Names> output_names, Is<py::typing::List<py::object>> user_ops,
                  Is<py::str> normalization) {
        // Declared first so that it covers the whole body, the calls into plug-in code included,
        // and is released on every way out, an exception too.
        kestrava::Busy busy;
        // The arguments go by position and nearly all have the same type, so the compiler would
        // not notice two that were swapped. This list, the factory's parameters and both lists of
        // py::arg have to stay in the same order.
        base_init(self, graph, name, mem_map, opt_map, save_map, save_layers, copy_layers, svm, ext_constants,
                  labels, input_names, output_names, user_ops, normalization);
        // The cast works only after base_init has returned, since until then self has no C++
        // object behind it.
        KestravaExporter &e = self.cast<KestravaExporter &>();
        // Set before the loop because each factory is handed the writer and may use it straight
        // away.
        e.self_ref = self;
        py::iterator it = py::iter(user_ops);
        for (auto entry : it) {
          // An entry for which plugin_attr returns a null object is skipped without an error, so
          // the list of made objects can be shorter than user_ops: three entries of which the
          // second has no factory leave two objects, in the order given.
          py::object factory = kestrava::plugin_attr(entry, "KestravaExporter");
          // An exception from a factory leaves __init__, so the caller gets no writer; the
          // plug-ins made before it are not called again.
          if (factory) e.user_ops.append(kestrava::call_program(factory, self));
        }
      },
      py::is_method(cls), py::name("__init__"), py::arg("graph"), py::arg("name"), py::arg_v("mem_map", true, "True"),
      py::arg_v("opt_map", true, "True"), py::arg_v("save_map", py::none(), "None"), py::arg_v("save_layers", py::none(), "None"),
      py::arg_v("copy_layers", py::none(), "None"), py::arg_v("svm", py::none(), "None"), py::arg_v("ext_constants", py::none(), "None"),
      py::arg_v("labels", py::none(), "None"), py::arg_v("input_names", py::none(), "None"), py::arg_v("output_names", py::none(), "None"),
      py::arg_v("user_ops", default_user_ops, "[]"), py::arg_v("normalization", "none", "'none'"),
      "The writer of one bxn model file; run() returns its bytes. Every option is stored as given.\n\n"
      "graph: the ModelGraph to write (changed in place by run()). name: the model's name in the file.\n"
      "mem_map: plan the activation memory (the file then carries the block count, the block size and each "
      "layer's block).\n"
      "opt_map: let the planner prune by liveness and also try largest-first placement (only with mem_map).\n"
      "save_map: a path (or a directory, for mem_map.png in it) to draw the memory-map image into.\n"
      "save_layers: node names whose buffers stay live throughout.\n"
      "copy_layers: (source, target) node-name pairs to insert copy layers for.\n"
      "svm: a directory holding a support-vector-machine head to append after the graph's layers.\n"
      "ext_constants: layer name -> array, extra constant layers written ahead of the graph's.\n"
      "labels: class labels stored in the file.\n"
      "input_names, output_names: names for the input and output layers, in the graph's order.\n"
      "user_ops: plug-in entries: each one's KestravaExporter attribute is called with the writer, and the "
      "object made offers export_<op> methods tried before the writer's own.\n"
      "normalization: the text of the image_normalization meta resource.");

  // The options stay open to change between construction and run(). Reading user_ops gives the
  // objects that were made, and assigning to it replaces those objects: the new items are not
  // treated as entries and no factory is called for them.
  cls.def_readwrite("graph", &KestravaExporter::graph)
      .def_readwrite("name", &KestravaExporter::name)
      .def_readwrite("mem_map", &KestravaExporter::mem_map)
      .def_readwrite("opt_map", &KestravaExporter::opt_map)
      .def_readwrite("save_map", &KestravaExporter::save_map)
      .def_readwrite("save_layers", &KestravaExporter::save_layers)
      .def_readwrite("copy_layers", &KestravaExporter::copy_layers)
      .def_readwrite("svm", &KestravaExporter::svm)
      .def_readwrite("ext_constants", &KestravaExporter::ext_constants)
      .def_readwrite("labels", &KestravaExporter::labels)
      .def_readwrite("input_names", &KestravaExporter::input_names)
      .def_readwrite("output_names", &KestravaExporter::output_names)
      .def_readwrite("normalization", &KestravaExporter::normalization)
      .def_readwrite("user_ops", &KestravaExporter::user_ops)
      .def("add_copy", &KestravaExporter::add_copy,
           "Inserts the copy nodes that copy_layers asks for (each (source, target) pair) and adds their targets to "
           "save_layers; run() calls it when copy_layers is not empty.",
           "Inserts the copy nodes that copy_layers asks for (each (source, target) pair) and adds their targets to "
           "save_layers; run() calls it when copy_layers is not empty.")
      .def("export_tensor", &KestravaExporter::export_tensor, py::arg("builder"), py::arg("name"),
           py::arg_v("shape", py::none(), "None"), py::arg_v("data", py::none(), "None"),
           "Writes one Tensor table (name, shape, data) and returns its offset.",
           "Writes one Tensor table (name, shape, data) and returns its offset.")
      .def(
          "generate_layer",
          [](KestravaExporter &self, BetterBuilder &b, const py::dict &node, py::handle op, py::handle name,
             py::handle shape, py::handle inputs, py::handle params) {
            // 0 stands for a part that is absent. It cannot be mistaken for a real one, because
            // offsets are counted from the end of the buffer and a written object therefore has an
            // offset above 0.
            uint32_t in = inputs.is_none() ? 0 : offset_arg(inputs);
            uint32_t pa = params.is_none() ? 0 : offset_arg(params);
            // The op code has to fit in 8 bits, so 256 is refused instead of wrapping to 0. Name
            // and shape, unlike inputs and params, have no None case and must be real offsets.
            return self.generate_layer(b, node, checked<uint8_t>(op), offset_arg(name), offset_arg(shape), in, pa);
          },
          py::arg("builder"), py::arg("node"), py::arg("op"), py::arg("name"), py::arg("shape"),
          py::arg_v("inputs", py::none(), "None"), py::arg_v("params", py::none(), "None"),
          "Writes one Layer table from a node record, the layer type code and the offsets of its parts; returns its "
          "offset.",
          "Writes one Layer table from a node record, the layer type code and the offsets of its parts; returns its "
          "offset.");
  // pybind11 chains functions bound under one name as overloads. A table entry whose method name
  // equals one bound by hand here, such as export_tensor, would be added beside it and not replace
  // it.
  bind_writers(cls);
  cls.def(
         "export_svm",
         [](KestravaExporter &self, BetterBuilder &b, const py::object &graph, const py::dict &layers_map,
            LayerCounter &layer_index, py::list layers, const py::object &svm) {
           // layers and layer_index are the caller's own objects: what is appended shows up in the
           // caller's list, and the shared counter goes on from the number it had reached, so the
           // added layers continue the numbering.
           self.export_svm(b, graph, layers_map, layer_index, layers, svm);
         },
         py::arg("builder"), py::arg("graph"), py::arg("layers_map"), py::arg("layer_index"), py::arg("layers"),
         py::arg("svm"),
         "Appends the layers of the support-vector-machine head read from the directory svm to layers.",
         "Appends the layers of the support-vector-machine head read from the directory svm to layers.")
      .def("export_external_constant", &KestravaExporter::export_external_constant, py::arg("builder"),
           py::arg("name"), py::arg("np_array"),
           "Writes a constant layer for an array that is not a node of the graph (see ext_constants); returns its "
           "offset.",
           "Writes a constant layer for an array that is not a node of the graph (see ext_constants); returns its "
           "offset.")
      .def("greedy_step_map", &KestravaExporter::greedy_step_map, py::arg("layer_steps"), py::arg("layer_blocks"),
           py::arg("total_blocks"),
           "Greedy placement of the planned layers' buffers in the arena: layer name -> first block. Called by "
           "memory_map.",
           "Greedy placement of the planned layers' buffers in the arena: layer name -> first block. Called by "
           "memory_map.")
      .def("largest_first_map", &KestravaExporter::largest_first_map, py::arg("layer_steps"),
           py::arg("layer_blocks"), py::arg("total_blocks"),
           "Largest-first placement of the planned layers' buffers in the arena: layer name -> first block. Called "
           "by memory_map.",
           "Largest-first placement of the planned layers' buffers in the arena: layer name -> first block. Called "
           "by memory_map.")
      .def(
          "memory_map",
          [](KestravaExporter &self, py::object graph, py::object block_size, py::object opt_map, py::object save_map,
             py::object save_layers) {
            // OpGraph is not registered in this module, so the cast depends on another module
            // having done so. A graph of another type fails here with a cast error, before any
            // planning starts. block_size is converted as a 64-bit integer.
            return self.memory_map(graph.cast<OpGraph &>(), checked<int64_t>(block_size), opt_map, save_map,
                                   save_layers);
          },
          py::arg("graph"), py::arg("block_size"), py::arg("opt_map"), py::arg("save_map"), py::arg("save_layers"),
          "Plans the activation memory of the graph in blocks of block_size bytes, marks every planned node with its "
          "block and returns the block count; prints its statistics.",
          "Plans the activation memory of the graph in blocks of block_size bytes, marks every planned node with its "
          "block and returns the block count; prints its statistics.")
      .def("validate_model", &KestravaExporter::validate_model,
           "Checks the quantisation scales of the graph before anything is written.",
           "Checks the quantisation scales of the graph before anything is written.")
      .def(
          "_run_to_file",
          [](KestravaExporter &e) { return kestrava::own_memory([&] { return FileImage{e.build()}; }); },
          py::call_guard<kestrava::Busy>(),
          "run() for a file the package writes itself: the file's image, its large constant arrays copied only as "
          "it is written (Output.commit takes its pieces()).")
      .def("run", kestrava::own_memory_of(&KestravaExporter::run), py::call_guard<kestrava::Busy>(),
           "Writes the model and returns the bytes of the bxn file. Changes the graph in place (copy nodes, planned "
           "blocks).",
           "Writes the model and returns the bytes of the bxn file. Changes the graph in place (copy nodes, planned "
           "blocks).");
}
