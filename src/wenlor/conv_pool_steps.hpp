// The handler steps shared by the convolution, pooling, pad, fully-connected,
// arithmetic and quantisation handlers: output tensor and node name, input
// lookup, options, constant-input report, checked integer arithmetic, the
// quantisation a kernel reads of a tensor and the NumPy calls used for
// folding (the concatenation handlers read the quantisation steps too).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "handler_steps.hpp"
#include "kestrava/checked_int.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor::steps {

inline py::module_ &numpy() { return numpy_module(); }

using Output = HandlerOutput;
using Input = HandlerInput;

// Output 0 of an operator.
inline Output output0(TFLiteImporter &self, const tflite::Operator &op) { return handler_output(self, op, 0); }

// An input the handler uses.
inline Input input(TFLiteImporter &self, const tflite::Operator &op, size_t k) { return handler_input(self, op, k); }

// An optional input is present when the operator lists it with index >= 0.
inline bool has_input(TFLiteImporter &self, const tflite::Operator &op, size_t k) {
  return TFLiteImporter::op_inputs_length(op) > k && self.op_input(op, k) >= 0;
}

inline bool holds_value(const py::dict &record) { return has_constant_value(record); }

// Reporting handlers: "Calculation not implemented for %s" when the data
// input holds a value.
inline void report_constant(TFLiteImporter &self, const tflite::Operator &op, const py::dict &data_record) {
  if (holds_value(data_record)) print_line(format_message(self.calc_not_implemented_message, {self.op_name(op)}));
}

// ---- integers -------------------------------------------------------------

// operator.index(value) as a 64-bit integer (TypeError for a non-integer,
// OverflowError beyond 64 bits).
inline int64_t to_i64(const py::handle &value) { return int64_of(value); }

// Entry i of a shape list, with Python's IndexError when the list is short.
inline int64_t entry(const py::handle &seq, int64_t i) { return to_i64(seq[py::int_(i)]); }

inline std::vector<int64_t> to_vector(const py::handle &seq) { return int64_items(seq); }

inline py::list to_list(const std::vector<int64_t> &values) { return int_list(values); }

[[noreturn]] inline void overflow() { raise_overflow_error("integer overflow in a shape or padding computation"); }

using Checked = CheckedInt<overflow>;
inline int64_t add(int64_t a, int64_t b) { return Checked::add(a, b); }
inline int64_t sub(int64_t a, int64_t b) { return Checked::sub(a, b); }
inline int64_t mul(int64_t a, int64_t b) { return Checked::mul(a, b); }
// Checked's divisions; a divisor of 0 is a ZeroDivisionError, INT64_MIN / -1
// an overflow.
template <int64_t (*Divide)(int64_t, int64_t)>
inline int64_t divided(int64_t a, int64_t b) {
  if (b == 0) raise_zero_division("division by zero");
  return Divide(a, b);
}
// Real division truncated toward zero (C++ integer division).
inline int64_t div_trunc(int64_t a, int64_t b) { return divided<Checked::div_trunc>(a, b); }
// Python's floor division a // b.
inline int64_t div_floor(int64_t a, int64_t b) { return divided<Checked::div_floor>(a, b); }
// Real division rounded up.
inline int64_t div_ceil(int64_t a, int64_t b) { return divided<Checked::div_ceil>(a, b); }
// Python's a % b.
inline int64_t mod_floor(int64_t a, int64_t b) { return divided<Checked::mod_floor>(a, b); }

// ---- quantisation -----------------------------------------------------------

// Whether a tensor carries quantisation parameters: its values are then codes
// on a grid, not the real values they stand for.
inline bool is_quantised(const tflite::Tensor &t) {
  const tflite::QuantizationParameters *q = t.quantization();
  return q && q->scale() && q->scale()->size() > 0;
}

// The per-tensor scale and zero point TensorFlow Lite's kernels read of a
// tensor (its first entries; 0 and 0 without any).
inline std::pair<float, int64_t> tensor_scale_zero(const tflite::Tensor &t) {
  const tflite::QuantizationParameters *q = t.quantization();
  std::pair<float, int64_t> p{0.0f, 0};
  if (q && q->scale() && q->scale()->size() > 0) p.first = q->scale()->Get(0);
  if (q && q->zero_point() && q->zero_point()->size() > 0) p.second = q->zero_point()->Get(0);
  return p;
}

// Whether two tensors hold codes of one grid (or are both not quantised):
// the same scales and zero points, along the same dimension.
inline bool same_grid(const tflite::Tensor &a, const tflite::Tensor &b) {
  if (is_quantised(a) != is_quantised(b)) return false;
  if (!is_quantised(a)) return true;
  const tflite::QuantizationParameters &p = *a.quantization(), &q = *b.quantization();
  auto scales = [](const tflite::QuantizationParameters &x) {
    return std::vector<float>(x.scale()->begin(), x.scale()->end());
  };
  auto zeros = [](const tflite::QuantizationParameters &x) {
    return x.zero_point() ? std::vector<int64_t>(x.zero_point()->begin(), x.zero_point()->end())
                          : std::vector<int64_t>();
  };
  return scales(p) == scales(q) && zeros(p) == zeros(q) &&
         (p.scale()->size() < 2 || p.quantized_dimension() == q.quantized_dimension());
}

// "quantised with scale 0.05 and zero point 3", "quantised with the scales
// [0.1, 0.2] and zero points [0, 0] along axis 3", "not quantised": a
// tensor's quantisation for refusals that compare two.
inline std::string quantisation_text(const tflite::Tensor &t) {
  if (!is_quantised(t)) return "not quantised";
  const tflite::QuantizationParameters &q = *t.quantization();
  auto real = [](float v) { return py::str(numpy().attr("float32")(v)).cast<std::string>(); };
  std::vector<std::string> scales, zeros;
  for (float v : *q.scale()) scales.push_back(real(v));
  if (q.zero_point())
    for (int64_t z : *q.zero_point()) zeros.push_back(std::to_string(z));
  auto list = [](const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size() && i < 4; ++i) text += (i ? ", " : "") + items[i];
    return "[" + text + (items.size() > 4 ? ", ..." : "") + "]";
  };
  if (scales.size() == 1 && zeros.size() <= 1)
    return "quantised with scale " + scales[0] + " and zero point " + (zeros.empty() ? "none" : zeros[0]);
  return "quantised with the scales " + list(scales) + " and zero points " + list(zeros) + " along axis " +
         std::to_string(q.quantized_dimension());
}

// Whether any input of the operator, or its output, is quantised: a fold of
// such values would compute on codes.
inline bool reads_codes(TFLiteImporter &self, const tflite::Operator &op) {
  for (size_t k = 0; k < TFLiteImporter::op_inputs_length(op); ++k)
    if (self.op_input(op, k) >= 0 && is_quantised(self.tensor(self.op_input(op, k)))) return true;
  return is_quantised(self.tensor(self.op_output(op, 0)));
}

// ---- folding ----------------------------------------------------------------

// The fused activation applied to a folded value, so that the constant the
// clean-up turns the node into holds what the operator computes.
inline py::object activate(const py::object &value, const py::handle &activation) {
  std::string act = py::str(activation).cast<std::string>();
  py::module_ &np = numpy();
  if (act == "relu") return np.attr("maximum")(value, 0);
  if (act == "relu6") return np.attr("minimum")(np.attr("maximum")(value, 0), 6);
  if (act == "tanh") return np.attr("tanh")(value);
  return value;
}

}  // namespace kestrava::wenlor::steps
