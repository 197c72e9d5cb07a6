// Convolution, pooling and pad layers.
#include <string>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

py::list sublist(const py::list &stored, size_t begin, size_t end) {
  py::list out;
  for (size_t i = begin; i < end; ++i) out.append(stored[i]);
  return out;
}

}  // namespace

// A convolution's stride or dilation list, stored [1, h, w, 1] (the checked
// reads say so), as its node holds it: [h, w], which its writer widens to
// the same list again.
py::list BXNImporter::conv_window(const bxn::Tensor *t) const {
  py::list stored = param_list(t);
  return sublist(stored, 1, 3);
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
      rec["dilation"] = conv_window(t);
    else if (pname == "strides")
      rec["stride"] = conv_window(t);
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

  py::dict attrs;
  attrs["input"] = input;
  attrs["size"] = size;
  attrs["stride"] = stride;
  attrs["output_shape"] = shape;
  add_node(l, name, attrs);
  add_edge(input, name);

  py::dict rec = record(name);
  rec["op"] = maximum ? "max_pool" : "avg_pool";
  // The padding, both lists or neither (the checked reads say so).
  if (!tail.is_none()) {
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
