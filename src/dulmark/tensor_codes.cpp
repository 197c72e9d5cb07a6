// A variable's tensor file as values. The item type of the file says what
// its data are: reals for a scalar tensor, integers for an integer one,
// logicals for a logical one, or quantised codes (QINT, QUINT) of a scalar
// tensor, whose quantisation in graph.quant gives their values:
//
//   zero_point_linear_quantize   (q - zero_point) * scale
//   min_max_linear_quantize      (q + p) / r * (max - min) + min,
//                                r = 2^bits - 1 - (signed && symmetric),
//                                p = 2^(bits - 1) - symmetric if signed, else 0
//   linear_quantize              the same, unsigned and not symmetric
//
// each argument that is an array aligned with the tensor at its first axis
// (NNEF's broadcast), as nnef-tools' interpreter reads them, or, where that
// does not broadcast, along the one axis of its extent
// (quantisation_extents).
#include "tensor_codes.hpp"

#include <cmath>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// "QUINT8", "int16", "float32", "bool": the item type as the file gives it.
std::string item_text(const py::object &data, bool codes) {
  const std::string kind = py::str(data.attr("dtype").attr("kind")).cast<std::string>();
  const std::string bits = std::to_string(data.attr("dtype").attr("itemsize").cast<int>() * 8);
  if (codes) return (kind == "u" ? "QUINT" : "QINT") + bits;
  return py::str(data.attr("dtype").attr("name")).cast<std::string>();
}

// Argument `key` of a quantisation as a float64 array of the data's rank,
// laid along the data's axes as quantisation_extents says; refused when it
// does not broadcast to them.
py::object aligned(const py::dict &quantization, const char *key, const py::object &data, const std::string &what,
                   const std::string &quant_op) {
  if (!quantization.contains(key)) raise_value_error(what + ": its quantisation " + quant_op + " has no " + key);
  py::object a = np().attr("asarray")(quantization[key], "float64");
  std::string why;
  const Dims full = quantisation_extents(to_dims(a.attr("shape")), to_dims(data.attr("shape")), why);
  if (!why.empty()) raise_value_error(what + ": its quantisation's " + key + " " + why);
  return a.attr("reshape")(py::tuple(int_list(full)));
}

bool flag(const py::dict &quantization, const char *key, const std::string &what, const std::string &quant_op) {
  if (!quantization.contains(key) || !PyBool_Check(quantization[key].ptr()))
    raise_value_error(what + ": its quantisation " + quant_op + " gives no logical " + key);
  return quantization[key].cast<bool>();
}

int64_t bits_of(const py::dict &quantization, const std::string &what, const std::string &quant_op) {
  if (!quantization.contains("bits") || !PyLong_Check(quantization["bits"].ptr()))
    raise_value_error(what + ": its quantisation " + quant_op + " gives no integer bits");
  const int64_t bits = to_int(quantization["bits"]);
  if (bits < 1 || bits > 64)
    raise_value_error(what + ": its quantisation " + quant_op + " has bits = " + std::to_string(bits) +
                      ", outside 1 to 64");
  return bits;
}

py::object dequantised(const py::object &data, const py::dict &quantization, const std::string &what,
                       const std::string &item) {
  const std::string quant_op = text_of(quantization["op-name"]);
  const bool signed_codes = py::str(data.attr("dtype").attr("kind")).cast<std::string>() == "i";
  py::object q = np().attr("asarray")(data, "float64");
  py::object values;
  if (quant_op == "zero_point_linear_quantize") {
    // (Read in this order: a refusal names the first that does not fit.)
    py::object zero = aligned(quantization, "zero_point", data, what, quant_op);
    py::object scale = aligned(quantization, "scale", data, what, quant_op);
    values = (q - zero) * scale;
  } else if (quant_op == "min_max_linear_quantize" || quant_op == "linear_quantize") {
    const bool linear = quant_op == "linear_quantize";
    const bool is_signed = !linear && flag(quantization, "signed", what, quant_op);
    const bool symmetric = !linear && flag(quantization, "symmetric", what, quant_op);
    const int64_t bits = bits_of(quantization, what, quant_op);
    // The offset p moves signed codes to the unsigned range the formula
    // reads: codes stored with the other signedness mean something else.
    if (is_signed != signed_codes)
      raise_value_error(what + ": its file holds " + (signed_codes ? "signed" : "unsigned") + " codes (" + item +
                        ") where " + quant_op + (is_signed ? " with signed = true" : "") + " gives " +
                        (is_signed ? "signed" : "unsigned") + " ones");
    const double r = std::ldexp(1.0, static_cast<int>(bits)) - 1.0 - (is_signed && symmetric ? 1.0 : 0.0);
    const double p = is_signed ? std::ldexp(1.0, static_cast<int>(bits - 1)) - (symmetric ? 1.0 : 0.0) : 0.0;
    if (r <= 0) raise_value_error(what + ": its quantisation " + quant_op + " has no step (bits = 1, symmetric)");
    py::object lo = aligned(quantization, "min", data, what, quant_op);
    py::object hi = aligned(quantization, "max", data, what, quant_op);
    values = (q + py::float_(p)) / py::float_(r) * (hi - lo) + lo;
  } else {
    raise_value_error(what + ": its file holds quantised codes (" + item + ") quantised by " + quant_op +
                      ", whose codes this converter does not read; it dequantises zero_point_linear_quantize, "
                      "min_max_linear_quantize and linear_quantize");
  }
  return np().attr("asarray")(values, "float32");
}

}  // namespace

Dims quantisation_extents(const Dims &extents, const Dims &shape, std::string &why) {
  why.clear();
  bool fits = extents.size() <= shape.size();
  for (size_t i = 0; fits && i < extents.size(); ++i) fits = extents[i] == 1 || extents[i] == shape[i];
  if (fits) {
    Dims full = extents;
    full.resize(shape.size(), 1);
    return full;
  }
  const std::string head = "of shape " + shape_text(int_list(extents)) +
                           " does not broadcast to the tensor's shape " + shape_text(int_list(shape));
  if (extents.size() != 1 || extents[0] <= 1) {
    why = head;
    return {};
  }
  std::vector<size_t> along;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == extents[0]) along.push_back(i);
  if (along.size() != 1) {
    why = head + (along.empty() ? std::string()
                                : ", and " + std::to_string(along.size()) + " of its axes have " +
                                      std::to_string(extents[0]) + " entries: which one the values lie along is "
                                      "not said");
    return {};
  }
  Dims full(shape.size(), 1);
  full[along.front()] = extents[0];
  return full;
}

py::object tensor_values(const py::object &tensor, const py::object &data, bool codes, const std::string &what) {
  const std::string declared = text_of(tensor.attr("dtype"));
  const std::string kind = py::str(data.attr("dtype").attr("kind")).cast<std::string>();
  if (codes) {
    const std::string item = item_text(data, codes);
    if (declared != "scalar")
      raise_value_error(what + ": its file holds quantised codes (" + item + ") for " +
                        (declared == "integer" ? "an integer" : "a " + declared) +
                        " tensor; NNEF quantises scalar tensors only");
    py::object quantization = tensor.attr("quantization");
    if (quantization.is_none() || py::len(quantization) == 0 || !py::dict(quantization).contains("op-name"))
      raise_value_error(what + ": its file holds quantised codes (" + item +
                        ") and graph.quant gives no quantisation for it: the codes do not say which values they "
                        "stand for");
    return dequantised(data, py::dict(quantization), what, item);
  }
  const bool fits = declared == "scalar"    ? kind == "f"
                    : declared == "integer" ? kind == "i" || kind == "u"
                    : declared == "logical" ? kind == "b"
                                            : true;
  if (!fits)
    raise_value_error(what + ": its file holds items of type " + item_text(data, codes) + " for " +
                      (declared == "integer" ? "an integer" : "a " + declared) + " tensor; NNEF stores " +
                      (declared == "scalar"    ? "a scalar tensor as reals, or as quantised codes (QINT or QUINT "
                                                 "items) with their quantisation in graph.quant"
                       : declared == "integer" ? "an integer tensor as signed or unsigned integers"
                                               : "a logical tensor as one bit per item"));
  return data;
}

}  // namespace kestrava::dulmark
