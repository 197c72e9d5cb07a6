// Shape operations: reshape, squeeze, unsqueeze, concat, stack, unstack,
// slice, split and transpose. Shapes and axes stay in NNEF order; the layout
// rewrite converts them afterwards.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// Turns NNEF shape operations into nodes of the importer's opgraph. Each handler reads its
// attributes and the shape on its input's record, works out the output shape, then writes a node
// whose edges run from its inputs. Few kinds of node result: squeeze, unsqueeze and copy go
// through add_reshape like reshape itself, split becomes slices, stack becomes reshapes feeding a
// concat, and unstack becomes slices feeding reshapes. The handlers share no state but the
// importer, so an input's record must hold its shape before the operation that reads it is
// imported. The table at the end ties operation names to handlers.
constexpr const char *kBadReshape = "Invalid reshape, number of elements in reshape does not match original shape";

// ---------------------------------------------------------------------------
// Reshape, squeeze, unsqueeze

void import_reshape(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Dims requested = to_dims(attrib(op, "shape"));
  Dims input = shape_of(in.record);
  int64_t rank = static_cast<int64_t>(input.size());
  auto fail = [&](const std::string &message) {
    print_line(message);
    fail_shape_check(self, name, {in.name}, message);
  };
  // The reshape applies to the axes [start, start + count) of the input.
  int64_t start = to_int(attrib_or(op, "axis_start", py::int_(0)));
  int64_t count = to_int(attrib_or(op, "axis_count", py::int_(-1)));
  // An axis_count of -1 takes every axis from axis_start to the last. A start beyond the rank
  // makes this negative, and the check below rejects it.
  if (count == -1) count = rank - start;
  // The iterator arithmetic below depends on these bounds. A start equal to the rank is allowed
  // and selects no axes. Comparing count with rank - start, not start + count with rank, keeps a
  // huge count from overflowing the sum.
  if (start < 0 || start > rank || count < 0 || count > rank - start)
    fail("Invalid reshape, axis_start and axis_count do not fit the rank of the input");
  Dims part(input.begin() + start, input.begin() + start + count);

  // A 0 copies the extent of the input's axis at its place counted from
  // axis_start, as NNEF's parser reads it (also past the axes reshaped).
  Dims out = requested;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 0) continue;
    if (start + static_cast<int64_t>(i) >= rank)
      raise_value_error("NNEF operation reshape (" + name + "): its shape " + shape_text(int_list(requested)) +
                        " copies (0) the extent of axis " + std::to_string(start + static_cast<int64_t>(i)) +
                        ", which its input of shape " + shape_text(int_list(input)) + " does not have");
    out[i] = input[static_cast<size_t>(start) + i];
  }
  // Inference runs after the zeros are filled in, since copied extents count as known. For input
  // (2, 3, 4) with axis_start 1 and shape (-1, 2), the part is (3, 4) with 12 elements, known is
  // 2, and the -1 becomes 6. Only the last -1 is replaced; an earlier one stays and is rejected
  // below.
  auto last_unknown = std::find(out.rbegin(), out.rend(), -1);
  if (last_unknown != out.rend()) {
    int64_t known = 1;
    for (int64_t v : out)
      if (v != -1) known = mul_checked(known, v);
    // An extent of 0 leaves the inferred extent undefined.
    if (known <= 0) fail(kBadReshape);
    *last_unknown = product(part) / known;
  }
  // This also catches an inferred extent that did not divide evenly: 12 elements with 5 known give
  // 12 / 5 = 2, and 2 * 5 = 10 is not 12.
  if (product(part) != product(out)) fail(kBadReshape);
  // Negative extents can multiply to the right count, as (-3, -4) does for 12 elements, so the
  // signs need a test of their own.
  for (int64_t v : out)
    if (v < 0) fail(kBadReshape);
  // The axes outside the reshaped range keep their extents on both sides. In the example above,
  // the leading 2 is put back in front of (6, 2), which gives (2, 6, 2).
  Dims full(input.begin(), input.begin() + start);
  full.insert(full.end(), out.begin(), out.end());
  full.insert(full.end(), input.begin() + start + count, input.end());
  add_reshape(self, name, in.name, full);
}

void import_squeeze(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Dims axes = to_dims(attrib(op, "axes"));
  Dims input = shape_of(in.record);
  int64_t rank = static_cast<int64_t>(input.size());
  // The output keeps each axis that is not listed, in its old order, so neither the order of axes
  // nor a repeated entry changes the result.
  Dims out;
  for (int64_t i = 0; i < rank; ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) out.push_back(input[i]);
  auto fail = [&](const char *message) { fail_shape_check(self, name, {in.name}, message); };
  // Removing an axis of extent 1 leaves the element count alone: (1, 3, 1, 5) without axes 0 and 2
  // is (3, 5), 15 elements both times. Removing axis 1 of (2, 3, 5) would leave 10 of 30 and
  // fails.
  if (product(input) != product(out)) fail(kBadReshape);
  // An axis past the rank matches nothing in the loop above and so leaves the count unchanged; it
  // needs this separate check.
  for (int64_t a : axes)
    if (a >= rank) fail("All items in axes must be less than rank of input");
  add_reshape(self, name, in.name, out);
  // Set after add_reshape, so that the flag lands on the record of the node just added. Unsqueeze
  // and reshape do not set it.
  self.opgraph().record(name)["maintain_format"] = py::bool_(false);
}

void import_unsqueeze(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  Dims axes = to_dims(attrib(op, "axes"));
  Dims out = shape_of(in.record);
  // Axes are inserted one at a time in the order given, each against the rank reached so far. For
  // (3, 4) and axes (0, 3), the first step gives (1, 3, 4) and the second (1, 3, 4, 1). A negative
  // axis counts from the current end and inserts before that element: -1 turns (3, 4) into (3, 1,
  // 4).
  for (int64_t a : axes) {
    int64_t len = static_cast<int64_t>(out.size());
    int64_t at = a < 0 ? std::max<int64_t>(0, len + a) : std::min(a, len);
    out.insert(out.begin() + at, 1);
  }
  // The clamp above keeps every insert position inside the vector, which hides an axis that is too
  // large. Axis 5 on (3, 4) is inserted at 2, and only this test against the final rank of 3
  // rejects it.
  for (int64_t a : axes)
    if (a >= static_cast<int64_t>(out.size()))
      fail_shape_check(self, name, {in.name}, "All items in axes must be less than rank of output");
  add_reshape(self, name, in.name, out);
}

// ---------------------------------------------------------------------------
// Concat, stack, unstack

// The tensor names of a list input, and their records.
std::vector<Input> list_inputs(NNEFImporter &self, const py::object &op, const char *key) {
  // The list keeps the order of the operation's input and any repeated tensor. An entry that is
  // not a tensor, such as a literal number, raises a type error, because it has no record to read
  // a shape from.
  std::vector<Input> out;
  for (py::handle n : input_entry(op, key)) {
    if (!is_tensor(n)) raise_type_error("operation " + quoted_name(op_name(op)) + " needs tensors in its input " + quoted_name(key));
    out.push_back({text_of(n), self.opgraph().record(text_of(n))});
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<Input> &inputs) {
  std::vector<std::string> out;
  for (const auto &i : inputs) out.push_back(i.name);
  return out;
}

py::list name_list(const std::vector<std::string> &names) {
  py::list l;
  for (const auto &n : names) l.append(to_pystr(n));
  return l;
}

void import_concat(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "value");
  std::vector<Input> values = list_inputs(self, op, "values");
  int64_t axis = to_int(attrib(op, "axis"));
  auto fail = [&](const char *message) { fail_shape_check(self, name, names_of(values), message); };
  // Must come before the shapes are used, as the rank and the output shape are both taken from the
  // first value.
  if (values.empty()) fail("concat needs at least one value");
  std::vector<Dims> shapes;
  for (const auto &v : values) shapes.push_back(shape_of(v.record));
  int64_t rank = static_cast<int64_t>(shapes.front().size());
  if (axis < 0 || axis >= rank) fail("The concat axis must be an axis of the values");
  // Extents are compared before ranks, so the size test guards the index into a shorter shape. A
  // value that differs in both gets the message about extents.
  for (int64_t i = 0; i < rank; ++i) {
    if (i == axis) continue;
    for (const auto &s : shapes)
      if (static_cast<int64_t>(s.size()) > i && s[i] != shapes.front()[i])
        fail("The shapes of values[i] for all dimensions other than axis must be the same");
  }
  // Equal ranks make shapes[k][axis] below a valid index for every value.
  for (const auto &s : shapes)
    if (static_cast<int64_t>(s.size()) != rank) fail("The rank of values[i] must all be the same");
  Dims out = shapes.front();
  // Only the concat axis grows: (2, 3) and (2, 5) along axis 1 give (2, 8).
  for (size_t k = 1; k < shapes.size(); ++k) out[axis] = add_checked(out[axis], shapes[k][axis]);
  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = name_list(names_of(values));
  attrs["axis"] = py::int_(axis);
  attrs["output_shape"] = int_list(out);
  add_node(self, name, attrs);
  for (const auto &v : values) add_edge(self, v.name, name);
}

// Stack: each value gains a dimension of 1 at `axis` (a reshape), and the
// results are concatenated along it.
void import_stack(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "value");
  std::vector<Input> values = list_inputs(self, op, "values");
  int64_t axis = to_int(attrib(op, "axis"));
  if (values.empty()) fail_shape_check(self, name, {}, "stack needs at least one value");
  Dims first = shape_of(values.front().record);
  // Unlike concat, the axis may equal the rank, which puts the new dimension last.
  if (axis < 0 || axis > static_cast<int64_t>(first.size()))
    fail_shape_check(self, name, names_of(values), "Invalid stack axis");
  // Maps each distinct tensor to its reshaped copy, so a tensor stacked more than once is reshaped
  // only once. For values a, b, a, two reshapes are added, and parts lists the first one's name in
  // places 0 and 2.
  std::unordered_map<std::string, std::string> expanded;
  std::vector<std::string> parts;
  for (const auto &v : values) {
    auto it = expanded.find(v.name);
    if (it == expanded.end()) {
      Dims s = shape_of(v.record);
      // The first value's rank was checked above; the others are checked here because the insert
      // below needs a position within their own shape.
      if (axis > static_cast<int64_t>(s.size())) fail_shape_check(self, name, names_of(values), "Invalid stack axis");
      s.insert(s.begin() + axis, 1);
      const std::string part = self.opgraph().fresh_name(name + "_" + std::to_string(expanded.size()));
      add_reshape(self, part, v.name, s);
      it = expanded.emplace(v.name, part).first;
    }
    parts.push_back(it->second);
  }
  Dims out = first;
  // The new dimension counts the values, repeats included: three values of shape (4, 5) stacked at
  // axis 1 give (4, 3, 5).
  out.insert(out.begin() + axis, static_cast<int64_t>(values.size()));
  py::dict attrs;
  attrs["op"] = "concat";
  attrs["values"] = name_list(parts);
  attrs["axis"] = py::int_(axis);
  attrs["output_shape"] = int_list(out);
  add_node(self, name, attrs);
  for (const auto &p : parts) add_edge(self, p, name);
}

// Unstack: result k is the slice [k, k + 1) along `axis`, reshaped without
// that dimension.
void import_unstack(NNEFImporter &self, const py::object &op) {
  Input in = tensor_input(self, op, "value");
  int64_t axis = to_int(attrib(op, "axis"));
  std::vector<std::string> results;
  for (py::handle n : item(op_outputs(op), "values")) results.push_back(text_of(n));
  Dims input = shape_of(in.record);
  // With no results there is nothing to add, and the failure path below names the first result.
  if (results.empty()) return;
  // The number of results must equal the extent of the axis, so that the slices cover it exactly,
  // one index each.
  if (axis < 0 || axis >= static_cast<int64_t>(input.size()) || input[axis] != static_cast<int64_t>(results.size()))
    fail_shape_check(self, results.front(), {in.name}, "Invalid unstack axis");
  // Both shapes hold for every result. For input (3, 4) and axis 0, each slice is (1, 4) and each
  // result (4). The slice gets a fresh name, because the result's own name belongs to the reshape
  // after it.
  Dims sliced = input, out = input;
  sliced[axis] = 1;
  out.erase(out.begin() + axis);
  for (size_t k = 0; k < results.size(); ++k) {
    const std::string part = self.opgraph().fresh_name(results[k] + "_slice");
    py::dict attrs;
    attrs["op"] = "slice";
    attrs["input"] = to_pystr(in.name);
    attrs["axes"] = int_list({axis});
    attrs["begin"] = int_list({static_cast<int64_t>(k)});
    attrs["end"] = int_list({static_cast<int64_t>(k) + 1});
    attrs["output_shape"] = int_list(sliced);
    add_node(self, part, attrs);
    add_edge(self, in.name, part);
    add_reshape(self, results[k], part, out);
  }
}

// ---------------------------------------------------------------------------
// Slice, split

// The positions one axis is sliced between, as plain indices: negative
// positions count from the end, an end of 0 means the end of the axis where
// every stride is 1 (as NNEF's parser reads it; with other strides it is
// position 0), and both are clamped to the axis.
std::pair<int64_t, int64_t> slice_bounds(int64_t extent, int64_t begin, int64_t end, bool zero_end_is_extent) {
  // On an extent of 10, begin -3 and end 0 give 7 and 10 when a zero end means the extent.
  // Otherwise the end stays 0 and is raised to 7 below, an empty range.
  int64_t b = begin < 0 ? add_checked(begin, extent) : begin;
  int64_t e = end < 0 || (end == 0 && zero_end_is_extent) ? add_checked(end, extent) : end;
  // Begin is clamped first because it is the lower limit for end. This keeps 0 <= b <= e <=
  // extent, so e - b is never negative.
  b = std::clamp<int64_t>(b, 0, extent);
  e = std::clamp<int64_t>(e, b, extent);
  return {b, e};
}

void import_slice(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  py::object axes_attr = attrib(op, "axes");
  py::object stride_attr = attrib_or(op, "stride", py::list());
  Dims axes = to_dims(axes_attr), begin = to_dims(attrib(op, "begin")), end = to_dims(attrib(op, "end"));
  Dims stride = to_dims(stride_attr);
  Dims shape = shape_of(in.record);
  int64_t rank = static_cast<int64_t>(shape.size());
  auto fail = [&](const char *message) { fail_shape_check(self, name, {in.name}, message); };
  // Comes before the loop that indexes shape by these axes.
  check_axes_in_rank(self, name, in.name, axes, rank);
  if (begin.size() < axes.size() || end.size() < axes.size() || (!stride.empty() && stride.size() < axes.size()))
    fail("begin, end and stride must have one entry for each item in axes");
  // A negative stride walks an axis backwards, which the slice layer does
  // not: its strides step forwards.
  for (size_t i = 0; i < stride.size() && i < axes.size(); ++i)
    if (stride[i] < 0)
      raise_value_error("NNEF operation slice (" + name + "): its stride " + std::to_string(stride[i]) +
                        " on axis " + std::to_string(axes[i]) +
                        " walks the axis backwards, which the slice layer cannot; it takes strides of 1 and more");
  // Covers the whole list, including entries beyond the axes, which the loop above does not look
  // at. A stride of 0 must stop here, as the extent below is divided by the stride.
  for (int64_t s : stride)
    if (s < 1) fail("slice strides must be positive");
  // The layer is written with plain indices, so that it reads the same
  // whatever reads it.
  Dims out = shape, first, last;
  // True for an empty list too, so a slice without strides reads an end of 0 as the end of the
  // axis. One stride other than 1 changes that reading for all the axes, not just its own.
  const bool unit_strides = std::all_of(stride.begin(), stride.end(), [](int64_t s) { return s == 1; });
  for (size_t i = 0; i < axes.size(); ++i) {
    auto [b, e] = slice_bounds(shape[axes[i]], begin[i], end[i], unit_strides);
    int64_t step = stride.empty() ? 1 : stride[i];
    // Division rounded up, counting the positions visited: from 1 to 8 in steps of 3 it is (7 + 2)
    // / 3 = 3, for positions 1, 4 and 7.
    out[axes[i]] = (e - b + step - 1) / step;
    // An axis that is already empty in the input may stay empty; only a slice that empties an axis
    // with elements is refused.
    if (out[axes[i]] == 0 && shape[axes[i]] > 0)
      raise_value_error("NNEF operation slice (" + name + "): its result holds no element along axis " +
                        std::to_string(axes[i]) + " (begin " + std::to_string(begin[i]) + ", end " +
                        std::to_string(end[i]) + (unit_strides ? "" : ", where an end of 0 is position 0, as "
                                                                       "strides other than 1 are given") +
                        "), which no layer holds");
    first.push_back(b);
    last.push_back(e);
  }
  py::dict attrs;
  attrs["op"] = "slice";
  attrs["input"] = to_pystr(in.name);
  attrs["axes"] = axes_attr;
  attrs["begin"] = int_list(first);
  attrs["end"] = int_list(last);
  // The operation's key is "stride" but the node's is "strides", and it is left out when none were
  // given. The axes and strides are passed on as received, while begin and end are the resolved
  // indices.
  if (!stride.empty()) attrs["strides"] = stride_attr;
  attrs["output_shape"] = int_list(out);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
}

void import_split(NNEFImporter &self, const py::object &op) {
  std::vector<std::string> names;
  for (py::handle n : item(op_outputs(op), "values")) names.push_back(text_of(n));
  Input in = tensor_input(self, op, "value");
  int64_t axis = to_int(attrib(op, "axis"));
  Dims ratios = to_dims(attrib(op, "ratios"));
  Dims shape = shape_of(in.record);
  int64_t rank = static_cast<int64_t>(shape.size());
  if (names.empty()) return;
  int64_t total = 0;
  for (int64_t r : ratios) total = r > 0 ? add_checked(total, r) : -1;
  if (axis < 0 || axis >= rank || ratios.size() != names.size() || total <= 0)
    fail_shape_check(self, names.front(), {in.name}, "Invalid split: axis, ratios and results do not fit the input");
  // The extent shared out per unit of ratio. An axis of 12 with ratios (1, 2, 3) has total 6 and
  // unit 2, so the results have sizes 2, 4 and 6 and start at 0, 2 and 6.
  int64_t unit = shape[axis] / total;
  Dims axes;
  // Each slice names every axis of the input; all but the split axis run over their full extent.
  // The rank does not change, so the slices carry the result names directly and need no reshape as
  // in unstack.
  for (int64_t i = 0; i < rank; ++i) axes.push_back(i);
  int64_t start = 0;
  for (size_t k = 0; k < ratios.size(); ++k) {
    int64_t size = mul_checked(unit, ratios[k]);
    Dims begin(rank, 0), end = shape, out = shape;
    begin[axis] = start;
    end[axis] = start + size;
    out[axis] = size;
    py::dict attrs;
    attrs["op"] = "slice";
    attrs["input"] = to_pystr(in.name);
    attrs["axes"] = int_list(axes);
    attrs["begin"] = int_list(begin);
    attrs["end"] = int_list(end);
    attrs["output_shape"] = int_list(out);
    add_node(self, names[k], attrs);
    add_edge(self, in.name, names[k]);
    start += size;
  }
}

// ---------------------------------------------------------------------------
// Copy: the identity. The node marks where the value is read; the rewrite
// removes it before anything else, so that it becomes no layer.

void import_copy(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "y");
  Input x = tensor_input(self, op, "x");
  // Reshaping to the input's own shape leaves the value as it is. The flag set next tells this
  // node apart from a reshape that the network asks for.
  add_reshape(self, name, x.name, shape_of(x.record));
  self.opgraph().record(name)["identity"] = py::bool_(true);
}

// ---------------------------------------------------------------------------
// Transpose

void import_transpose(NNEFImporter &self, const py::object &op) {
  std::string name = result_name(op, "output");
  Input in = tensor_input(self, op, "input");
  py::object axes_attr = attrib(op, "axes");
  Dims perm = to_dims(axes_attr);
  Dims shape = shape_of(in.record);
  // A permutation of the input's axes, nothing else.
  Dims sorted = perm;
  // Sorted, a permutation reads 0, 1, 2 and so on. That one comparison rejects negative, repeated
  // and too large axes, and the size test rejects a list of the wrong length, so shape[p] below
  // stays in range.
  std::sort(sorted.begin(), sorted.end());
  bool valid = sorted.size() == shape.size();
  for (size_t i = 0; valid && i < sorted.size(); ++i) valid = sorted[i] == static_cast<int64_t>(i);
  if (!valid) fail_shape_check(self, name, {in.name}, "transpose axes must be a permutation of the input's axes");
  Dims out;
  // Output axis i takes the extent of input axis perm[i]: (2, 3, 4) with axes (2, 0, 1) becomes
  // (4, 2, 3).
  for (int64_t p : perm) out.push_back(shape[p]);
  py::dict attrs;
  attrs["op"] = "transpose";
  attrs["input"] = to_pystr(in.name);
  attrs["axes"] = axes_attr;
  attrs["output_shape"] = int_list(out);
  add_node(self, name, attrs);
  add_edge(self, in.name, name);
}

using namespace args;

// The arguments and results under .reads are the keys that each handler looks up in the operation,
// so a handler that starts or stops using one needs its entry changed with it. The optional ones,
// axis_start, axis_count and stride, are listed too, with their defaults kept in the handlers.
const HandlerFamily family{
    {.name = "concat", .fn = HANDLER(import_concat),
     .reads = {.arguments = {tensors("values"), integer("axis")}, .results = {"value"}}},
    {.name = "copy", .fn = HANDLER(import_copy), .reads = {.arguments = {tensor("x")}, .results = {"y"}}},
    {.name = "reshape", .fn = HANDLER(import_reshape),
     .reads = {.arguments = {tensor("input"), integers("shape"), integer("axis_start"), integer("axis_count")},
               .results = {"output"}}},
    {.name = "slice", .fn = HANDLER(import_slice),
     .reads = {.arguments = {tensor("input"), integers("axes"), integers("begin"), integers("end"), integers("stride")},
               .results = {"output"}},
     .refuses = "a negative stride"},
    {.name = "split", .fn = HANDLER(import_split),
     .reads = {.arguments = {tensor("value"), integer("axis"), integers("ratios")}, .results = {"values"}}},
    {.name = "squeeze", .fn = HANDLER(import_squeeze),
     .reads = {.arguments = {tensor("input"), integers("axes")}, .results = {"output"}}},
    {.name = "stack", .fn = HANDLER(import_stack),
     .reads = {.arguments = {tensors("values"), integer("axis")}, .results = {"value"}}},
    {.name = "transpose", .fn = HANDLER(import_transpose),
     .reads = {.arguments = {tensor("input"), integers("axes")}, .results = {"output"}}},
    {.name = "unsqueeze", .fn = HANDLER(import_unsqueeze),
     .reads = {.arguments = {tensor("input"), integers("axes")}, .results = {"output"}}},
    {.name = "unstack", .fn = HANDLER(import_unstack),
     .reads = {.arguments = {tensor("value"), integer("axis")}, .results = {"values"}},
     .refuses = "more than a million results"},
};

}  // namespace

}  // namespace kestrava::dulmark
