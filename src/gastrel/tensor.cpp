// export_tensor: one parameter or constant-data Tensor table.
#include <Python.h>

#include "exporter.hpp"
#include "kestrava/pyhelpers.hpp"
#include "numpy_types.hpp"

namespace kestrava {

namespace {

// Says which data slot of the Tensor table receives the data vector: export_tensor_table picks the
// value while it looks at the data, then turns it into slots 2 (str) to 7 (f32) once the table is
// open. none leaves all six empty; unsupported marks an element kind without a slot and raises
// before the table starts.
enum class DataField { none, str, raw, i8, i16, i32, f32, unsupported };

// A str passes this test too, since it is a Sequence, so callers that treat text as one value must
// check for it first.
bool is_sequence(const py::handle &v) {
  // Never destroyed (see numpy_types.cpp).
  static py::object &sequence_abc = *new py::object(py::module_::import("collections.abc").attr("Sequence"));
  static py::object &mapping_abc = *new py::object(py::module_::import("collections.abc").attr("Mapping"));
  return py::isinstance(v, sequence_abc) && !py::isinstance(v, mapping_abc);
}

// Plain integer or boolean (numpy's typed integers are not integers here).
bool is_plain_int(const py::handle &v) { return PyLong_Check(v.ptr()); }
// Real: Python float, which includes numpy's float64 typed scalar.
bool is_plain_real(const py::handle &v) { return PyFloat_Check(v.ptr()); }

// A vector holding the one value `v`.
template <class T>
uint32_t one_value_vector(BetterBuilder &b, T v) {
  // The value arrives already converted, so nothing can raise from a conversion while the vector
  // is open.
  b.start_vector(sizeof(T), 1, sizeof(T));
  b.prepend<T>(v);
  return b.end_vector(1);
}

// A vector of convert(item) for each item, in order; every item is
// converted before the vector is started.
template <class T, class Convert>
uint32_t converted_vector(BetterBuilder &b, const std::vector<py::object> &items, Convert convert) {
  // A conversion may raise on any item; collecting the results first means such a failure leaves
  // no half-built vector in the builder.
  std::vector<T> vals;
  vals.reserve(items.size());
  for (const auto &it : items) vals.push_back(convert(it));
  const size_t n = vals.size();
  b.start_vector(sizeof(T), n, sizeof(T));
  // The builder grows towards the front, so the last item goes in first: for three items the order
  // is 2, 1, 0, and a reader sees 0, 1, 2. The test comes before the decrement, so n = 0 skips the
  // body.
  for (size_t i = n; i-- > 0;) b.prepend<T>(vals[i]);
  return b.end_vector(n);
}

uint32_t one_entry_shape(BetterBuilder &b) { return one_value_vector<int32_t>(b, 1); }

// The handles are borrowed: the caller keeps the texts alive during the call. Strings are written
// first and only their offsets are collected, because a string cannot be created inside an open
// vector.
uint32_t string_vector(BetterBuilder &b, const std::vector<py::handle> &items) {
  std::vector<uint32_t> offs;
  offs.reserve(items.size());
  for (const auto &s : items) {
    Py_ssize_t len = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!utf8) throw_as_own();  // (a text with a lone surrogate)
    offs.push_back(b.create_string(std::string_view(utf8, static_cast<size_t>(len))));
  }
  return offset_vector(b, offs);
}

// A value's type as a message names it: "numpy.int32" for NumPy's.
std::string type_name_of(const py::handle &v) {
  // A borrowed handle is enough here, as v keeps its own type alive.
  py::handle t = py::type::of(v);
  std::string module = py::str(t.attr("__module__")).cast<std::string>();
  std::string name = py::str(t.attr("__name__")).cast<std::string>();
  return module == "builtins" ? name : module + "." + name;
}

// What is wrong with the value a Tensor table was given, by the value
// itself (the failure `e` of writing it): which tensor, what it holds and
// what a bxn tensor holds instead.
std::string tensor_failure(const std::string &tensor_name, const py::object &shape, const py::object &data,
                           bool in_shape, py::error_already_set &e) {
  const std::string tensor = "its tensor " + quoted_name(tensor_name);
  // A shape failure happens before the data is looked at, so it is reported without judging the
  // data.
  if (in_shape) return tensor + ": its " + shape_fault(shape);
  static const std::string kinds =
      "a bxn tensor holds text, a Python integer (of 16 bits) or real (float32), a NumPy array of int8, uint8, "
      "int16, int32 or float32, or a list of texts, of integers or of reals";
  if (numpy::is_ndarray(data)) {
    const std::string type = element_type_name(data.attr("dtype"));
    const numpy::ElementKind kind = numpy::element_kind(data.attr("dtype"));
    // These are the five kinds that have a data slot in export_tensor_table, and the two lists
    // must agree. An array of such a kind failed for some other reason than its type, so the
    // error's own text is quoted.
    if (kind == numpy::ElementKind::i8 || kind == numpy::ElementKind::u8 || kind == numpy::ElementKind::i16 ||
        kind == numpy::ElementKind::i32 || kind == numpy::ElementKind::f32)
      return tensor + " holds " + type + " values (an array of shape " +
             shown_value(data.attr("shape"), 80) + "), which cannot be written (" +
             py::str(e.value()).cast<std::string>() + ")";
    return tensor + " holds " + type + " values (an array of shape " +
           shown_value(data.attr("shape"), 80) + "), which " +
           (type.find('>') != std::string::npos ? "are stored big-endian; " : "") +
           "a bxn tensor cannot hold: it holds int8, uint8, int16, int32 or float32 values";
  }
  if (e.matches(PyExc_OverflowError)) {
    // Picks between the int16 and the float32 wording. For a list the first item decides, because
    // items are converted only after all of them proved to be integers or all reals; the length
    // test keeps an empty list from being indexed.
    const bool integers = PyLong_Check(data.ptr()) ||
                          (!py::isinstance<py::str>(data) && py::isinstance<py::sequence>(data) && py::len(data) > 0 &&
                           PyLong_Check(py::sequence(py::reinterpret_borrow<py::object>(data))[0].ptr()));
    return tensor + " holds " + shown_value(data, 80) + ", " +
           (integers ? "which a bxn parameter cannot hold: its integers lie between -32768 and 32767 (int16)"
                     : "which a bxn parameter cannot hold: its reals are float32 numbers, at most 3.4e38 in size");
  }
  // The type is acceptable but the value is not, for instance a text with a lone surrogate, so the
  // message repeats the error's own words.
  if (py::isinstance<py::str>(data) || PyLong_Check(data.ptr()) || PyFloat_Check(data.ptr()))
    return tensor + " holds " + shown_value(data, 80) + ", which cannot be written (" +
           py::str(e.value()).cast<std::string>() + ")";
  if (is_sequence(data)) {
    std::string types;
    for (auto item : data) {
      const std::string t = type_name_of(item);
      // Each type is listed once, in order of appearance: [1, 2.0, 3] gives 'int', 'float'.
      // Searching with the quotes included keeps a name from matching inside a longer one.
      if (types.find("'" + t + "'") == std::string::npos) types += (types.empty() ? "'" : ", '") + t + "'";
    }
    return tensor + " holds a list of items of type " + types + " (" + shown_value(data, 80) +
           "), which a bxn tensor cannot hold: a list in it holds texts only, integers only or reals only";
  }
  return tensor + " is given a value of type " + quoted_text(type_name_of(data)) + ", which no bxn tensor holds as it is: " + kinds;
}

}  // namespace

uint32_t KestravaExporter::export_tensor(BetterBuilder &b, const std::string &tensor_name, const py::object &shape,
                                         const py::object &data) {
  // The writer's refusal of a value (its type or range, which the table
  // checks) is noted with what the tensor was given and what a bxn tensor
  // holds instead; the error itself stays what it is. Any other exception
  // passes as it is: it says nothing of the value.
  bool in_shape = false;
  try {
    return export_tensor_table(b, tensor_name, shape, data, in_shape);
  } catch (py::error_already_set &e) {
    // Testing for Exception leaves out KeyboardInterrupt and SystemExit, and running out of memory
    // is no fault of the value.
    if (is_own(e) && e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError))
      add_error_note(e, tensor_failure(tensor_name, shape, data, in_shape, e));
    throw;
  }
}

// Writes the name, shape and data first and the table last, since a FlatBuffers table can only
// point at finished children. A given shape holds only for arrays or when there is no data; text,
// numbers and sequences replace it with their own count. in_shape is true on exit only if writing
// the given shape raised.
uint32_t KestravaExporter::export_tensor_table(BetterBuilder &b, const std::string &tensor_name,
                                               const py::object &shape, const py::object &data, bool &in_shape) {
  b.require_not_nested();
  uint32_t name_off = b.create_string(tensor_name);
  uint32_t shape_off = 0;
  bool has_shape = false;
  uint32_t data_off = 0;
  DataField field = DataField::none;

  if (!shape.is_none()) {
    in_shape = true;
    shape_off = int32_vector(b, shape);
    in_shape = false;
    has_shape = true;
  }

  if (!data.is_none()) {
    if (py::isinstance<py::str>(data)) {
      // Replaces the offset of any shape given: shape (2, 3) with the text "a" is stored as [1].
      // The earlier vector stays in the buffer, but the table does not point to it.
      shape_off = one_entry_shape(b);
      has_shape = true;
      data_off = string_vector(b, {data});
      field = DataField::str;
    } else if (is_plain_int(data)) {
      shape_off = one_entry_shape(b);
      has_shape = true;
      // The element type is deduced from what to_int16 returns, so it has to stay the 16-bit type
      // that slot 5 holds.
      data_off = one_value_vector(b, to_int16(data));
      field = DataField::i16;
    } else if (is_plain_real(data)) {
      shape_off = one_entry_shape(b);
      has_shape = true;
      data_off = one_value_vector(b, checked_float32(data));
      field = DataField::f32;
    } else if (numpy::is_ndarray(data)) {
      py::object dtype = data.attr("dtype");
      numpy::ElementKind kind = numpy::element_kind(dtype);
      if (kind == numpy::ElementKind::other) raise_value_error_with("Numpy NDArray has unsupported type:", dtype);
      switch (kind) {
        case numpy::ElementKind::i8: field = DataField::i8; break;
        // Unsigned bytes have no typed slot of their own and go into the raw one.
        case numpy::ElementKind::u8: field = DataField::raw; break;
        case numpy::ElementKind::i16: field = DataField::i16; break;
        case numpy::ElementKind::i32: field = DataField::i32; break;
        case numpy::ElementKind::f32: field = DataField::f32; break;
        default: field = DataField::unsupported; break;
      }
      // A given shape wins over the array's own and is not compared with it here: a (2, 3) array
      // with shape (6,) is stored as [6]. export_svm passes None and so gets the array's shape.
      if (!has_shape) {
        shape_off = int32_vector(b, data.attr("shape"));
        has_shape = true;
      }
      if (field == DataField::unsupported)
        // Checked before the data is copied: nothing of the write is used
        // after this error.
        raise_value_error_with("Tensor data is unsupported:", py::type::of(data));
      data_off = numpy::copy_array_vector(b, data);
    } else if (is_sequence(data)) {
      py::sequence seq = py::reinterpret_borrow<py::sequence>(data);
      size_t n = py::len(seq);
      // Owned references, fetched once, so the type checks and the conversions below see the same
      // objects.
      std::vector<py::object> items;
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.push_back(seq[i]);
      shape_off = one_value_vector<int32_t>(b, static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n));
      has_shape = true;
      // All three start true, so an empty sequence counts as texts and gives an empty string
      // vector with shape [0]. A mix such as [1, 2.0] clears all three and is refused.
      bool all_str = true, all_int = true, all_real = true;
      for (const auto &it : items) {
        all_str = all_str && py::isinstance<py::str>(it);
        all_int = all_int && is_plain_int(it);
        all_real = all_real && is_plain_real(it);
      }
      if (all_str) {
        std::vector<py::handle> hs(items.begin(), items.end());
        data_off = string_vector(b, hs);
        field = DataField::str;
      } else if (all_int) {
        data_off = converted_vector<int16_t>(b, items, [](const py::object &it) { return to_int16(it); });
        field = DataField::i16;
      } else if (all_real) {
        data_off = converted_vector<float>(b, items, [](const py::object &it) { return checked_float32(it); });
        field = DataField::f32;
      } else {
        raise_value_error_with("Sequence has inconsistent or unsupported data:", py::type::of(data));
      }
    } else {
      raise_value_error_with("Unsupported data type:", py::type::of(data));
    }
  }

  // Slot 0 is the name, 1 the shape and 2 to 7 the data by type. The numbers must match the field
  // order of the Tensor table in the schema, or readers would take one field for another.
  b.start_object(8);
  b.add_offset_slot(0, name_off);
  if (has_shape) b.add_offset_slot(1, shape_off);
  // At most one data slot is filled, so a reader learns the element type from which one is
  // present.
  switch (field) {
    case DataField::str: b.add_offset_slot(2, data_off); break;
    case DataField::raw: b.add_offset_slot(3, data_off); break;
    case DataField::i8: b.add_offset_slot(4, data_off); break;
    case DataField::i16: b.add_offset_slot(5, data_off); break;
    case DataField::i32: b.add_offset_slot(6, data_off); break;
    case DataField::f32: b.add_offset_slot(7, data_off); break;
    default: break;
  }
  return b.end_object();
}

}  // namespace kestrava
