// The node accessor of handler_steps.hpp: one place that checks kinds,
// positions and absence of what a handler reads from an ONNX node.
#include "handler_steps.hpp"

#include "kestrava/fold_limit.hpp"

namespace kestrava::pilvane::steps {

namespace {

// input_name returns a reference, so an index past the end needs a string that outlives the call.
// ONNX writes an omitted optional input as an empty name, so both forms of absence look alike to
// callers.
const std::string kEmpty;

// The texts complete "holds ..., expected ..." in the failure messages. The default also covers
// UNDEFINED, which kind_of gives when it finds no value.
const char *kind_name(onnx_pb::AttributeProto::AttributeType t) {
  switch (t) {
    case onnx_pb::AttributeProto::FLOAT: return "a float";
    case onnx_pb::AttributeProto::INT: return "an integer";
    case onnx_pb::AttributeProto::STRING: return "a string";
    case onnx_pb::AttributeProto::TENSOR: return "a tensor";
    case onnx_pb::AttributeProto::FLOATS: return "a list of floats";
    case onnx_pb::AttributeProto::INTS: return "a list of integers";
    default: return "another kind of value";
  }
}

// The kind an attribute holds: its declared type, or, for files that leave
// the type unset, the field that carries a value.
onnx_pb::AttributeProto::AttributeType kind_of(const onnx_pb::AttributeProto &a) {
  // A declared type wins over whatever fields are filled. The tests below ask for presence, so an
  // untyped integer 0 still counts as INT, but an untyped empty list leaves no trace and comes out
  // UNDEFINED.
  if (a.type() != onnx_pb::AttributeProto::UNDEFINED) return a.type();
  if (a.has_f()) return onnx_pb::AttributeProto::FLOAT;
  if (a.has_i()) return onnx_pb::AttributeProto::INT;
  if (a.has_s()) return onnx_pb::AttributeProto::STRING;
  if (a.has_t()) return onnx_pb::AttributeProto::TENSOR;
  if (a.floats_size()) return onnx_pb::AttributeProto::FLOATS;
  if (a.ints_size()) return onnx_pb::AttributeProto::INTS;
  return onnx_pb::AttributeProto::UNDEFINED;
}

}  // namespace

// For rank 4 the accepted axes are -4 to 3: -1 becomes 3, -4 becomes 0, while 4 and -5 are
// refused. Rank 0 has no valid axis.
int64_t normalize_axis(int64_t axis, int64_t rank, const std::string &what) {
  if (axis < -rank || axis >= rank)
    raise_value_error(what + ": axis " + std::to_string(axis) + " is out of range for " + std::to_string(rank) +
                      " dimensions");
  return axis < 0 ? axis + rank : axis;
}

int64_t Node::axis(int64_t value, int64_t rank) const { return normalize_axis(value, rank, describe()); }

// Needs only the shape and the element size, so callers can run it before any array exists. The
// two limits are tested apart, because each has its own message.
void check_fold_size(const Node &node, const std::vector<int64_t> &shape, const py::handle &datatype,
                     const std::string &what) {
  const auto itemsize = numpy().attr("dtype")(datatype).attr("itemsize").cast<uint64_t>();
  // The budget grows with the model: by the rule in the message below, a 1 MiB model gets the 256
  // MiB minimum and a 10 MiB model 640 MiB.
  const uint64_t bytes = folded_bytes(shape, itemsize), budget = fold_budget(node.self.model_bytes);
  const std::string value = what + ", of shape " + py::str(py::tuple(int_list(shape))).cast<std::string>();
  // The file's limit is needed besides the budget: a 64 MiB model has a budget of 4 GiB, more than
  // a bxn file can hold.
  if (!fits_in_bxn(shape, itemsize)) node.fail(value + ", is larger than the 2 GiB a bxn file can hold");
  if (bytes > budget)
    node.fail(value + ", takes " + std::to_string(bytes) + " bytes, more than the " + std::to_string(budget) +
              " a value computed at conversion may take (64 times the model's " + std::to_string(node.self.model_bytes) +
              " bytes, and at least 256 MiB)");
}

namespace {

// Marked noreturn so that the catch blocks of add, sub and mul may end here without a return
// value.
[[noreturn]] void overflow_fail(const Node &node, int64_t a, const char *op, int64_t b) {
  node.fail("its sizes overflow 64-bit arithmetic (" + std::to_string(a) + op + std::to_string(b) + ")");
}

}  // namespace

// SizeOverflow is caught here, where the node and both operands are at hand, so the user reads
// which node failed and on what sum. sub and mul follow the same pattern.
int64_t add(const Node &node, int64_t a, int64_t b) {
  try {
    return Checked::add(a, b);
  } catch (const SizeOverflow &) {
    overflow_fail(node, a, " + ", b);
  }
}

int64_t sub(const Node &node, int64_t a, int64_t b) {
  try {
    return Checked::sub(a, b);
  } catch (const SizeOverflow &) {
    overflow_fail(node, a, " - ", b);
  }
}

int64_t mul(const Node &node, int64_t a, int64_t b) {
  try {
    return Checked::mul(a, b);
  } catch (const SizeOverflow &) {
    overflow_fail(node, a, " * ", b);
  }
}

py::object binary_format(const py::dict &x, const py::dict &y, const py::list &shape) {
  // x when it has the result's shape, else y; but never the tag of an
  // operand of another rank than the result's (a tag names one letter per
  // dimension).
  if (py::object(x["output_shape"]).equal(shape)) return x["format"];
  // Here x was broadcast, so y is asked first and only the rank has to agree. With x [3], y [2, 3]
  // and result [2, 3], y's tag is taken; with x [2, 3], y [3] and result [4, 2, 3], neither fits
  // and the tag is "none".
  for (const py::dict *d : {&y, &x})
    if (py::len((*d)["output_shape"]) == py::len(shape)) return (*d)["format"];
  return py::str("none");
}

std::string shape_text(const std::vector<int64_t> &shape) { return quoted_list(shape); }

std::string element_type_text(const py::handle &dtype) {
  py::object d = numpy().attr("dtype")(dtype);
  // NumPy keeps variable-length strings as Python objects, so kind "O" is reported under ONNX's
  // name for them instead of "object".
  if (py::str(d.attr("kind")).cast<std::string>() == "O") return "STRING";
  return py::str(d).cast<std::string>();
}

void require_kind(const Node &node, const Input &in, const char *kinds, const char *role) {
  // A constant is judged by the type of its array, which is what a handler computes with. The
  // recorded datatype serves only inputs that carry no array.
  py::object dtype = in.record.contains("np_tensor") ? py::object(in.record["np_tensor"].attr("dtype"))
                                                     : py::object(in.record["datatype"]);
  const std::string kind = py::str(numpy().attr("dtype")(dtype).attr("kind")).cast<std::string>();
  // `kinds` is a set of NumPy kind letters: "iufc", as import_Gemm passes, takes signed and
  // unsigned integers, floats and complex numbers, and refuses booleans and strings.
  if (kind.size() == 1 && std::string_view(kinds).find(kind[0]) != std::string_view::npos) return;
  // An 'f' in the set changes only the wording of the message, not what is accepted.
  const bool reals = std::string_view(kinds).find('f') != std::string_view::npos;
  node.fail(std::string("its ") + role + " " + quoted_name(in.name) + " holds " + element_type_text(dtype) +
            " values, where it takes " + (reals ? "numbers" : "integers"));
}

std::string Node::describe() const { return node_label(proto); }

void Node::fail(const std::string &text) const { raise_value_error(describe() + ": " + text); }

const std::string &Node::input_name(size_t k) const {
  // The bound is tested before the cast and the access, because protobuf's indexed accessor must
  // not be called past the end.
  return k < input_count() ? proto.input(static_cast<int>(k)) : kEmpty;
}

// Looks in the graph first, then among the outputs of unsupported nodes, so that the message can
// tell a name nobody gives from one whose producer was not converted. The dict returned is the
// graph's own object with one more reference, not a copy: a change made through it shows in the
// graph.
py::dict Node::record(const std::string &name) const {
  py::handle r = self.graph().find_record(name);
  if (r) return py::reinterpret_borrow<py::dict>(r);
  auto it = self.unsupported_outputs.find(name);
  if (it == self.unsupported_outputs.end())
    fail("its input " + quoted_name(name) + " is no graph input, initializer or output of a node before it");
  fail("its input " + quoted_name(name) + " is given by an unsupported " + it->second + " node");
}

Input Node::input(size_t k) const {
  const std::string &n = input_name(k);
  // Missing means an empty name or an index past the end. A name that is present but unknown fails
  // in record() instead, here as well as in optional_input and input_value.
  if (n.empty()) fail("input " + std::to_string(k) + " is missing");
  return {n, record(n)};
}

std::optional<Input> Node::optional_input(size_t k) const {
  const std::string &n = input_name(k);
  // Only absence gives nullopt, which lets import_Gemm go on without a C; a name that leads
  // nowhere is still an error.
  if (n.empty()) return std::nullopt;
  return Input{n, record(n)};
}

py::object Node::input_value(size_t k) const {
  const std::string &n = input_name(k);
  if (n.empty()) return py::none();
  return value_of(record(n));
}

int64_t Node::declared_rank(size_t k) const {
  const std::string &n = input_name(k);
  // -1 stands for an absent input as well as for one with no declared rank, because 0 is a real
  // answer: the rank of a scalar.
  if (n.empty()) return -1;
  const auto &ranks = self.declared_ranks();
  auto it = ranks.find(n);
  return it == ranks.end() ? -1 : it->second;
}

bool Node::scalar_input(size_t k) const {
  // The rank is tested first for a reason: an absent input gives -1 and stops here, whereas
  // record() would fail on its empty name.
  return declared_rank(k) == 0 && has_value(record(input_name(k)));
}

const std::string &Node::output(size_t k) const {
  // Unlike input_name, an index past the end is an error here and not an empty string. The name
  // returned may itself be empty where the node omits an optional output.
  if (k >= output_count())
    raise_index_error(describe() + ": output " + std::to_string(k) + " is out of range: the node has " +
                      std::to_string(output_count()) + " outputs");
  return proto.output(static_cast<int>(k));
}

const onnx_pb::AttributeProto *Node::attribute(std::string_view name) const {
  const onnx_pb::AttributeProto *found = nullptr;
  // The search runs to the end, so the last of several attributes of one name would win;
  // check_reads refuses such duplicates.
  for (const auto &a : proto.attribute())
    if (a.name() == name) found = &a;
  return found;
}

namespace {

// The attr_ readers that fetch a value go through here. Null means absent and lets the caller use
// its fallback, while an attribute that is present with the wrong kind fails, so a fallback does
// not hide it.
const onnx_pb::AttributeProto *checked(const Node &node, std::string_view name,
                                       std::initializer_list<onnx_pb::AttributeProto::AttributeType> kinds,
                                       const char *wanted) {
  const onnx_pb::AttributeProto *a = node.attribute(name);
  if (!a) return nullptr;
  auto k = kind_of(*a);
  for (auto ok : kinds)
    if (k == ok) return a;
  if (a->has_ref_attr_name() && !a->ref_attr_name().empty())
    node.fail("attribute '" + std::string(name) + "' refers to a function attribute, which is not supported");
  node.fail("attribute '" + std::string(name) + "' holds " + kind_name(k) + ", expected " + wanted);
}

}  // namespace

std::optional<int64_t> Node::attr_int(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::INT}, "an integer");
  if (!a) return std::nullopt;
  return a->i();
}

int64_t Node::attr_int(std::string_view name, int64_t fallback) const { return attr_int(name).value_or(fallback); }

bool Node::attr_flag(std::string_view name, bool fallback) const {
  std::optional<int64_t> v = attr_int(name);
  if (!v) return fallback;
  // A 2 is refused rather than read as true. The fallback is returned before this test and is not
  // checked.
  if (*v != 0 && *v != 1)
    fail("attribute '" + std::string(name) + "' is " + std::to_string(*v) + "; ONNX defines only 0 and 1 for it");
  return *v == 1;
}

std::optional<double> Node::attr_float(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::FLOAT, onnx_pb::AttributeProto::INT}, "a float");
  if (!a) return std::nullopt;
  // The kind decides which field is read, since the other one would give protobuf's default 0. A
  // float is widened as stored: 0.1 arrives as about 0.100000001, not as the double 0.1.
  return kind_of(*a) == onnx_pb::AttributeProto::INT ? static_cast<double>(a->i()) : static_cast<double>(a->f());
}

double Node::attr_float(std::string_view name, double fallback) const { return attr_float(name).value_or(fallback); }

std::optional<std::string> Node::attr_string(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::STRING}, "a string");
  if (!a) return std::nullopt;
  // Strict decoding serves as the UTF-8 test only. The Python string is dropped at once, and the
  // attribute's own bytes are what the caller gets.
  PyObject *text = PyUnicode_DecodeUTF8(a->s().data(), static_cast<Py_ssize_t>(a->s().size()), "strict");
  // Py_XDECREF accepts the null of a failed decoding. Afterwards the pointer is only compared with
  // null, not followed.
  Py_XDECREF(text);
  if (text == nullptr) {
    // The pending error has to go before the message is built, because that calls into Python
    // again.
    PyErr_Clear();  // (the decoder's answer: the bytes are no UTF-8)
    fail("attribute '" + std::string(name) + "' holds " + quoted_repr(py::bytes(a->s())) + ", which is not UTF-8 text");
  }
  return a->s();
}

std::string Node::attr_string(std::string_view name, const std::string &fallback) const {
  return attr_string(name).value_or(fallback);
}

// A typed list without entries gives an empty vector, not nullopt, so the overload with a fallback
// keeps the empty list. attr_floats makes the same distinction.
std::optional<std::vector<int64_t>> Node::attr_ints(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::INTS}, "a list of integers");
  if (!a) return std::nullopt;
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::vector<int64_t> Node::attr_ints(std::string_view name, const std::vector<int64_t> &fallback) const {
  return attr_ints(name).value_or(fallback);
}

std::optional<std::vector<double>> Node::attr_floats(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::FLOATS}, "a list of floats");
  if (!a) return std::nullopt;
  return std::vector<double>(a->floats().begin(), a->floats().end());
}

py::array Node::attr_tensor(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::TENSOR}, "a tensor");
  // There is no fallback for a tensor, so absence is an error here, where the optional readers
  // return nullopt.
  if (!a) fail("attribute '" + std::string(name) + "' is missing");
  return self.tensor_array(a->t());
}

py::object Node::attr_tensor_datatype(std::string_view name) const {
  const auto *a = checked(*this, name, {onnx_pb::AttributeProto::TENSOR}, "a tensor");
  if (!a) fail("attribute '" + std::string(name) + "' is missing");
  return self.tensor_datatype(a->t());
}

namespace {

// The kinds accepted must agree with what the attr_ readers take, or a node could pass check_reads
// and fail later in its handler. A new AttrKind needs a case here and in wanted_name; without one,
// this returns false and the attribute is refused.
bool takes(AttrKind want, onnx_pb::AttributeProto::AttributeType kind) {
  switch (want) {
    case AttrKind::Int: return kind == onnx_pb::AttributeProto::INT;
    // attr_float reads an integer as the number it is.
    case AttrKind::Float: return kind == onnx_pb::AttributeProto::FLOAT || kind == onnx_pb::AttributeProto::INT;
    case AttrKind::String: return kind == onnx_pb::AttributeProto::STRING;
    case AttrKind::Ints: return kind == onnx_pb::AttributeProto::INTS;
    case AttrKind::Floats: return kind == onnx_pb::AttributeProto::FLOATS;
    case AttrKind::Tensor: return kind == onnx_pb::AttributeProto::TENSOR;
  }
  return false;
}

const char *wanted_name(AttrKind want) {
  switch (want) {
    case AttrKind::Int: return "an integer";
    case AttrKind::Float: return "a float";
    case AttrKind::String: return "a string";
    case AttrKind::Ints: return "a list of integers";
    case AttrKind::Floats: return "a list of floats";
    case AttrKind::Tensor: return "a tensor";
  }
  return "";
}

// The empty domain and "ai.onnx" are two spellings of the same ONNX operator domain.
bool onnx_domain(const std::string &d) { return d.empty() || d == "ai.onnx"; }

}  // namespace

// Compares a node with what its handler declares to read, and fails on the first thing the handler
// would otherwise pass over in silence. The order is domain, surplus inputs, surplus outputs, then
// each attribute. Gemm, for example, declares three inputs, so a fourth is refused if it has a
// name.
void check_reads(const Node &node, const NodeReads &reads) {
  const onnx_pb::NodeProto &p = node.proto;
  const bool own = onnx_domain(p.domain());
  bool known = false;
  // Either spelling of ONNX's domain in the list matches either spelling on the node; other
  // domains must match letter for letter.
  for (const char *d : reads.domains) known = known || (onnx_domain(d) ? own : p.domain() == d);
  if (!known) {
    std::string listed;
    for (const char *d : reads.domains)
      listed += std::string(listed.empty() ? "" : " and ") + (onnx_domain(d) ? "ONNX's own" : "'" + std::string(d) + "'");
    node.fail("its domain " + quoted_text(p.domain()) + " is not one whose " + p.op_type() + " the converter knows (it converts " +
              listed + ")");
  }
  // A negative count turns the check off. Empty names past the limit are let through, since they
  // stand for omitted inputs; outputs are treated the same way.
  if (reads.inputs >= 0)
    for (int k = reads.inputs; k < p.input_size(); ++k)
      if (!p.input(k).empty())
        node.fail("its input " + std::to_string(k) + " " + quoted_name(p.input(k)) + " is beyond the " +
                  std::to_string(reads.inputs) + " the converter reads of " + p.op_type());
  if (reads.outputs >= 0)
    for (int k = reads.outputs; k < p.output_size(); ++k)
      if (!p.output(k).empty())
        node.fail("its output " + std::to_string(k) + " " + quoted_name(p.output(k)) + " is beyond the " +
                  std::to_string(reads.outputs) + " the converter gives of " + p.op_type());
  const int64_t set = node.opset();
  for (int i = 0; i < p.attribute_size(); ++i) {
    const onnx_pb::AttributeProto &a = p.attribute(i);
    // Comparing with the earlier attributes only is enough to find each pair, and does not compare
    // an attribute with itself.
    for (int j = 0; j < i; ++j)
      if (p.attribute(j).name() == a.name()) node.fail("its attribute " + quoted_text(a.name()) + " is given twice");
    const AttrRead *read = nullptr;
    for (const AttrRead &r : reads.attrs)
      if (a.name() == r.name) read = &r;
    // `since` is inclusive, `before` exclusive, and 0 leaves that side open: with before = 7, set
    // 6 is accepted and set 7 refused. The range counts ONNX's own operator sets, so it is not
    // applied to a node of another domain.
    const bool in_set = read && (!own || ((read->since == 0 || set >= read->since) &&
                                          (read->before == 0 || set < read->before)));
    // Also guards the lines below: past this point `read` is not null.
    if (!in_set)
      node.fail("its attribute " + quoted_text(a.name()) + " is not one the converter reads of " + p.op_type() +
                (own ? " in operator set " + std::to_string(set) : " of domain " + quoted_text(p.domain())));
    // Tested ahead of the kind, because such an attribute carries a reference in place of a value,
    // and a complaint about its kind would mislead.
    if (a.has_ref_attr_name() && !a.ref_attr_name().empty())
      node.fail("attribute " + quoted_text(a.name()) + " refers to a function attribute, which is not supported");
    const auto kind = kind_of(a);
    if (!takes(read->kind, kind))
      node.fail("attribute " + quoted_text(a.name()) + " holds " + kind_name(kind) + ", expected " + wanted_name(read->kind));
    // Runs for attributes of every kind, not just integers. Where no integer is set, a.i() is
    // protobuf's default 0, so an entry for another kind has to accept 0.
    if (!read->accepts(a.i()))
      node.fail("attribute " + quoted_text(a.name()) + " is " + std::to_string(a.i()) + "; the converter computes " +
                p.op_type() + " only with " + read->accepted_text());
  }
}

// Uses the node's own name, for the record that stands for the node's result. Helper nodes, such
// as the product that import_Gemm puts before its addend, pass a fresh name to the other overload.
py::dict Node::add(const py::dict &attrs, std::initializer_list<std::string> producers) const {
  return add(name(), attrs, producers);
}

py::dict Node::add(const std::string &node_name, const py::dict &attrs,
                   std::initializer_list<std::string> producers) const {
  // The record goes in before the edges, which refer to it by name. Callers may go on filling the
  // record returned, as add_reshape does with np_tensor.
  py::dict record = add_node(self, node_name, attrs);
  // Makes one add_edge call per entry, repeats included: a MatMul of a value with itself passes
  // the same producer twice.
  for (const std::string &p : producers) add_edge(self, p, node_name);
  return record;
}

}  // namespace kestrava::pilvane::steps
