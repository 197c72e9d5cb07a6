// Steps shared by the float operator and shape handler families.
#include "family_steps.hpp"

#include <cmath>

namespace kestrava::pilvane::fam {

// For {2, -1, 3} the result is 6: the unknown size is passed over, not multiplied in. An empty
// shape, or one of unknown sizes alone, gives 1, and a size of 0 gives 0.
int64_t known_volume(const Node &node, const std::vector<int64_t> &shape) {
  int64_t v = 1;
  for (int64_t s : shape)
    if (s >= 0) v = mul(node, v, s);
  return v;
}

std::vector<int64_t> const_ints(const Node &node, size_t k, const char *role) {
  Input in = node.input(k);
  if (!has_value(in.record))
    node.fail(std::string(role) + " input " + quoted_name(in.name) +
              " is computed at run time; it must be a constant (an initializer or a value known at import)");
  py::object value = in.record["np_tensor"];
  py::object kind = value.attr("dtype").attr("kind");
  // NumPy's kinds "i" and "u" are the signed and unsigned integers; booleans ("b") are refused
  // along with floats.
  if (!kind.equal(py::str("i")) && !kind.equal(py::str("u")))
    node.fail(std::string(role) + " input " + quoted_name(in.name) + " does not hold integers");
  try {
    return int_vector(value);
  } catch (py::error_already_set &e) {
    // An unsigned 64-bit element such as 2^63 passes the kind check yet has no int64_t. That
    // overflow alone becomes a message naming the input; other Python errors go on as they are.
    if (!e.matches(PyExc_OverflowError)) throw;
    rethrow_unless_own(e);
    node.fail(std::string(role) + " input " + quoted_name(in.name) + " holds a value beyond the 64-bit integers");
  }
}

// Fixes the number of dimensions only. Entries may still be unknown (below 0), so callers test a
// size before they compare it, as import_Gemm does with its inner dimensions.
std::vector<int64_t> shape_of_rank(const Node &node, const Input &in, size_t rank, const char *what) {
  std::vector<int64_t> s = shape_of(in.record);
  if (s.size() != rank)
    node.fail(std::string("takes ") + what + "; input " + quoted_name(in.name) + " has " + std::to_string(s.size()) +
              " dimensions");
  return s;
}

std::string add_constant(const Node &node, const std::string &name, const py::object &value,
                         const py::object &datatype) {
  // The shape is read off the array itself, so the record and its value cannot disagree on it. The
  // datatype is stored as the caller gives it.
  py::dict attrs = new_record("constant", datatype, py::str("none"), copy_list(value.attr("shape")));
  attrs["np_tensor"] = value;
  add_node(node.self, name, attrs);
  return name;
}

bool folds_real(const Input &x) {
  return has_value(x.record) && py::str(x.record["np_tensor"].attr("dtype").attr("kind")).cast<std::string>() == "f";
}

void add_folded(const Node &node, const Input &x, const std::vector<int64_t> &shape,
                const std::function<py::object()> &compute) {
  py::object datatype = x.record["np_tensor"].attr("dtype");
  // Has to come before compute(), so that an oversized result is refused before NumPy allocates
  // it.
  check_fold_size(node, shape, datatype);
  py::object state = numpy().attr("errstate")(py::arg("all") = "ignore");
  // The context manager is entered by hand, so both ways out below must call __exit__, or "ignore"
  // would stay in force for the rest of the program.
  state.attr("__enter__")();
  py::object value;
  try {
    value = compute();
  } catch (...) {
    state.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  state.attr("__exit__")(py::none(), py::none(), py::none());
  add_constant(node, node.name(), numpy().attr("asarray")(value, datatype), datatype);
}

py::dict add_reshape(const Node &node, const Input &x, const std::vector<int64_t> &shape, bool quantisation,
                     const std::string &name) {
  py::dict attrs = new_record("reshape", x.record["datatype"], py::str("none"), int_list(shape));
  attrs["input"] = pystr(x.name);
  py::dict record = node.add(name.empty() ? node.name() : name, attrs, {x.name});
  if (quantisation) copy_quantisation(x.record, record);
  // With np_tensor on the new record, later handlers see the reshape as a constant and can fold it
  // in turn.
  if (has_value(x.record)) record["np_tensor"] = x.record["np_tensor"].attr("reshape")(int_list(shape));
  return record;
}

py::object spatial_format(const Input &x) {
  py::object fmt = x.record["format"];
  // Only the "none" tag is replaced here, while nchw_format overrides whatever tag a 4-D input
  // has.
  if (py::len(x.record["output_shape"]) == 4 && fmt.equal(py::str("none"))) return py::str("nchw");
  return fmt;
}

py::object nchw_format(const Input &x) {
  if (py::len(x.record["output_shape"]) == 4) return py::str("nchw");
  return x.record["format"];
}

py::object np_dtype(const char *name) { return numpy().attr("dtype")(name); }

bool is_dtype(const py::handle &datatype, const char *name) {
  return py::reinterpret_borrow<py::object>(datatype).equal(np_dtype(name));
}

py::object one_element(double value, const py::object &datatype) {
  py::list l;
  l.append(value);
  // The explicit datatype matters to callers that multiply by this array: float32 weights times a
  // float32 element stay float32.
  return numpy().attr("array")(l, datatype);
}

py::object one_element(const Node &node, double value, const py::object &datatype) {
  py::object dtype = numpy().attr("dtype")(datatype);
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind == "i" || kind == "u" || kind == "b") {
    // numpy.iinfo takes no boolean type, so uint8 supplies the lower bound 0 and the upper bound
    // is set to 1 by hand.
    py::object info = numpy().attr("iinfo")(kind == "b" ? np_dtype("uint8") : dtype);
    const double lo = info.attr("min").cast<double>(), hi = kind == "b" ? 1.0 : info.attr("max").cast<double>();
    // The bound is hi + 1.0, exclusive, because int64's maximum rounds up to 2^63 as a double:
    // value <= hi would let 2^63 through. For int8, 127.5 passes and 128 is refused.
    if (!std::isfinite(value) || !(value >= lo && value < hi + 1.0))
      node.fail("needs the constant " + py::repr(py::float_(value)).cast<std::string>() +
                ", which its input's element type " + py::str(dtype).cast<std::string>() + " cannot hold");
  }
  return one_element(value, datatype);
}

}  // namespace kestrava::pilvane::fam
