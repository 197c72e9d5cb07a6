// Convolution, pooling and pad layers.
#include <string>

#include "importer.hpp"

namespace kestrava {

namespace {

// Entries 1 and 2 of a window list stored as [1, h, w, 1]: [h, w].
py::list spatial_pair(const py::list &stored) {
  py::list out;
  for (size_t i = 1; i < 3 && i < stored.size(); ++i) out.append(stored[i]);
  return out;
}

}  // namespace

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
  add_node(name, attrs);
  add_edge(input, name);
  add_edge(filter, name);

  // Settings by parameter name, each written into the record as it is read.
  // "dilations" is kept as `dilation` in the form of `stride`, so that the
  // node can be written again.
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
      rec["dilation"] = spatial_pair(param_list(t));
    else if (pname == "strides")
      rec["stride"] = spatial_pair(param_list(t));
    else if (pname == "tail")
      rec["tail"] = param_list(t);
    else if (pname == "head")
      rec["head"] = param_list(t);
    else if (pname == "alt_input")
      rec["alt_input"] = layer_reference(l, t, "alt_input");
  }

  if (!bias.is_none() && py::len(bias) > 0) {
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
  py::object alt_input = py::none();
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
    else if (pname == "alt_input")
      alt_input = layer_reference(l, t, "alt_input");
  }

  py::dict attrs;
  attrs["input"] = input;
  attrs["size"] = size;
  attrs["stride"] = stride;
  attrs["output_shape"] = shape;
  add_node(name, attrs);
  add_edge(input, name);

  py::dict rec = record(name);
  rec["op"] = maximum ? "max_pool" : "avg_pool";
  if (!tail.is_none() && py::len(tail) > 0) rec["tail"] = tail;
  if (!head.is_none() && py::len(head) > 0) rec["head"] = head;
  if (!alt_input.is_none() && py::len(alt_input) > 0) rec["alt_input"] = alt_input;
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
