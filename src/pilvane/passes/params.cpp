// Convolution padding and pool window lists widened from [height, width] to
// one entry per dimension of the node's layout.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// A new list: `before` + list + `after`.
py::list widened(const py::handle &list, std::initializer_list<int64_t> before,
                 std::initializer_list<int64_t> after) {
  py::list out;
  for (int64_t v : before) out.append(py::int_(v));
  for (py::handle v : list) out.append(v);
  for (int64_t v : after) out.append(py::int_(v));
  return out;
}

}  // namespace

void ONNXImporter::clean_params() {
  OpGraph &g = graph();
  for (const std::string &name : g.node_names()) {
    let_signals_in();
    py::dict r = g.record(name);
    py::object op = r["op"];
    if (op.equal(py::str("conv")) || op.equal(py::str("transpose_conv"))) {
      bool nhwc = passes::key_is(r, "format", "nhwc");
      for (const char *key : {"head", "tail"})
        r[key] = nhwc ? widened(r[key], {0}, {0}) : widened(r[key], {0, 0}, {});
    } else if (op.equal(py::str("avg_pool")) || op.equal(py::str("max_pool"))) {
      bool nhwc = passes::key_is(r, "format", "nhwc");
      if (!nhwc && !passes::key_is(r, "format", "nchw")) continue;
      for (const char *key : {"size", "stride"})
        r[key] = nhwc ? widened(r[key], {1}, {1}) : widened(r[key], {1, 1}, {});
      if (r.contains("head") && r.contains("tail"))
        for (const char *key : {"head", "tail"})
          r[key] = nhwc ? widened(r[key], {0}, {0}) : widened(r[key], {0, 0}, {});
    }
  }
}

}  // namespace kestrava::pilvane
