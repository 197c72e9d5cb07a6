// Convolution filters from ONNX order [d0, d1, kh, kw] to the writer's
// [kh, kw, d1, d0] ([kh, kw, d0, d1] when grouped), once per filter. The
// permutation stays a strided view over the model's data; the writer walks it
// in tiles as it copies it into the file, so no permuted copy is made.
#include <unordered_set>

#include "common.hpp"

namespace kestrava::pilvane {

void ONNXImporter::clean_filters() {
  OpGraph &g = graph();
  std::unordered_set<std::string> cleaned_filters;  // filter nodes done
  std::unordered_set<std::string> permuted_data;    // nodes whose data was permuted
  for (const std::string &name : g.node_names()) {
    py::dict conv = g.record(name);
    if (!passes::key_is(conv, "op", "conv") && !passes::key_is(conv, "op", "transpose_conv")) continue;
    std::string filter = passes::text_of(conv, "filter");
    py::dict f = g.record(filter);
    if (cleaned_filters.count(filter)) continue;
    bool grouped = !py::object(conv["groups"]).equal(py::int_(1));
    // A transposed convolution's filter [in, out/groups, kh, kw] becomes
    // [kh, kw, in, out/groups] whatever the groups: the layout the
    // transposed-convolution layer takes from every importer.
    bool keep_order = grouped || passes::key_is(conv, "op", "transpose_conv");
    std::vector<int64_t> perm = keep_order ? std::vector<int64_t>{2, 3, 0, 1} : std::vector<int64_t>{2, 3, 1, 0};

    // The node that holds the data: the filter itself, or the node under a
    // dequantise node. A value folded at import time (a reshaped or
    // transposed weight) is data like a constant's.
    std::string data_name = filter;
    py::dict data = f;
    bool dequant = passes::key_is(f, "op", "dequant");
    if (dequant) {
      data_name = passes::text_of(f, "x");
      data = g.record(data_name);
    }
    if (!data.contains("np_tensor"))
      raise_value_error("the filter '" + filter + "' of convolution '" + name +
                        "' is computed at run time; a quantised filter must be a constant");
    if (!permuted_data.count(data_name)) {
      // A permuted view: the writer copies it straight into the file.
      py::object value = steps::numpy().attr("transpose")(data["np_tensor"], int_list(perm));
      data["np_tensor"] = value;
      data["output_shape"] = int_list(int_vector(value.attr("shape")));
      permuted_data.insert(data_name);
    }
    if (dequant) f["output_shape"] = copy_list(data["output_shape"]);
    if (f.contains("quant_axis")) {
      int64_t axis = py::object(f["quant_axis"]).cast<int64_t>();
      int64_t pos = -1;
      for (size_t i = 0; i < perm.size(); ++i)
        if (perm[i] == axis) pos = static_cast<int64_t>(i);
      if (pos < 0) raise_value_error("quantisation axis " + std::to_string(axis) + " of filter '" + filter +
                                     "' is not an axis of a 4-D filter");
      f["quant_axis"] = py::int_(pos);
    }
    cleaned_filters.insert(filter);
  }
}

}  // namespace kestrava::pilvane
