// The attribute readers of handler_steps.hpp: each looks at the field of the
// AttrValue that is set and reads it when its value converts exactly to the
// kind wanted; else one line names the node, its op, the attribute and the
// field.
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "handler_steps.hpp"

namespace kestrava::corvish {

namespace {

using VC = ir::AttrValue::ValueCase;

// The phrase ends the sentence built in refuse_attr_kind ("which does not read as an integer"), so
// each one carries its own article.
const char *kind_text(AttrKind kind) {
  switch (kind) {
    case AttrKind::kInt: return "an integer";
    case AttrKind::kFloat: return "a real number";
    case AttrKind::kBool: return "a boolean";
    case AttrKind::kText: return "text";
    case AttrKind::kInts: return "a list of integers";
    case AttrKind::kShapes: return "a list of shapes";
    case AttrKind::kType: return "an element type";
    case AttrKind::kShape: return "a shape";
    case AttrKind::kTensor: return "a tensor";
    case AttrKind::kAny: return "a value";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new AttrKind gets no phrase.
  return "a value";
}

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

// The integer d stands for, or nothing where it has a fraction, is infinite or NaN, or lies
// outside int64. The bounds are uneven because -2^63 is itself an int64 while 2^63 is not. They
// have to be tested before the cast, which is undefined for a value out of range. So 3.0 gives 3,
// and 3.5 and 2^63 give nothing.
std::optional<int64_t> whole(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
  return static_cast<int64_t>(d);
}

// An unset value reads as 0, as in the other converters, which give their own zero or empty value.
// A set field of another kind gives nullopt, which attr_converts turns into a refusal.
std::optional<int64_t> as_int(const ir::AttrValue &v) {
  switch (v.value_case()) {
    case VC::VALUE_NOT_SET: return 0;
    case VC::kI: return v.i();
    case VC::kF: return whole(v.f());
    case VC::kB: return v.b() ? 1 : 0;
    default: return std::nullopt;
  }
}

// An integer converts to a real number (the IR's f is 32 bits) when the
// 32-bit value holds it exactly.
std::optional<double> as_float(const ir::AttrValue &v) {
  // No float case can fail, as a double holds every 32-bit value, infinities and NaN included.
  switch (v.value_case()) {
    case VC::VALUE_NOT_SET: return 0.0;
    case VC::kF: return static_cast<double>(v.f());
    case VC::kI: {
      const float f = static_cast<float>(v.i());
      // The round trip through float shows whether the integer survived: 16777217 (2^24 + 1)
      // becomes 16777216 and is refused, while 16777216 passes. The magnitude is tested first
      // because the largest int64 rounds up to 2^63, which cannot be cast back.
      if (std::fabs(static_cast<double>(f)) >= kTwo63 || static_cast<int64_t>(f) != v.i()) return std::nullopt;
      return static_cast<double>(f);
    }
    case VC::kB: return v.b() ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

// Numbers count as a boolean only when they are exactly 0 or 1; 2, 0.5 and NaN give nullopt
// instead of being taken as true.
std::optional<bool> as_bool(const ir::AttrValue &v) {
  switch (v.value_case()) {
    case VC::VALUE_NOT_SET: return false;
    case VC::kB: return v.b();
    case VC::kI:
      if (v.i() == 0 || v.i() == 1) return v.i() == 1;
      return std::nullopt;
    case VC::kF:
      if (v.f() == 0.0f || v.f() == 1.0f) return v.f() == 1.0f;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A list of integers: the list's integers, or its real numbers when each is
// whole; a list holding entries of any other kind (or integers and real
// numbers both) is none.
std::optional<std::vector<int64_t>> as_ints(const ir::AttrValue &v) {
  if (v.value_case() == VC::VALUE_NOT_SET) return std::vector<int64_t>{};
  if (v.value_case() != VC::kList) return std::nullopt;
  const auto &l = v.list();
  if (l.s_size() || l.b_size() || l.type_size() || l.shape_size() || l.tensor_size()) return std::nullopt;
  // The two kinds sit in separate repeated fields, so their order relative to each other is not
  // recorded and one sequence could not be rebuilt from both.
  if (l.i_size() && l.f_size()) return std::nullopt;
  std::vector<int64_t> out(l.i().begin(), l.i().end());
  for (float f : l.f()) {
    auto w = whole(f);
    // One entry that is not whole refuses the entire list: [1.0, 2.0] gives 1, 2, but [1.0, 2.5]
    // gives nothing.
    if (!w) return std::nullopt;
    out.push_back(*w);
  }
  return out;
}

// True for an unset value and for an empty list as well, since it only rules out entries of other
// kinds. Callers then see zero shapes.
bool only_shapes(const ir::AttrValue &v) {
  if (v.value_case() == VC::VALUE_NOT_SET) return true;
  if (v.value_case() != VC::kList) return false;
  const auto &l = v.list();
  return !(l.s_size() || l.i_size() || l.f_size() || l.b_size() || l.type_size() || l.tensor_size());
}

// Makes bytes from a model fit for a one-line message: anything but printable ASCII, and the quote
// and backslash themselves, becomes \xNN. The limit of 60 counts input bytes, so the text can be
// longer once escaped; a cut is shown by dots before the closing quote.
std::string quoted(const std::string &bytes) {
  std::string out = "\"";
  const size_t shown = std::min<size_t>(bytes.size(), 60);
  for (size_t k = 0; k < shown; ++k) {
    // Through a plain char, which may be signed, a byte such as 0xc3 could turn negative and be
    // printed with leading f digits that overrun the two wanted.
    const unsigned char c = static_cast<unsigned char>(bytes[k]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (bytes.size() > shown ? "...\"" : "\"");
}

template <typename T>
std::string list_text(const T &items) {
  std::string s = "[";
  int k = 0;
  for (const auto &x : items) {
    // Tested before the ninth entry is written, so a list of exactly eight closes normally and a
    // longer one shows eight and then the dots.
    if (k == 8) return s + ", ...]";
    if (k++) s += ", ";
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, float>) {
      char buf[32];
      // Nine significant digits are enough to tell any two 32-bit floats apart.
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
      s += buf;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
      s += quoted(x);
    } else {
      // Booleans in a list come through here too and read as 1 and 0, unlike a single boolean,
      // which attr_value_text writes as true or false.
      s += std::to_string(x);
    }
  }
  return s + "]";
}

std::string dims_text(const ir::TensorShape &shape) {
  if (shape.unknown_rank()) return "a shape of unknown rank";
  std::vector<int64_t> dims;
  for (const auto &d : shape.dim()) dims.push_back(d.size());
  return shape_text(dims);
}

// Shapes are matched by position, and an unknown rank equals only another unknown rank, not a
// shape with no dimensions. Sizes are compared as stored, with no value standing for "any".
bool same_shapes(const google::protobuf::RepeatedPtrField<ir::TensorShape> &a,
                 const google::protobuf::RepeatedPtrField<ir::TensorShape> &b) {
  if (a.size() != b.size()) return false;
  for (int k = 0; k < a.size(); ++k) {
    const ir::TensorShape &x = a.Get(k), &y = b.Get(k);
    if (x.unknown_rank() != y.unknown_rank() || x.dim_size() != y.dim_size()) return false;
    for (int d = 0; d < x.dim_size(); ++d)
      if (x.dim(d).size() != y.dim(d).size()) return false;
  }
  return true;
}

}  // namespace

const char *attr_field(const ir::AttrValue &v) {
  switch (v.value_case()) {
    case VC::kList: return "list";
    case VC::kS: return "s";
    case VC::kI: return "i";
    case VC::kF: return "f";
    case VC::kB: return "b";
    case VC::kType: return "type";
    case VC::kShape: return "shape";
    case VC::kTensor: return "tensor";
    default: return "";
  }
}

// Text for messages only, kept short by the limits in quoted and list_text; tensors and lists of
// element types are named without their contents.
std::string attr_value_text(const ir::AttrValue &v) {
  switch (v.value_case()) {
    case VC::kS: return quoted(v.s());
    case VC::kI: return std::to_string(v.i());
    case VC::kF: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v.f()));
      return buf;
    }
    case VC::kB: return v.b() ? "true" : "false";
    case VC::kType: return "element type " + std::to_string(v.type());
    case VC::kShape: return dims_text(v.shape());
    case VC::kTensor: return "a tensor";
    case VC::kList: {
      const auto &l = v.list();
      // The first kind found in this order is the one shown, so a list holding both integers and
      // real numbers prints its integers alone.
      if (l.i_size()) return list_text(l.i());
      if (l.f_size()) return list_text(l.f());
      if (l.s_size()) return list_text(l.s());
      if (l.b_size()) return list_text(l.b());
      if (l.type_size()) return "a list of element types";
      if (l.shape_size()) {
        std::string t = "[";
        for (int k = 0; k < l.shape_size(); ++k) {
          if (k == 8) return t + ", ...]";
          t += (k ? ", " : "") + dims_text(l.shape(k));
        }
        return t + "]";
      }
      if (l.tensor_size()) return "a list of tensors";
      return "[]";
    }
    default: return "nothing";
  }
}

// The test has to agree with the readers below: they dereference the converters' results on the
// strength of a true answer here. Unset passes for every kind, and the reader then returns zero,
// false, an empty list or the field's protobuf default.
bool attr_converts(const ir::AttrValue &v, AttrKind kind) {
  if (v.value_case() == VC::VALUE_NOT_SET) return true;
  switch (kind) {
    case AttrKind::kInt: return as_int(v).has_value();
    case AttrKind::kFloat: return as_float(v).has_value();
    case AttrKind::kBool: return as_bool(v).has_value();
    case AttrKind::kText: return v.value_case() == VC::kS;
    case AttrKind::kInts: return as_ints(v).has_value();
    case AttrKind::kShapes: return only_shapes(v);
    case AttrKind::kType: return v.value_case() == VC::kType;
    case AttrKind::kShape: return v.value_case() == VC::kShape;
    case AttrKind::kTensor: return v.value_case() == VC::kTensor;
    case AttrKind::kAny: return true;
  }
  return false;
}

// Has to leave by an exception, since checked returns the value straight after calling it.
void refuse_attr_kind(const IRNode &node, const std::string &name, const ir::AttrValue &v, AttrKind kind) {
  raise_value_error(shown_name(node.op()) + " node " + shown_name(node.name()) + ": its attribute '" + shown_name(name) +
                    "' holds " + attr_value_text(v) + " in the field " + attr_field(v) + ", which does not read as " +
                    kind_text(kind));
}

namespace {
// The gate that the attr_ readers and recorded_shapes go through. It returns the reference attr
// gave, so what attr_s and attr_tensor hand out lasts no longer than that value.
const ir::AttrValue &checked(const IRNode &node, const std::string &name, AttrKind kind) {
  const ir::AttrValue &v = attr(node, name);
  if (!attr_converts(v, kind)) refuse_attr_kind(node, name, v, kind);
  return v;
}
}  // namespace

// The node is described by whatever the record offers: "node 'c1' (op 'Conv')", "a node of op
// 'Conv'" when the name is empty, or "without an op" when that key is absent. An op that is not a
// str is passed over in silence.
void refuse_missing_key(const py::dict &record, const char *key, std::string_view name) {
  // A borrowed reference, not to be released here; null when the key is absent.
  PyObject *op = PyDict_GetItemString(record.ptr(), "op");
  std::string whose = name.empty() ? std::string("a node") : "node '" + shown_name(name) + "'";
  if (op && PyUnicode_Check(op))
    whose += (name.empty() ? " of op '" : " (op '") + shown_name(py::str(op).cast<std::string>()) +
             (name.empty() ? "'" : "')");
  else if (!op)
    whose += name.empty() ? " without an op" : " (without an op)";
  raise_key_error(py::str(key), whose + " holds no '" + std::string(key) + "'");
}

// For a caller that has already established the kind, for instance with attr_converts. There is no
// node here to name, so a mismatch is reported as a logic_error, a mistake in the program and not
// in the model.
int64_t attr_value_i(const ir::AttrValue &v) {
  auto i = as_int(v);
  if (!i) throw std::logic_error("corvish: attr_value_i of a value that is no integer");
  return *i;
}
std::vector<int64_t> attr_value_ints(const ir::AttrValue &v) {
  auto l = as_ints(v);
  if (!l) throw std::logic_error("corvish: attr_value_ints of a value that is no list of integers");
  return *l;
}

// In noted, -1 and 0 match any size; in computed they have no such meaning. Thus [-1, 0, 224]
// agrees with [1, 3, 224], but [-1, 224] does not, because the ranks must be equal.
bool noted_shape_is(const std::vector<int64_t> &noted, const std::vector<int64_t> &computed) {
  if (noted.size() != computed.size()) return false;
  for (size_t d = 0; d < noted.size(); ++d)
    if (noted[d] != -1 && noted[d] != 0 && noted[d] != computed[d]) return false;
  return true;
}

// The caller has judged the value and passes the accepted one as text in expected, which completes
// "only ... is".
void refuse_restated(const IRNode &node, const std::string &name, const ir::AttrValue &v, const std::string &expected) {
  raise_value_error(shown_name(node.op()) + " node " + shown_name(node.name()) + ": its attribute '" + shown_name(name) +
                    "' holds " + attr_value_text(v) + ", which is not converted; only " + expected + " is");
}

// The optional is dereferenced untested because checked has already run the same conversion and
// thrown if it gave nothing; the same holds for attr_f, attr_b and attr_list_i.
int64_t attr_i(const IRNode &node, const std::string &name) { return *as_int(checked(node, name, AttrKind::kInt)); }
double attr_f(const IRNode &node, const std::string &name) { return *as_float(checked(node, name, AttrKind::kFloat)); }
bool attr_b(const IRNode &node, const std::string &name) { return *as_bool(checked(node, name, AttrKind::kBool)); }
const std::string &attr_s(const IRNode &node, const std::string &name) {
  return checked(node, name, AttrKind::kText).s();
}
std::vector<int64_t> attr_list_i(const IRNode &node, const std::string &name) {
  return *as_ints(checked(node, name, AttrKind::kInts));
}
const ir::LiteralTensor &attr_tensor(const IRNode &node, const std::string &name) {
  return checked(node, name, AttrKind::kTensor).tensor();
}
int attr_type(const IRNode &node, const std::string &name) { return checked(node, name, AttrKind::kType).type(); }
// MMdnn's DarkNet front end writes the shapes under "_output_shape"; a node
// that carries both names must record the same shapes under each.
const google::protobuf::RepeatedPtrField<ir::TensorShape> &recorded_shapes(const IRNode &node) {
  const ir::AttrValue &plural = checked(node, "_output_shapes", AttrKind::kShapes);
  const ir::AttrValue &singular = checked(node, "_output_shape", AttrKind::kShapes);
  // With neither name set, this returns the empty list of an unset value, so callers get no shapes
  // and no error.
  if (singular.value_case() == VC::VALUE_NOT_SET) return plural.list().shape();
  // An empty list that is set still counts as a record: [] under one name and [[1, 3]] under the
  // other are refused as different.
  if (plural.value_case() != VC::VALUE_NOT_SET && !same_shapes(plural.list().shape(), singular.list().shape()))
    raise_value_error(node.op() + " node " + shown_name(node.name()) + " records its output shapes twice, " +
                      attr_value_text(plural) + " in _output_shapes and " + attr_value_text(singular) +
                      " in _output_shape, which differ");
  return singular.list().shape();
}

}  // namespace kestrava::corvish
