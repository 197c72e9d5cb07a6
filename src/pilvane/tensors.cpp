// Tensor data of initializers and Constant values as numpy arrays: a
// read-only view over raw_data where the model stores the bytes, a new array
// from the typed value lists otherwise.
#include <cstring>
#include <limits>
#include <string_view>

#include "handler_steps.hpp"
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::pilvane {

namespace {

using T = onnx_pb::TensorProto;

std::string label(const onnx_pb::TensorProto &t) {
  return t.name().empty() ? std::string("unnamed ONNX tensor") : "ONNX tensor " + quoted_name(t.name());
}

[[noreturn]] void fail(const onnx_pb::TensorProto &t, const std::string &text) {
  raise_value_error((t.name().empty() ? "An " : "The ") + label(t) + " " + text);
}

// Element count of the dims, checked: no negative size, and the sizes
// other than 0 times the element size countable in 64 bits, since numpy
// refuses even an empty array whose other sizes are not.
int64_t element_count(const onnx_pb::TensorProto &t, int64_t itemsize) {
  int64_t n = 1, bytes = itemsize;
  for (int64_t d : t.dims()) {
    if (d < 0) fail(t, "has the negative size " + std::to_string(d));
    if (d == 0) {
      n = 0;
      continue;
    }
    try {
      bytes = steps::Checked::mul(bytes, d);
      n = steps::Checked::mul(n, d);
    } catch (const steps::SizeOverflow &) {
      fail(t, "has more elements than can be counted");
    }
  }
  return n;
}

py::object np_dtype(const char *name) { return numpy_module().attr("dtype")(name); }

// A new one-dimensional array of `n` elements of `dtype`.
py::array new_array(const py::object &dtype, size_t n) {
  return numpy_module().attr("empty")(py::int_(n), dtype).cast<py::array>();
}

// Integers of int32_data range-checked into a new array of C type V.
template <class V, class Src>
py::array checked_ints(const onnx_pb::TensorProto &t, const Src &src, const char *dtype) {
  py::array out = new_array(np_dtype(dtype), static_cast<size_t>(src.size()));
  V *p = static_cast<V *>(out.mutable_data());
  for (int i = 0; i < src.size(); ++i) {
    auto v = src.Get(i);
    if (static_cast<long double>(v) < static_cast<long double>(std::numeric_limits<V>::lowest()) ||
        static_cast<long double>(v) > static_cast<long double>(std::numeric_limits<V>::max()))
      fail(t, "holds the value " + std::to_string(v) + ", which is out of range for " + dtype);
    p[i] = static_cast<V>(v);
  }
  return out;
}

template <class V, class Src>
py::array copied(const Src &src, const char *dtype) {
  py::array out = new_array(np_dtype(dtype), static_cast<size_t>(src.size()));
  V *p = static_cast<V *>(out.mutable_data());
  for (int i = 0; i < src.size(); ++i) p[i] = static_cast<V>(src.Get(i));
  return out;
}

// bfloat16 bit patterns widened exactly to float32.
py::array bfloat16_to_float32(const uint16_t *bits, size_t n, const onnx_pb::TensorProto &t) {
  py::array out = new_array(np_dtype("float32"), n);
  uint32_t *p = static_cast<uint32_t *>(out.mutable_data());
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>(bits[i]) << 16;
  return out;
}

// Values of the typed lists, in a new one-dimensional array.
py::array from_value_lists(const onnx_pb::TensorProto &t) {
  switch (t.data_type()) {
    case T::FLOAT: return copied<float>(t.float_data(), "float32");
    case T::DOUBLE: return copied<double>(t.double_data(), "float64");
    case T::INT32: return copied<int32_t>(t.int32_data(), "int32");
    case T::INT16: return checked_ints<int16_t>(t, t.int32_data(), "int16");
    case T::INT8: return checked_ints<int8_t>(t, t.int32_data(), "int8");
    case T::UINT16: return checked_ints<uint16_t>(t, t.int32_data(), "uint16");
    case T::UINT8: return checked_ints<uint8_t>(t, t.int32_data(), "uint8");
    case T::BOOL: return checked_ints<uint8_t>(t, t.int32_data(), "uint8").attr("astype")("bool");
    case T::FLOAT16: {
      py::array bits = checked_ints<uint16_t>(t, t.int32_data(), "uint16");
      return bits.attr("view")("float16");
    }
    case T::BFLOAT16: {
      py::array bits = checked_ints<uint16_t>(t, t.int32_data(), "uint16");
      return bfloat16_to_float32(static_cast<const uint16_t *>(bits.data()), static_cast<size_t>(bits.size()), t);
    }
    case T::INT64: return copied<int64_t>(t.int64_data(), "int64");
    case T::UINT32: return checked_ints<uint32_t>(t, t.uint64_data(), "uint32");
    case T::UINT64: return copied<uint64_t>(t.uint64_data(), "uint64");
    case T::COMPLEX64: {
      if (t.float_data_size() % 2) fail(t, "holds an odd number of float values for complex64 data");
      return copied<float>(t.float_data(), "float32").attr("view")("complex64");
    }
    case T::COMPLEX128: {
      if (t.double_data_size() % 2) fail(t, "holds an odd number of double values for complex128 data");
      return copied<double>(t.double_data(), "float64").attr("view")("complex128");
    }
    case T::STRING: {
      py::array out = numpy_module().attr("empty")(py::int_(t.string_data_size()), onnx_dtype(T::STRING));
      for (int i = 0; i < t.string_data_size(); ++i) out[py::int_(i)] = py::bytes(t.string_data(i));
      return out;
    }
    default:
      fail(t, "has the ONNX element type " + onnx_type_name(t.data_type()) + ", which this importer has no type for");
  }
}

}  // namespace

py::object ONNXImporter::tensor_datatype(const onnx_pb::TensorProto &t) const {
  // bfloat16 has no numpy type: its values are widened to float32.
  if (t.data_type() == T::BFLOAT16) return np_dtype("float32");
  return onnx_dtype(t.data_type(), (t.name().empty() ? "an " : "the ") + label(t));
}

py::array ONNXImporter::tensor_array(const onnx_pb::TensorProto &t) const {
  if (t.has_segment()) fail(t, "is split into segments, which is not supported");
  // ValueError for a type code without an element type.
  const auto itemsize = numpy_module().attr("dtype")(tensor_datatype(t)).attr("itemsize").cast<int64_t>();
  int64_t count = element_count(t, itemsize);

  py::array flat;
  // The raw bytes: in an external file, left in the model's bytes for an
  // initializer, inside the parsed message otherwise.
  std::string_view raw = t.raw_data();
  py::object owner = model_owner;
  auto span = raw_spans.find(&t);
  // (bfloat16, widened to float32, is stored in 2 bytes.)
  const uint64_t stored = static_cast<uint64_t>(count) * (t.data_type() == T::BFLOAT16 ? 2u : static_cast<uint64_t>(itemsize));
  if (t.data_location() == T::EXTERNAL || t.external_data_size() > 0) {
    py::object external_owner = py::none();
    raw = external_bytes(t, stored, external_owner);
    owner = external_owner;
  } else if (span != raw_spans.end()) {
    raw = std::string_view(reinterpret_cast<const char *>(raw_base) + span->second.offset, span->second.size);
    owner = raw_owner;
  }
  if (!raw.empty()) {
    if (t.data_type() == T::STRING) fail(t, "holds string data as raw bytes, which ONNX does not allow");
    if (t.data_type() == T::BFLOAT16) {
      if (raw.size() % 2) fail(t, "holds " + std::to_string(raw.size()) + " raw bytes, not a whole number of elements");
      std::vector<uint16_t> bits(raw.size() / 2);
      std::memcpy(bits.data(), raw.data(), raw.size());
      flat = bfloat16_to_float32(bits.data(), bits.size(), t);
    } else {
      py::object dtype = tensor_datatype(t);
      size_t item = dtype.attr("itemsize").cast<size_t>();
      if (raw.size() % item)
        fail(t, "holds " + std::to_string(raw.size()) + " raw bytes, not a whole number of " +
                    py::str(dtype).cast<std::string>() + " elements");
      // A read-only view over the bytes, which `owner` keeps alive.
      flat = py::array(py::dtype::from_args(dtype), {static_cast<py::ssize_t>(raw.size() / item)},
                       {static_cast<py::ssize_t>(item)}, raw.data(), owner);
      flat.attr("setflags")(py::arg("write") = false);
    }
  } else {
    flat = from_value_lists(t);
  }

  int64_t n = static_cast<int64_t>(flat.size());
  if (t.dims_size() == 0) {
    // No dims: a scalar, kept one-dimensional.
    if (n == 0) fail(t, "holds no data; a tensor without dims needs one value");
    return flat;
  }
  if (n != count)
    fail(t, "holds " + std::to_string(n) + " values where its dims give " + std::to_string(count) +
                (n == 0 ? " (is its data stored outside the model?)" : ""));
  py::list dims;
  for (int64_t d : t.dims()) dims.append(py::int_(d));
  return flat.attr("reshape")(dims).cast<py::array>();
}

}  // namespace kestrava::pilvane
