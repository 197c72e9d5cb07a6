// Recurrent layers: CudnnRNN in GRU mode, whose weights arrive as one cuDNN
// parameter blob that kestrava_bxn.trevanne splits into the GRU layer's
// arrays.
//
// The layer is time-major: the data input is [steps, batch, inputs], the
// state [1, batch, units] and the output [steps, batch, units].
#include <cmath>

#include "layer_steps.hpp"

namespace kestrava::corvish {

namespace {

using namespace layers;

// The positive root u of 3u^2 + (3 * in_units + 6) u = blob size: the unit
// count of a blob of 3 u in_units + 3 u^2 + 6 u values (the smaller count
// for a size in between).
int64_t unit_count(int64_t in_units, int64_t blob_size) {
  const double sum = 9.0 * in_units * in_units + 36.0 * in_units + 36.0 + 12.0 * blob_size;
  const double root = std::sqrt(sum) / 6.0;
  const double base = -0.5 * in_units - 1.0;
  return static_cast<int64_t>(base + root);
}

void import_CudnnRNN(MMdnnImporter &self, const IRNode &node) {
  const std::string &mode = attr_s(node, "rnn_mode");
  for (unsigned char c : mode)
    if (c > 127) raise_value_error("CudnnRNN " + shown_name(node.name()) + ": rnn_mode is not ASCII text");
  if (mode != "gru")
    raise_assertion_noted("CudnnRNN import only supports GRU", "CudnnRNN " + shown_name(node.name()) +
                                                                   " has the rnn_mode '" + mode +
                                                                   "'; only 'gru' converts");
  // One direction only: a bidirectional layer's blob holds two GRUs.
  const std::string &direction = attr_s(node, "direction");
  if (!direction.empty() && direction != "unidirectional")
    raise_value_error("CudnnRNN " + shown_name(node.name()) + ": only unidirectional GRUs can be converted, not " + direction);

  const std::string &name = node.name();
  py::object converter_class = py::module_::import("kestrava_bxn.trevanne").attr("GRUWeightsConverter");

  Input data = fetch_input(self, node, 0);
  Input blob = fetch_input(self, node, 3);
  std::vector<int64_t> in_shape = shape_of(data.record, data.name);
  if (in_shape.size() < 3)
    raise_index_error("CudnnRNN " + shown_name(name) + ": its input " + shape_text(in_shape) +
                      " is not [steps, batch, inputs]");
  const int64_t in_units = in_shape[2];
  std::vector<int64_t> blob_shape = shape_of(blob.record, blob.name);
  if (blob_shape.empty()) raise_index_error("CudnnRNN " + shown_name(name) + ": its parameter blob has no length");
  const int64_t num_units = unit_count(in_units, blob_shape[0]);

  // The initial state: the producer of input 1 (a constant there becomes the
  // state variable, and stays one when the IR lists the constant after this
  // layer: see the Const handler), or a zero state when that input cannot be
  // resolved.
  std::string h_name;
  bool have_state = false;
  try {
    py::dict h = self.get_node_from_graph(node, 1);
    if (record_item(h, "op").equal(py::str("constant"))) h["op"] = py::str("variable");
    h_name = self.gen_name(input_ref(node, 1));
    have_state = true;
  } catch (py::error_already_set &e) {
    rethrow_unless_own(e);
  }
  if (!have_state) {
    h_name = self.graph().fresh_name(name + "_h");
    std::vector<int64_t> shape{1, in_shape[1], num_units};
    layers::check_made_array(self, node, "initial state", shape);
    add_node(self, h_name,
             {{"op", py::str("variable")},
              {"shape", int_list(shape)},
              {"np_tensor", numpy_module().attr("zeros")(shape_tuple(shape), py::arg("dtype") = "float32")},
              {"dtype", numpy_module().attr("dtype")("float32")},
              {"output_shape", int_list(shape)}});
  }

  py::object blob_array = constant_data(node, blob, "parameters");
  py::object converted =
      converter_class(in_units, num_units).attr("convert_cudnn_memblob_to_tf")(blob_array, num_units, in_units);
  self.graph().remove_node(blob.name);

  std::vector<std::string> order;
  py::dict named;
  for (py::handle item : converted.attr("items")()) {
    std::string key = py::str(item[py::int_(0)]).cast<std::string>();
    py::object array = item[py::int_(1)];
    std::string lower = key;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string const_name = self.graph().fresh_name(name + "_" + lower);
    py::list dims = copy_list(array.attr("shape"));
    add_node(self, const_name,
             {{"op", py::str("constant")},
              {"label", to_pystr(name + "/" + key)},
              {"shape", dims},
              {"np_dtype", array.attr("dtype")},
              {"np_tensor", array},
              {"output_shape", copy_list(dims)}});
    if (!named.contains(lower.c_str())) order.push_back(const_name);
    named[lower.c_str()] = to_pystr(const_name);
  }
  auto weight = [&](const char *key) { return record_item(named, key); };
  add_node(self, name,
           {{"op", py::str("cudnn_gru")},
            {"input", to_pystr(data.name)},
            {"h", to_pystr(h_name)},
            {"w_ir", weight("w_ir")},
            {"b_ir", weight("b_ir")},
            {"w_h", weight("w_h")},
            {"b_wh", weight("b_wh")},
            {"r_h", weight("r_h")},
            {"b_rh", weight("b_rh")},
            {"output_shape", int_list({in_shape[0], in_shape[1], num_units})}});
  add_edge(self, data.name, name);
  add_edge(self, h_name, name);
  for (const std::string &w : order) add_edge(self, w, name);

  // Output 1 is the state after the last step: when a node reads it, a
  // slice "N:1" of the last step stands for it. Outputs 2 and 3 (an LSTM's
  // cell state, cuDNN's workspace) mean nothing for a GRU.
  if (!port_reader(self, name, 1).empty()) {
    const std::string last = name + ":1";
    add_node(self, last,
             {{"op", py::str("slice")},
              {"input", to_pystr(name)},
              {"axes", int_list({0})},
              {"begin", int_list({in_shape[0] - 1})},
              {"end", int_list({in_shape[0]})},
              {"output_shape", int_list({1, in_shape[1], num_units})}});
    add_edge(self, name, last);
  }
  for (int port : {2, 3}) {
    std::string reader = port_reader(self, name, port);
    if (!reader.empty())
      raise_value_error("CudnnRNN " + shown_name(name) + ": output " + std::to_string(port) + " is read by " + shown_name(reader) +
                        "; a GRU has only its output sequence and its final state");
  }
}

using namespace declare;

// Input 2, an LSTM's cell state, means nothing for a GRU; dropout acts only
// in training.
const HandlerFamily kGruHandlers{
    {.name = "CudnnRNN", .fn = HANDLER(import_CudnnRNN),
     .reads = {.inputs = 4,
               .attrs = {read("rnn_mode", K::kText), read("direction", K::kText),
                         only("input_mode", K::kText, linear_input, "\"linear_input\""),
                         no_effect("dropout", K::kFloat), no_effect("seed", K::kInt), no_effect("seed2", K::kInt),
                         no_effect("is_training", K::kBool)}},
     .refuses = "anything but a one-layer, one-direction GRU; a read of an output other than its output "
                "sequence and final state"},
};

}  // namespace

}  // namespace kestrava::corvish
