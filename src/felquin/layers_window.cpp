// Convolution, pooling and pad layers.
#include <string>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

bool is_one(const py::handle &v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>() == 1; }

py::list sublist(const py::list &stored, size_t begin, size_t end) {
  py::list out;
  for (size_t i = begin; i < end; ++i) out.append(stored[i]);
  return out;
}

}  // namespace

// A convolution's stride or dilation list in the form its writer writes back
// as stored: the writer keeps a list of one entry per dimension of the
// layer's Shape and widens any other [h, w, ...] to [1, h, w, 1]. So a stored
// [1, h, w, 1] reads as [h, w] (where [h, w] is widened again), one of the
// Shape's length as it is; any other list is no list of that writer's.
py::list BXNImporter::conv_window(const LayerRef &l, const bxn::Tensor *t, const char *what) const {
  py::list stored = param_list(t);
  const size_t rank = output_shape(l).size();
  if (stored.size() == 4 && is_one(stored[0]) && is_one(stored[3]) && rank != 2) return sublist(stored, 1, 3);
  if (stored.size() == rank) return stored;
  raise_value_error("parameter '" + std::string(what) + "' of " + where(l) + " holds " +
                    py::str(stored).cast<std::string>() + ": a convolution's " + what +
                    " are [1, height, width, 1] or one entry for each dimension of its Shape " +
                    py::str(output_shape(l)).cast<std::string>());
}

// An average pooling's window or stride list in the form its writer writes
// back as stored: the writer keeps a list of one entry per dimension of the
// layer's Shape and wraps any other in a leading and a trailing 1.
py::list BXNImporter::pool_window(const LayerRef &l, const py::list &stored, const char *what) const {
  const size_t rank = output_shape(l).size();
  const size_t n = stored.size();
  if (n == rank) return stored;
  if (n >= 2 && n - 2 != rank && is_one(stored[0]) && is_one(stored[n - 1])) return sublist(stored, 1, n - 1);
  raise_value_error("parameter '" + std::string(what) + "' of " + where(l) + " holds " +
                    py::str(stored).cast<std::string>() + ": an average pooling's " + what +
                    " has one entry for each dimension of its Shape " + py::str(output_shape(l)).cast<std::string>() +
                    ", or is [1, ..., 1] around the spatial entries");
}

void BXNImporter::import_conv(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str input = input_name(l, 0);
  py::str filter = input_name(l, 1);
  py::object bias = py::none();
  if (inputs_length(l) == 3) bias = input_name(l, 2);

  py::dict attrs;
  attrs["op"] = "conv";
  attrs["input"] = input;
  attrs["filter"] = filter;
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
  add_edge(input, name);
  add_edge(filter, name);

  // Settings by parameter name (each there once, the checked reads say),
  // each written into the record as it is read. "dilations" is kept as
  // `dilation` in the form of `stride`, so that the node is written again as
  // the same layer.
  py::dict rec = record(name);
  std::string pname;
  for (uint32_t i = 0, n = params_length(l); i < n; ++i) {
    const bxn::Tensor *t = param(l, i);
    if (!param_name(t, pname)) continue;
    if (pname == "activation")
      rec["activation"] = param_text(l, t, "activation");
    else if (pname == "groups")
      rec["groups"] = param_int(l, t, "groups");
    else if (pname == "dilations")
      rec["dilation"] = conv_window(l, t, "dilations");
    else if (pname == "strides")
      rec["stride"] = conv_window(l, t, "strides");
    else if (pname == "tail")
      rec["tail"] = param_list(t);
    else if (pname == "head")
      rec["head"] = param_list(t);
  }

  // The third input is the bias, whatever the name of its layer (an empty
  // name too: a layer's name is only what others call it).
  if (!bias.is_none()) {
    py::str b = bias;
    rec["bias"] = b;
    add_edge(b, name);
  }
}

void BXNImporter::import_pool(const LayerRef &l) {
  py::str name = node_name(l);
  py::list shape = output_shape(l);
  py::str input = input_name(l, 0);

  py::object size = py::none(), stride = py::none(), tail = py::none(), head = py::none();
  bool maximum = false;
  std::string pname;
  for (uint32_t i = 0, n = params_length(l); i < n; ++i) {
    const bxn::Tensor *t = param(l, i);
    if (!param_name(t, pname)) continue;
    if (pname == "ksize")
      size = param_list(t);
    else if (pname == "pooling")
      maximum = param_text(l, t, "pooling").cast<std::string>() == "MAXIMUM";
    else if (pname == "strides")
      stride = param_list(t);
    else if (pname == "tail")
      tail = param_array(t);
    else if (pname == "head")
      head = param_array(t);
  }

  if (!maximum) {
    if (!size.is_none()) size = pool_window(l, py::reinterpret_borrow<py::list>(size), "ksize");
    if (!stride.is_none()) stride = pool_window(l, py::reinterpret_borrow<py::list>(stride), "strides");
  }

  py::dict attrs;
  attrs["input"] = input;
  attrs["size"] = size;
  attrs["stride"] = stride;
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
  add_edge(input, name);

  py::dict rec = record(name);
  rec["op"] = maximum ? "max_pool" : "avg_pool";
  // The padding is written back only as both lists: one that holds values
  // keeps the other (empty) beside it.
  if (!tail.is_none() && (py::len(tail) > 0 || py::len(head) > 0)) {
    rec["tail"] = tail;
    rec["head"] = head;
  }
}

// Pad parameters are taken by position: head, tail, value [, fusible].
void BXNImporter::import_pad(const LayerRef &l) {
  static const PlainLayer spec{"pad",
                               {"input"},
                               {{"head", 0, PlainLayer::kList},
                                {"tail", 1, PlainLayer::kList},
                                {"value", 2, PlainLayer::kReal}}};
  py::str name = read_plain(l, spec);
  if (params_length(l) == 4) record(name)["fusible"] = 1;
}

}  // namespace kestrava
