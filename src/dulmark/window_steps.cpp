/*
 * Computes the output size and padding of one window axis, and makes or copies constant nodes. The
 * axis functions check the stride first, then leave the arithmetic to kestrava::window. Both
 * constant makers charge the fold budget before numpy allocates, then add their node through
 * add_node. Counting a tensor's readers goes by the parsed model's operations, not by the nodes
 * added here.
 */
#include "window_steps.hpp"

namespace kestrava::dulmark::window {

namespace {

void require_stride(int64_t stride) {
  if (stride <= 0) raise_value_error("a sliding window's stride must be positive, not " + std::to_string(stride));
}

}  // namespace

Axis auto_axis(int64_t in, int64_t extent, int64_t stride) {
  require_stride(stride);
  // For in 6, extent 3 and stride 2, out is 3 and the total padding 2 * 2 + 3 - 6 = 1, so before
  // is 0 and after 1.
  return kestrava::window::same<Checked>(in, extent, stride);
}

Axis padded_axis(int64_t in, int64_t extent, int64_t stride, int64_t before, int64_t after) {
  require_stride(stride);
  Axis a;
  a.out = kestrava::window::count<Checked>(in, before, after, extent, stride);
  a.before = before;
  a.after = after;
  return a;
}

std::pair<int64_t, int64_t> pad_pair(const py::object &padding, size_t i) {
  py::object pair = padding[py::int_(i)];
  return {to_int(pair[py::int_(0)]), to_int(pair[py::int_(1)])};
}

Settings settings(NNEFImporter &self, const py::object &op, size_t spatial_rank) {
  py::list names;
  for (const char *n : {"bias", "border", "dilation", "groups", "padding", "stride"}) names.append(n);
  py::list v = NNEFImporter::get_sliding_window_attribs(op, py::int_(spatial_rank), names);
  // Unpacked by position: the order of the names above must stay that of the fields in Settings.
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

void refuse(const py::object &op, const std::string &node_name, const std::string &why) {
  raise_value_error(operation_label(op_name(op), node_name) + ": " + why);
}

bool border_is(const py::object &border, const char *mode) { return border.equal(py::str(mode)); }

std::string add_filled_constant(NNEFImporter &self, const std::string &name, int64_t n, const py::object &value) {
  // 4 is the byte size of one float32 element.
  spend_fold_budget(self, {n}, 4, "NNEF constant " + quoted_name(name));
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["shape"] = int_list({n});
  attrs["output_shape"] = int_list({n});
  attrs["np_tensor"] = np().attr("full")(py::make_tuple(n), value, "float32");
  attrs["np_dtype"] = np().attr("dtype")("float32");
  add_node(self, name, attrs);
  return name;
}

py::dict copy_constant(NNEFImporter &self, const py::dict &record, const std::string &name) {
  py::object data = item(record, "np_tensor");
  spend_fold_budget(self, to_dims(data.attr("shape")), data.attr("dtype").attr("itemsize").cast<uint64_t>(),
                    "NNEF constant " + quoted_name(name) + " (a copy of the constant a node reads)");
  py::dict attrs;
  for (auto kv : record) attrs[kv.first] = kv.second;
  // The loop above copies only references, so without this both records would share one array.
  attrs["np_tensor"] = item(record, "np_tensor").attr("copy")();
  for (const char *key : {"shape", "output_shape"})
    if (record.contains(key)) attrs[key] = copy_list(record[key]);
  if (attrs.contains("label")) attrs["label"] = to_pystr(name);
  return add_node(self, name, attrs);
}

// A name found in view_sources is followed to its source, repeatedly, until a name without an
// entry is reached; that one is counted.
size_t model_consumers(NNEFImporter &self, const std::string &name) {
  auto source = self.view_sources.find(name);
  if (source != self.view_sources.end()) return model_consumers(self, source->second);
  size_t count = 0;
  py::str wanted(name);
  for (py::handle op : self.graph.attr("operations")) {
    py::object inputs = op.attr("inputs");
    bool reads = false;
    for (py::handle key : inputs) {
      py::object v = inputs[key];
      if (is_tensor(v)) {
        reads = reads || v.equal(wanted);
      } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        // Tensors inside a list or tuple input count too, one level deep.
        for (py::handle e : v) reads = reads || (is_tensor(e) && py::reinterpret_borrow<py::object>(e).equal(wanted));
      }
    }
    // Counted once per operation: one that reads the tensor as two inputs adds 1, not 2.
    if (reads) ++count;
  }
  return count;
}

}  // namespace kestrava::dulmark::window
