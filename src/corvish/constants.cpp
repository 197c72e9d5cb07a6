// IR constants: a Const node becomes a "constant" node holding its data as a
// new array of its own.
#include "handler_steps.hpp"
#include "values.hpp"

namespace kestrava::corvish {

namespace {

// The element type packed values of an IR constant are read as: code 1 as
// float32 and 3 as int32 (the codes listed values are read by, which
// TensorFlow gives these two types), every other code as the IR schema's
// DataType names it. Codes no bxn tensor can hold, and codes the schema does
// not name, are refused naming the code.
struct PackedType {
  const char *numpy = nullptr;  // nullptr: refused
  int width = 0;
};

PackedType packed_type(int code) {
  switch (code) {
    case 1: return {"float32", 4};
    case 3: return {"int32", 4};
    case ir::DT_INT16: return {"<i2", 2};
    case ir::DT_INT64: return {"<i8", 8};
    case ir::DT_UINT8: return {"uint8", 1};
    case ir::DT_UINT16: return {"<u2", 2};
    case ir::DT_UINT32: return {"<u4", 4};
    case ir::DT_UINT64: return {"<u8", 8};
    case ir::DT_FLOAT16: return {"<f2", 2};
    case ir::DT_FLOAT32: return {"<f4", 4};
    case ir::DT_FLOAT64: return {"<f8", 8};
    case ir::DT_BOOL: return {"bool", 1};
    default: return {};
  }
}

std::string code_text(int code) {
  std::string text = "element type code " + std::to_string(code);
  if (code == 1) return text + " (float32)";
  if (ir::DataType_IsValid(code)) return text + " (" + ir::DataType_Name(static_cast<ir::DataType>(code)) + ")";
  return text;
}

// The type packed values of `code` are read as; a ValueError naming the
// node and the code where none is.
PackedType read_type(int code, const std::string &node_name) {
  const PackedType type = packed_type(code);
  if (type.numpy) return type;
  const std::string who = node_name.empty() ? std::string("A Const tensor") : "Const node " + shown_name(node_name);
  raise_value_error(who + " holds packed values of " + code_text(code) + ", " +
                    (code == ir::DT_UNDEFINED        ? "which names no element type"
                     : ir::DataType_IsValid(code) ? "which a bxn constant cannot hold"
                                                  : "which the IR schema does not name"));
}


// Element count of a declared constant shape; ValueError for a negative size
// or for more data than a bxn file can hold (2 GiB).
int64_t declared_count(const std::string &name, const std::vector<int64_t> &shape) {
  for (int64_t s : shape)
    if (s < 0) raise_value_error("Const node " + shown_name(name) + " declares the negative size " + std::to_string(s));
  auto n = element_count(shape);
  auto stored = storage_count(shape);
  if (!n || !stored || *stored > (int64_t{1} << 31) / 4)
    raise_value_error("Const node " + shown_name(name) + " declares the shape " + shape_text(shape) +
                      ", whose sizes are beyond what a bxn file can hold");
  return *n;
}

std::vector<int64_t> dims_of(const ir::TensorShape &shape) {
  std::vector<int64_t> out;
  for (const auto &d : shape.dim()) out.push_back(d.size());
  return out;
}

// A constant that a recurrent layer already took as its state when it was
// imported on demand (before its place in the IR order) stays that state
// variable when its turn comes.
py::str const_op(MMdnnImporter &self, const std::string &name) {
  if (py::handle rec = self.graph().find_record(name)) {
    py::dict r = py::reinterpret_borrow<py::dict>(rec);
    if (r.contains("op") && py::object(r["op"]).equal(py::str("variable"))) return py::str("variable");
  }
  return py::str("constant");
}

// Listed values of a code are read from one field (float_val for 1, int_val
// for 3): a Const whose values sit in another field is refused naming it,
// rather than taken for a constant without values.
void refuse_values_elsewhere(const IRNode &node, const ir::LiteralTensor &t) {
  const std::pair<const char *, int> fields[] = {
      {"float_val", t.float_val_size()},   {"int_val", t.int_val_size()},     {"int64_val", t.int64_val_size()},
      {"double_val", t.double_val_size()}, {"uint_val", t.uint_val_size()},   {"uint64_val", t.uint64_val_size()},
      {"bool_val", t.bool_val_size()},     {"string_val", t.string_val_size()}};
  std::string held;
  for (const auto &[field, count] : fields)
    if (count > 0) held += (held.empty() ? "" : ", ") + std::string(field);
  if (held.empty()) return;
  raise_value_error("Const node " + shown_name(node.name()) + " is of " + code_text(t.dtype()) +
                    ", whose listed values are read from " + (t.dtype() == 3 ? "int_val" : "float_val") +
                    ", but lists its values in " + held);
}

void import_Const(MMdnnImporter &self, const IRNode &node) {
  std::string name = self.gen_name(node.name());
  const ir::LiteralTensor &t = attr_tensor(node, "value");
  py::module_ &np = numpy_module();
  if (!t.tensor_content().empty()) {
    read_type(t.dtype(), node.name());
    py::tuple r;
    try {
      r = get_numpy_from_tf_tensor(t, node.name());
    } catch (py::error_already_set &e) {
      add_error_note(e, "in the value of Const node '" + shown_name(node.name()) +
                            "', whose packed bytes need a declared shape to fill");
      throw;
    }
    add_node(self, name,
             {{"op", const_op(self, name)}, {"shape", r[2]}, {"dtype", r[1]}, {"np_tensor", r[0]},
              {"output_shape", copy_list(r[2])}});
    return;
  }
  std::vector<int64_t> shape = dims_of(t.tensor_shape());
  py::object dtype;
  py::list values;
  if (t.dtype() == 3) {
    dtype = np.attr("dtype")("int32");
    for (int32_t v : t.int_val()) values.append(py::int_(v));
  } else if (t.dtype() == 1) {
    dtype = np.attr("dtype")("float32");
    for (float v : t.float_val()) values.append(py::float_(v));
  } else {
    try {
      raise_value_error("Type " + std::to_string(t.dtype()) + " is not currently supported");
    } catch (py::error_already_set &e) {
      add_error_note(e, "the value of Const node '" + shown_name(node.name()) + "' is listed as element type " +
                            std::to_string(t.dtype()) + "; listed values are read only as float32 (1) or int32 (3)");
      throw;
    }
  }
  // No values for a tensor without elements (an empty list of axes): the
  // empty array.
  if (values.empty() && element_count(shape).value_or(1) == 0) {
    declared_count(node.name(), shape);
    py::object arr = np.attr("zeros")(py::tuple(int_list(shape)), py::arg("dtype") = dtype);
    add_node(self, name,
             {{"op", const_op(self, name)}, {"np_tensor", arr}, {"shape", int_list(shape)}, {"dtype", dtype},
              {"output_shape", int_list(shape)}});
    return;
  }
  if (values.empty()) {
    refuse_values_elsewhere(node, t);
    print_line("empty const: " + name);
    return;
  }
  // Listed values fill the tensor as TensorFlow reads them: more values than
  // elements give the first ones, fewer are followed by the last one again.
  int64_t count = declared_count(node.name(), shape);
  py::object arr = np.attr("array")(values, py::arg("dtype") = dtype);
  const int64_t listed = static_cast<int64_t>(values.size());
  if (listed > count)
    arr = arr[py::slice(0, count, 1)];
  else if (listed < count)
    arr = np.attr("pad")(arr, py::make_tuple(0, count - listed), py::arg("mode") = "edge");
  if (!shape.empty()) arr = arr.attr("reshape")(py::tuple(int_list(shape)));
  add_node(self, name,
           {{"op", const_op(self, name)}, {"np_tensor", arr}, {"shape", int_list(shape)}, {"dtype", dtype},
            {"output_shape", int_list(shape)}});
}

using namespace declare;

const HandlerFamily kConstHandlers{
    {.name = "Const", .fn = HANDLER(import_Const), .reads = {.inputs = 0, .attrs = {read("value", K::kTensor)}},
     .refuses = "listed values other than float32 or int32 (codes 1 and 3), or listed in another field than the "
                "one their code reads (float_val, int_val); packed values of a code of no number type"},
};

}  // namespace


py::tuple get_numpy_from_tf_tensor(const ir::LiteralTensor &t, const std::string &node_name) {
  py::module_ &np = numpy_module();
  const int code = t.dtype();
  const PackedType type = read_type(code, node_name);
  std::vector<int64_t> shape = dims_of(t.tensor_shape());
  if (shape.empty()) raise_assertion_error("tf_shape is None!");
  int64_t count = declared_count(node_name.empty() ? std::string("with packed data") : node_name, shape);
  const std::string &bytes = t.tensor_content();
  const uint64_t width = static_cast<uint64_t>(type.width);
  if (bytes.size() % width != 0 || static_cast<int64_t>(bytes.size() / width) != count)
    raise_value_error("Const tensor holds " + std::to_string(bytes.size()) +
                      " bytes of data, but its declared shape needs " + std::to_string(count) + " elements of " +
                      std::to_string(type.width) + (type.width == 1 ? " byte" : " bytes") + " (" + code_text(code) +
                      ")");
  py::object arr;
  if (code == ir::DT_BOOL) {
    // A byte other than 0 is true, as TensorFlow reads a packed bool.
    arr = np.attr("not_equal")(np.attr("frombuffer")(py::bytes(bytes), py::arg("dtype") = "uint8"), 0);
  } else {
    // Packed values are little-endian; held in the machine's own order.
    py::object stored = np.attr("dtype")(type.numpy);
    arr = np.attr("frombuffer")(py::bytes(bytes), py::arg("dtype") = stored)
              .attr("astype")(stored.attr("newbyteorder")("="));
  }
  arr = arr.attr("reshape")(py::tuple(int_list(shape)));
  return py::make_tuple(arr, arr.attr("dtype"), int_list(shape));
}

}  // namespace kestrava::corvish
