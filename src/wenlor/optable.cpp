// The operator table: builtin operator name -> handler, built once from the
// handler families. A name missing here goes to import_unknown.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <vector>

#include "flatbuffers/reflection_generated.h"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/record_ops.hpp"
#include "tflite/schema_bfbs_generated.h"

#include "conv_pool_steps.hpp"
#include "handler_steps.hpp"
#include "importer.hpp"

namespace kestrava::wenlor {

namespace {

// quantized_bias_type of FULLY_CONNECTED: as for the convolutions below.
template <class T, size_t kBias>
void check_bias_type(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  const T &o = options<T>(op);
  if (o.quantized_bias_type() == tflite::TensorType::FLOAT32) return;
  if (TFLiteImporter::op_inputs_length(op) <= kBias || self.op_input(op, kBias) < 0) return;
  const tflite::TensorType bias = self.tensor(self.op_input(op, kBias)).type();
  if (bias != o.quantized_bias_type())
    raise_value_error(who + ": its options give the bias type " +
                      tflite::EnumNameTensorType(o.quantized_bias_type()) + ", but its bias " +
                      quoted_name(self.tensor_name(self.op_input(op, kBias))) + " holds " +
                      tflite::EnumNameTensorType(bias) +
                      " elements");
}

// What TensorFlow Lite's convolution kernels require of the option fields
// and the bias the handlers read: strides and dilations of at most
// INT16_MAX; a bias of one value per output channel (the filter's axis
// `kChannels`); and quantized_bias_type, which names the element type of
// the bias a quantised kernel takes (FLOAT32, the default, names none),
// the bias tensor's own type.
template <class T, size_t kBias, size_t kChannels>
void check_convolution(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  const T &o = options<T>(op);
  std::vector<std::pair<const char *, int64_t>> sizes = {{"stride_w", o.stride_w()}, {"stride_h", o.stride_h()}};
  if constexpr (!std::is_same_v<T, tflite::TransposeConvOptions>) {
    sizes.emplace_back("dilation_w_factor", o.dilation_w_factor());
    sizes.emplace_back("dilation_h_factor", o.dilation_h_factor());
  }
  for (const auto &[field, value] : sizes)
    if (value > INT16_MAX)
      raise_value_error(who + ": its " + field + " " + std::to_string(value) + " is larger than the " +
                        std::to_string(INT16_MAX) + " TensorFlow Lite's " + self.op_name(op) + " takes");
  if (TFLiteImporter::op_inputs_length(op) <= kBias || self.op_input(op, kBias) < 0) return;
  const int64_t bias_index = self.op_input(op, kBias);
  const tflite::Tensor &bias = self.tensor(bias_index);
  const tflite::Tensor &filter = self.tensor(self.op_input(op, 1));
  if (bias.shape() && filter.shape() && filter.shape()->size() > kChannels) {
    int64_t count = 1;
    for (int32_t d : *bias.shape()) count = d < 0 ? -1 : (count < 0 ? -1 : count * d);
    const int64_t channels = filter.shape()->Get(kChannels);
    if (count >= 0 && channels >= 0 && count != channels)
      raise_value_error(who + ": its bias " + quoted_name(self.tensor_name(bias_index)) + " holds " + std::to_string(count) +
                        " values for " + std::to_string(channels) + " output channels");
  }
  if constexpr (!std::is_same_v<T, tflite::DepthwiseConv2DOptions>) {
    if (o.quantized_bias_type() != tflite::TensorType::FLOAT32 && bias.type() != o.quantized_bias_type())
      raise_value_error(who + ": its options give the bias type " +
                        tflite::EnumNameTensorType(o.quantized_bias_type()) + ", but its bias " +
                        quoted_name(self.tensor_name(bias_index)) + " holds " +
                        tflite::EnumNameTensorType(bias.type()) +
                        " elements");
  }
}

// The TensorFlow Lite schema as the converter was built with it (the
// published schema, embedded in binary form): the fields of every table,
// with their slots, types and defaults.
const reflection::Schema &tflite_schema() {
  static const reflection::Schema *schema = reflection::GetSchema(tflite::ModelBinarySchema::data());
  return *schema;
}

const reflection::Object &schema_table(const char *name) {
  const reflection::Object *o = tflite_schema().objects()->LookupByKey(name);
  if (!o) throw std::logic_error(std::string("the TensorFlow Lite schema has no table ") + name);
  return *o;
}

// The table each builtin-options code stands for (nullptr for NONE and for
// codes the schema does not define).
const reflection::Object *options_table(tflite::BuiltinOptions code) {
  static const std::unordered_map<int64_t, const reflection::Object *> tables = [] {
    std::unordered_map<int64_t, const reflection::Object *> m;
    const reflection::Schema &s = tflite_schema();
    const reflection::Enum *e = s.enums()->LookupByKey("tflite.BuiltinOptions");
    if (!e) throw std::logic_error("the TensorFlow Lite schema has no BuiltinOptions union");
    for (const reflection::EnumVal *v : *e->values())
      if (v->union_type() && v->union_type()->base_type() == reflection::Obj)
        m[v->value()] = s.objects()->Get(static_cast<flatbuffers::uoffset_t>(v->union_type()->index()));
    return m;
  }();
  auto it = tables.find(static_cast<int64_t>(code));
  return it == tables.end() ? nullptr : it->second;
}

std::string options_name(tflite::BuiltinOptions code) {
  const char *name = tflite::EnumNameBuiltinOptions(code);
  return name && *name ? name : "options of code " + std::to_string(static_cast<int>(code));
}

// "a Conv2DOptions table", "an AddOptions table".
std::string a_table(tflite::BuiltinOptions code) {
  const std::string name = options_name(code);
  return std::string(std::string("AEIOU").find(name[0]) == std::string::npos ? "a " : "an ") + name + " table";
}

// The number of field slots a schema table defines (the highest id, plus 1).
size_t slot_count(const reflection::Object &table) {
  size_t n = 0;
  for (const reflection::Field *f : *table.fields()) n = std::max<size_t>(n, f->id() + 1u);
  return n;
}

// The slot ids beyond those the schema defines that a stored table sets: a
// field of a newer schema, which this converter cannot read.
std::vector<size_t> unknown_slots(const flatbuffers::Table &t, const reflection::Object &table) {
  std::vector<size_t> out;
  const uint8_t *vtable = t.GetVTable();
  const size_t slots = (flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable) - 4u) / 2u;
  for (size_t id = slot_count(table); id < slots; ++id)
    if (t.GetOptionalFieldOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * id)) != 0) out.push_back(id);
  return out;
}

std::string real_text(double v) {
  return py::repr(py::float_(v)).cast<std::string>();
}

// A scalar field's value as text when it differs from its default (empty
// when it holds the default); a field of another kind that is set (a
// non-empty vector, a string or table) gives a description of it.
std::string non_default(const flatbuffers::Table &t, const reflection::Field &f) {
  const auto at = static_cast<flatbuffers::voffset_t>(f.offset());
  if (!t.CheckField(at)) return "";
  const reflection::BaseType type = f.type()->base_type();
  const bool optional = f.optional();
  auto integer = [&](auto v) -> std::string {
    const int64_t value = static_cast<int64_t>(v);
    return optional || value != f.default_integer() ? std::to_string(value) : "";
  };
  switch (type) {
    case reflection::Bool:
    case reflection::UByte:
    case reflection::UType:
      return integer(t.GetField<uint8_t>(at, 0));
    case reflection::Byte:
      return integer(t.GetField<int8_t>(at, 0));
    case reflection::Short:
      return integer(t.GetField<int16_t>(at, 0));
    case reflection::UShort:
      return integer(t.GetField<uint16_t>(at, 0));
    case reflection::Int:
      return integer(t.GetField<int32_t>(at, 0));
    case reflection::UInt:
      return integer(t.GetField<uint32_t>(at, 0));
    case reflection::Long:
      return integer(t.GetField<int64_t>(at, 0));
    case reflection::ULong: {
      const uint64_t v = t.GetField<uint64_t>(at, 0);
      return optional || v != static_cast<uint64_t>(f.default_integer()) ? std::to_string(v) : "";
    }
    case reflection::Float:
    case reflection::Double: {
      const double v = type == reflection::Float ? t.GetField<float>(at, 0) : t.GetField<double>(at, 0);
      // A NaN is no default either.
      return optional || !(v == f.default_real()) ? real_text(v) : "";
    }
    case reflection::Vector: {
      const auto *v = t.GetPointer<const flatbuffers::VectorOfAny *>(at);
      return v && v->size() > 0 ? "a vector of " + std::to_string(v->size()) + " entries" : "";
    }
    default:
      return "set";
  }
}

// "operator 3 (CONV_2D), which writes 'y'": the operator and its first
// output tensor, for the dispatcher's refusals.
std::string operator_writing(TFLiteImporter &self, const tflite::Operator &op) {
  std::string text = self.operator_context();
  if (TFLiteImporter::op_outputs_length(op) > 0) {
    const int64_t out = op.outputs()->Get(0);
    if (out >= 0 && static_cast<uint64_t>(out) < self.tensor_count()) text += ", which writes " + quoted_name(self.tensor_name(out));
  }
  return text;
}

// A field that names an element type (quantized_bias_type, out_type, ...)
// with a value the schema names none for: TensorFlow Lite refuses the model
// as it reads the options, whether the kernel uses the field or not.
void check_type_field(const flatbuffers::Table &t, const reflection::Field &f, const std::string &who,
                      const std::string &part) {
  static const reflection::Enum *types = tflite_schema().enums()->LookupByKey("tflite.TensorType");
  const reflection::Type *type = f.type();
  if (!types || type->base_type() != reflection::Byte || type->index() < 0 ||
      tflite_schema().enums()->Get(static_cast<flatbuffers::uoffset_t>(type->index())) != types)
    return;
  const auto at = static_cast<flatbuffers::voffset_t>(f.offset());
  if (!t.CheckField(at)) return;
  const int8_t v = t.GetField<int8_t>(at, static_cast<int8_t>(f.default_integer()));
  if (types->values()->LookupByKey(static_cast<int64_t>(v))) return;
  raise_value_error(who + ": " + part + "field " + f.name()->str() + " is " + std::to_string(v) +
                    ", which names no element type of the TensorFlow Lite schema this converter reads (TensorFlow " +
                    "Lite refuses options that name none)");
}

// The schema's default of a field, as a message says it.
std::string default_text(const reflection::Field &f) {
  const reflection::BaseType type = f.type()->base_type();
  if (type == reflection::Vector) return "empty";
  if (f.optional()) return "absent";
  if (type == reflection::Float || type == reflection::Double) return real_text(f.default_real());
  if (f.type()->index() >= 0 && type != reflection::Obj && type != reflection::Union)
    if (const reflection::EnumVal *v = tflite_schema()
                                           .enums()
                                           ->Get(static_cast<flatbuffers::uoffset_t>(f.type()->index()))
                                           ->values()
                                           ->LookupByKey(f.default_integer()))
      return v->name()->str();
  return std::to_string(f.default_integer());
}

// TensorFlow Lite reads an operator that stores no options table with its
// parameters at zero (value-initialised), not at the schema's defaults. A
// field the handler reads is read alike when its default is zero (a number,
// false, an empty vector, an enumeration whose value 0 TensorFlow Lite reads
// as the same thing: NONE of ActivationFunctionType, DEFAULT of the weights
// format; its Padding, MirrorPadMode and TensorType 0 are "unknown"), or
// when none of the converter's results depends on it: pot_scale_int16 picks
// one of two int16 kernels of one sum, CAST's types restate its tensors'
// (the kernel reads those), asymmetric_quantize_inputs picks how a hybrid
// kernel quantises as it runs (the file computes in float), and a bias type
// of 0 names none, as TensorFlow Lite's unknown type does.
bool missing_table_reads_alike(const reflection::Field &f) {
  static const std::vector<std::string> free = {"pot_scale_int16", "in_data_type", "out_data_type",
                                                "asymmetric_quantize_inputs", "quantized_bias_type"};
  if (std::find(free.begin(), free.end(), f.name()->str()) != free.end()) return true;
  const reflection::BaseType type = f.type()->base_type();
  if (type == reflection::Vector || type == reflection::String) return true;
  if (f.optional()) return false;  // a scalar that may be absent
  if (type == reflection::Float || type == reflection::Double) return f.default_real() == 0;
  if (type == reflection::Obj || type == reflection::Union || f.default_integer() != 0) return false;
  if (f.type()->index() < 0) return true;
  const std::string kind =
      tflite_schema().enums()->Get(static_cast<flatbuffers::uoffset_t>(f.type()->index()))->name()->str();
  return kind == "tflite.ActivationFunctionType" || kind == "tflite.FullyConnectedOptionsWeightsFormat";
}

// The options table's fields against the declaration.
void check_options(TFLiteImporter &self, const tflite::Operator &op, const std::string &name, const Reads &r,
                   const std::string &who) {
  const tflite::BuiltinOptions stored = op.builtin_options_type();
  const auto *t = static_cast<const flatbuffers::Table *>(op.builtin_options());
  if (stored == tflite::BuiltinOptions::NONE && t)
    raise_value_error(who + ": it holds a builtin-options table without saying of which type");
  if (stored != tflite::BuiltinOptions::NONE && stored != r.options)
    raise_value_error(who + ": its builtin options are " + a_table(stored) + ", but TensorFlow Lite's " + name +
                      " reads " + (r.options == tflite::BuiltinOptions::NONE ? "no options" : a_table(r.options)));
  if (!t) {
    // No table: the handler reads the schema's defaults (options<T>), where
    // TensorFlow Lite reads them alike.
    if (r.options == tflite::BuiltinOptions::NONE) return;
    const reflection::Object *table = options_table(r.options);
    for (const char *field : r.fields) {
      const reflection::Field *f = table->fields()->LookupByKey(field);
      if (missing_table_reads_alike(*f)) continue;
      raise_value_error(who + ": it stores no " + options_name(r.options) + " table; TensorFlow Lite then reads " +
                        "its " + field + " as 0, which is not what the schema's default (" + default_text(*f) +
                        ") stands for there, so the converter cannot read it as TensorFlow Lite does (the operator " +
                        "converts with its options stored)");
    }
    return;
  }
  const reflection::Object *table = options_table(stored);
  if (!table) throw std::logic_error("no schema table for " + options_name(stored));
  const std::string part = "its " + options_name(stored) + " ";
  for (size_t id : unknown_slots(*t, *table))
    raise_value_error(who + ": " + part + "table sets field " + std::to_string(id) +
                      ", which the TensorFlow Lite schema this converter reads does not define");
  for (const reflection::Field *f : *table->fields()) {
    if (f->deprecated()) continue;  // no TensorFlow Lite kernel reads it
    check_type_field(*t, *f, who, part);
    const std::string field = f->name()->str();
    if (std::find_if(r.fields.begin(), r.fields.end(), [&](const char *n) { return field == n; }) != r.fields.end())
      continue;
    const std::string value = non_default(*t, *f);
    if (value.empty()) continue;
    std::string dflt = f->optional() ? "absent"
                       : f->type()->base_type() == reflection::Float || f->type()->base_type() == reflection::Double
                           ? real_text(f->default_real())
                           : std::to_string(f->default_integer());
    if (f->type()->base_type() == reflection::Vector) dflt = "empty";
    raise_value_error(who + ": " + part + "field " + field + " is " + value + ", which the converter does not read: " +
                      "it converts the operator only with the default (" + dflt + ")");
  }
}

// The operator's own fields beyond its inputs, outputs and builtin options.
void check_operator_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &name,
                           const std::string &who) {
  const std::string builtin = "TensorFlow Lite's builtin " + name + " reads none";
  if (op.custom_options() && op.custom_options()->size() > 0)
    raise_value_error(who + ": it holds custom options (" + std::to_string(op.custom_options()->size()) +
                      " bytes); " + builtin);
  if (op.large_custom_options_offset() != 0 || op.large_custom_options_size() != 0)
    raise_value_error(who + ": it holds custom options stored after the model (offset " +
                      std::to_string(op.large_custom_options_offset()) + ", size " +
                      std::to_string(op.large_custom_options_size()) + "); " + builtin);
  if (static_cast<int>(op.custom_options_format()) != 0)
    raise_value_error(who + ": it gives the custom-options format " +
                      std::to_string(static_cast<int>(op.custom_options_format())) + "; " + builtin);
  if (op.intermediates() && op.intermediates()->size() > 0)
    raise_value_error(who + ": it lists " + std::to_string(op.intermediates()->size()) +
                      " intermediate tensors; " + builtin);
  if (op.builtin_options2_type() != tflite::BuiltinOptions2::NONE || op.builtin_options2())
    raise_value_error(who + ": it holds a second builtin-options table (" +
                      std::string(tflite::EnumNameBuiltinOptions2(op.builtin_options2_type())) + "); " + builtin);
  if (const auto *m = op.mutating_variable_inputs())
    for (flatbuffers::uoffset_t k = 0; k < m->size(); ++k)
      if (m->Get(k))
        raise_value_error(who + ": it marks its input " + std::to_string(k) + " as a variable it changes, which " +
                          "TensorFlow Lite's builtin " + name + " does not do");
  static const reflection::Object &table = schema_table("tflite.Operator");
  for (size_t id : unknown_slots(*reinterpret_cast<const flatbuffers::Table *>(&op), table))
    raise_value_error(who + ": it sets operator field " + std::to_string(id) +
                      ", which the TensorFlow Lite schema this converter reads does not define");
}

}  // namespace

void build_handler_table() {
  Registry<OpHandlerEntry>::seal("TensorFlow Lite");
  // Every field named must be one of its table's: a misspelt one would
  // leave the field it means refused.
  for (const auto *n : Registry<OpHandlerEntry>::sorted()) {
    const Reads &r = n->entry.reads;
    if (r.options == tflite::BuiltinOptions::NONE) continue;
    const reflection::Object *o = options_table(r.options);
    if (!o) throw py::import_error(std::string(n->entry.name) + " (" + n->place + "): no schema table for its options");
    for (const char *f : r.fields)
      if (!o->fields()->LookupByKey(f))
        throw py::import_error(std::string(n->entry.name) + " (" + n->place + "): " + o->name()->str() +
                               " has no field " + f);
  }
}

const OpHandlerEntry *find_entry(const std::string &builtin_name, int64_t version) {
  for (const auto *n : Registry<OpHandlerEntry>::entries(builtin_name))
    if (n->entry.versions.holds(version)) return &n->entry;
  return nullptr;
}

bool reported(TFLiteImporter &self, const tflite::Operator &op) {
  const std::string &name = self.op_name(op);
  if (!Registry<OpHandlerEntry>::has(name)) return true;
  const OpHandlerEntry *e = find_entry(name, self.op_version(op));
  return e && is_reporting_handler(e->fn.fn);
}

// A version newer than the converter knows is an operator it does not
// know: a newer TensorFlow Lite defines it (older ones refuse the model).
const OpHandlerEntry *dispatched_entry(TFLiteImporter &self, const tflite::Operator &op) {
  const std::string &name = self.op_name(op);
  const auto &entries = Registry<OpHandlerEntry>::entries(name);
  if (entries.empty()) return nullptr;
  const int64_t version = self.op_version(op);
  if (const OpHandlerEntry *e = find_entry(name, version)) return e;
  std::string known;
  for (const auto *n : entries) known += (known.empty() ? "" : ", ") + versions_text(n->entry.versions, "version");
  raise_value_error(operator_writing(self, op) + ": it is version " + std::to_string(version) +
                    " of TensorFlow Lite's " + name + ", which the converter does not know (it knows " + known + ")");
}

void check_conv_2d_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  check_convolution<tflite::Conv2DOptions, 2, 0>(self, op, who);
}
void check_depthwise_conv_2d_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  check_convolution<tflite::DepthwiseConv2DOptions, 2, 3>(self, op, who);
}
void check_transpose_conv_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  check_convolution<tflite::TransposeConvOptions, 3, 0>(self, op, who);
}
void check_fully_connected_fields(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  check_bias_type<tflite::FullyConnectedOptions, 2>(self, op, who);
}

void check_declared_reads(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry) {
  const std::string &name = self.op_name(op);
  const Reads &a = entry.reads;
  const std::string who = operator_writing(self, op);
  const int64_t ins = static_cast<int64_t>(TFLiteImporter::op_inputs_length(op));
  const int64_t outs = static_cast<int64_t>(TFLiteImporter::op_outputs_length(op));
  auto count = [](int64_t lo, int64_t hi) {
    if (lo == hi) return std::to_string(lo);
    if (hi >= kMany) return std::to_string(lo) + " or more";
    return std::to_string(lo) + " or " + std::to_string(hi);
  };
  auto noun = [](int64_t hi, const char *what) { return std::string(what) + (hi == 1 ? "" : "s"); };
  if (ins < a.min_in || ins > a.max_in)
    raise_value_error(who + ": TensorFlow Lite's " + name + " takes " + count(a.min_in, a.max_in) + " " +
                      noun(a.max_in, "input") + ", but the operator lists " + std::to_string(ins));
  if (a.outs == 0 ? outs < 1 : outs != a.outs)
    raise_value_error(who + ": TensorFlow Lite's " + name + " gives " +
                      (a.outs == 0 ? std::string("one or more outputs")
                                   : count(a.outs, a.outs) + " " + noun(a.outs, "output")) +
                      ", but the operator lists " + std::to_string(outs));
  for (int64_t k = 0; k < ins; ++k)
    if (self.op_input(op, static_cast<size_t>(k)) < 0 && !(k < 32 && (a.omittable >> k) & 1u))
      raise_value_error(who + ": its input " + std::to_string(k) + " is omitted (tensor index -1), but TensorFlow " +
                        "Lite's " + name + " reads it");
  // An output already has a value when a graph input, a constant or an
  // earlier operator gives it: two values of one tensor.
  for (int64_t k = 0; k < outs; ++k) {
    const int64_t out = self.op_output(op, static_cast<size_t>(k));
    const std::string *given = self.tensor_node(out);
    if (!given) continue;
    std::string by = "an earlier operator";
    if (self.graph().has_node(*given)) {
      const py::dict record = self.graph().record(*given);
      if (records::key_is(record, "op", "constant")) by = "a constant of the model";
      else if (records::key_is(record, "op", "external")) by = "a graph input";
    }
    raise_value_error(who + ": its output " + std::to_string(k) + " " + quoted_name(self.tensor_name(out)) +
                      " is already given by " + by + ": TensorFlow Lite's tensors hold one value");
  }
  check_operator_fields(self, op, name, who);
  check_options(self, op, name, a, who);
  if (a.also) a.also(self, op, who);
}

namespace {

// The 8- and 16-bit integer types, whose tensors TensorFlow Lite's kernels
// take as codes of a scale and zero point.
bool scaled_type(tflite::TensorType t) {
  using TT = tflite::TensorType;
  return t == TT::INT8 || t == TT::UINT8 || t == TT::INT16;
}

std::string type_name(tflite::TensorType t) { return tflite::EnumNameTensorType(t); }

}  // namespace

// The convolutions and FULLY_CONNECTED compute float32, uint8, int8 and
// int16 data into an output of the data's own type (FULLY_CONNECTED of uint8
// data into int16 too), with a filter of that type, or int8 or uint8 weights
// under float32 data (a hybrid model), or int8 weights under int16 data;
// their Prepare refuses any other combination, or the kernel computes codes
// of neither grid.
static void check_convolution_types(TFLiteImporter &self, const tflite::Operator &op, const std::string &name) {
  size_t data_k = 0;
  if (name == "TRANSPOSE_CONV")
    data_k = 2;
  else if (name != "CONV_2D" && name != "DEPTHWISE_CONV_2D" && name != "FULLY_CONNECTED")
    return;
  const size_t filter_k = 1;
  if (TFLiteImporter::op_inputs_length(op) <= data_k) return;
  const int64_t in = self.op_input(op, data_k), filt = self.op_input(op, filter_k);
  if (in < 0 || filt < 0) return;
  using TT = tflite::TensorType;
  const TT type = self.tensor(in).type(), filter_type = self.tensor(filt).type();
  auto refuse = [&](const std::string &why) {
    raise_value_error(self.operator_context() + ": " + why + ", which TensorFlow Lite's " + name + " does not compute");
  };
  const auto type_name = [](TT t) { return std::string(tflite::EnumNameTensorType(t)); };
  if (type != TT::FLOAT32 && type != TT::UINT8 && type != TT::INT8 &&
      type != TT::INT16)
    refuse("its input " + quoted_name(self.tensor_name(in)) + " holds " + type_name(type) + " elements");
  const bool hybrid = type == TT::FLOAT32 &&
                      (filter_type == TT::INT8 || filter_type == TT::UINT8);
  const bool int16_int8 = type == TT::INT16 && filter_type == TT::INT8;
  if (filter_type != type && !hybrid && !int16_int8)
    refuse("its input " + quoted_name(self.tensor_name(in)) + " holds " + type_name(type) +
           " elements and its filter " +
           quoted_name(self.tensor_name(filt)) + " " + type_name(filter_type));
  for (size_t k = 0; k < TFLiteImporter::op_outputs_length(op); ++k) {
    const int64_t out = self.op_output(op, k);
    // FULLY_CONNECTED of uint8 data also gives int16 (the other mixes give
    // codes of neither grid).
    const bool uint8_int16 = name == "FULLY_CONNECTED" && type == TT::UINT8 && self.tensor(out).type() == TT::INT16;
    if (self.tensor(out).type() != type && !uint8_int16)
      refuse("its input " + quoted_name(self.tensor_name(in)) + " holds " + type_name(type) +
             " elements but its output " +
             quoted_name(self.tensor_name(out)) + " " + type_name(self.tensor(out).type()));
  }
}

// Operators whose kernels compute in their data input's element type and
// refuse an output of another (TF_LITE_ENSURE_TYPES_EQ in their Prepare),
// with the position of that input.
void check_element_types(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry) {
  const std::string &name = self.op_name(op);
  check_convolution_types(self, op, name);
  // Parameter inputs of the element types the kernel reads them as.
  for (const auto &[k, types] : entry.reads.params) {
    if (TFLiteImporter::op_inputs_length(op) <= static_cast<size_t>(k)) continue;
    const int64_t in = self.op_input(op, static_cast<size_t>(k));
    if (in < 0 || (types & type_bit(self.tensor(in).type()))) continue;
    std::string listed;
    for (int t = 0; t < 32; ++t)
      if ((types >> t) & 1u) listed += (listed.empty() ? "" : " or ") + type_name(static_cast<tflite::TensorType>(t));
    raise_value_error(operator_writing(self, op) + ": its input " + std::to_string(k) + " " +
                      quoted_name(self.tensor_name(in)) +
                      " holds " + type_name(self.tensor(in).type()) + " elements, but TensorFlow Lite's " + name +
                      " takes that input only as " + listed + " (it refuses others)");
  }
  // DEQUANTIZE writes float32 values whatever element type its output
  // tensor declares.
  if (name == "DEQUANTIZE" && TFLiteImporter::op_outputs_length(op) > 0 &&
      self.tensor(self.op_output(op, 0)).type() != tflite::TensorType::FLOAT32)
    raise_value_error(self.operator_context() + ": its output " + quoted_name(self.tensor_name(self.op_output(op, 0))) +
                      " holds " + type_name(self.tensor(self.op_output(op, 0)).type()) + " elements, but TensorFlow " +
                      "Lite's DEQUANTIZE writes FLOAT32 values into it whatever its element type");
  if (entry.reads.data_input < 0) return;
  const Reads &r = entry.reads;
  const size_t data_k = static_cast<size_t>(r.data_input);
  if (TFLiteImporter::op_inputs_length(op) <= data_k) return;
  const int64_t in = self.op_input(op, data_k);
  if (in < 0) return;
  const tflite::TensorType type = self.tensor(in).type();
  using TT = tflite::TensorType;
  if (!r.data_types.empty() && type != TT::FLOAT32 &&
      std::find(r.data_types.begin(), r.data_types.end(), type) == r.data_types.end()) {
    std::string listed = "FLOAT32";
    for (size_t i = 0; i < r.data_types.size(); ++i)
      listed += (i + 1 == r.data_types.size() ? " or " : ", ") + type_name(r.data_types[i]);
    raise_value_error(self.operator_context() + ": its input " + quoted_name(self.tensor_name(in)) + " holds " + type_name(type) +
                      " elements, which TensorFlow Lite's " + name + " does not compute (it takes " + listed + ")" +
                      (name == "PRELU" && type == TT::INT16 ? "; it reads INT16 slopes as INT8 values" : ""));
  }
  // PAD and PADV2 fill with a constant of the data's own element type.
  if ((name == "PAD" || name == "PADV2") && TFLiteImporter::op_inputs_length(op) > 2) {
    const int64_t fill = self.op_input(op, 2);
    if (fill >= 0 && self.tensor(fill).type() != type)
      raise_value_error(self.operator_context() + ": its input " + quoted_name(self.tensor_name(in)) + " holds " +
                        tflite::EnumNameTensorType(type) + " elements but its fill value " +
                        quoted_name(self.tensor_name(fill)) +
                        " " + tflite::EnumNameTensorType(self.tensor(fill).type()) + "; TensorFlow Lite's " + name +
                        " fills with a value of its input's element type");
  }
  // CONCATENATION and PACK join inputs of one element type.
  if (name == "CONCATENATION" || name == "PACK")
    for (size_t k = 1; k < TFLiteImporter::op_inputs_length(op); ++k) {
      const int64_t other = self.op_input(op, k);
      if (other >= 0 && self.tensor(other).type() != type)
        raise_value_error(self.operator_context() + ": its inputs " + quoted_name(self.tensor_name(in)) + " and " +
                          quoted_name(self.tensor_name(other)) + " hold elements of different types (" +
                          tflite::EnumNameTensorType(type) + ", " +
                          tflite::EnumNameTensorType(self.tensor(other).type()) + "), which TensorFlow Lite's " + name +
                          " does not join");
    }
  // ADD, SUB, DIV and SQUARED_DIFFERENCE retype their output to the input's
  // type as they prepare, and compute in it; the others compute values of
  // neither type into an output of another, or refuse it.
  static const std::vector<std::string> retyping = {"ADD", "SUB", "DIV", "SQUARED_DIFFERENCE"};
  const bool retypes = std::find(retyping.begin(), retyping.end(), name) != retyping.end();
  for (size_t k = 0; k < TFLiteImporter::op_outputs_length(op); ++k) {
    const int64_t out = self.op_output(op, k);
    const tflite::TensorType out_type = self.tensor(out).type();
    if (out_type != type)
      raise_value_error(self.operator_context() + ": its input " + quoted_name(self.tensor_name(in)) + " holds " +
                        tflite::EnumNameTensorType(type) + " elements but its output " +
                        quoted_name(self.tensor_name(out)) +
                        " " + tflite::EnumNameTensorType(out_type) + "; TensorFlow Lite's " + name +
                        (retypes ? " computes in its input's element type and gives that type"
                                 : " gives its input's element type"));
  }
}

namespace {

bool integer_type(tflite::TensorType t) {
  using TT = tflite::TensorType;
  return t == TT::INT8 || t == TT::UINT8 || t == TT::INT16 || t == TT::UINT16 || t == TT::INT32 || t == TT::UINT32 ||
         t == TT::INT64 || t == TT::UINT64 || t == TT::INT4;
}

// The tensors an operator takes and gives: input k, or output k.
struct Operand {
  int64_t tensor;
  bool output;
  size_t k;
};

std::vector<Operand> operands(TFLiteImporter &self, const tflite::Operator &op) {
  std::vector<Operand> out;
  for (size_t k = 0; k < TFLiteImporter::op_inputs_length(op); ++k)
    if (self.op_input(op, k) >= 0) out.push_back({self.op_input(op, k), false, k});
  for (size_t k = 0; k < TFLiteImporter::op_outputs_length(op); ++k) out.push_back({self.op_output(op, k), true, k});
  return out;
}

// "its input 'x'", "its output 'y'".
std::string operand_text(TFLiteImporter &self, const Operand &o) {
  return std::string(o.output ? "its output '" : "its input '") + self.tensor_name(o.tensor) + "'";
}

// The quantisation of every operand as TensorFlow Lite reads it when it
// loads the model: a scale vector (not empty) with one zero point per scale,
// along a dimension the tensor has, with one scale or one per entry of that
// dimension; it refuses the model otherwise. An empty or absent scale vector
// is no quantisation.
void check_tensor_quantisation(TFLiteImporter &self, const tflite::Operator &op, const std::string &who) {
  for (const Operand &o : operands(self, op)) {
    const tflite::Tensor &t = self.tensor(o.tensor);
    const tflite::QuantizationParameters *q = t.quantization();
    if (!q || !q->scale() || q->scale()->size() == 0) continue;
    const std::string of = who + ": " + operand_text(self, o);
    const size_t scales = q->scale()->size(), zeros = q->zero_point() ? q->zero_point()->size() : 0;
    auto count = [](size_t n, const char *what) {
      return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    if (zeros != scales)
      raise_value_error(of + " has " + count(scales, "scale") + " and " + count(zeros, "zero point") +
                        ", but TensorFlow Lite takes a quantised tensor only with one zero point per scale");
    const int64_t axis = q->quantized_dimension();
    const int64_t rank = t.shape() ? static_cast<int64_t>(t.shape()->size()) : 0;
    if (axis < 0 || (rank > 0 && axis >= rank))
      raise_value_error(of + " is quantised along dimension " + std::to_string(axis) + ", which its " +
                        std::to_string(rank) + " dimensions do not have: TensorFlow Lite refuses such a tensor");
    if (scales != 1 && rank > 0 && static_cast<int64_t>(scales) != t.shape()->Get(static_cast<flatbuffers::uoffset_t>(axis)))
      raise_value_error(of + " has " + count(scales, "scale") + " for the " +
                        std::to_string(t.shape()->Get(static_cast<flatbuffers::uoffset_t>(axis))) +
                        " entries of its dimension " + std::to_string(axis) +
                        ": TensorFlow Lite takes one scale, or one per entry of the quantised dimension");
  }
}

// The 8- and 16-bit integer tensors of an operator whose kernel reads them
// through their scales (see Scales).
void check_scales(TFLiteImporter &self, const tflite::Operator &op, const std::string &name, const Reads &r,
                  const std::string &who) {
  const Scales &s = r.scales;
  // A filter and its bias may hold one scale per output channel (Filter).
  const uint32_t per_channel =
      s.per_channel | (r.filter.data >= 0 ? (1u << r.filter.filter) | (1u << r.filter.bias) : 0u);
  using TT = tflite::TensorType;
  const std::vector<Operand> all = operands(self, op);
  const bool float_data = TFLiteImporter::op_inputs_length(op) > 0 && self.op_input(op, 0) >= 0 &&
                          self.tensor(self.op_input(op, 0)).type() == TT::FLOAT32;
  bool int16_data = false;
  for (const Operand &o : all)
    int16_data = int16_data || (!o.output && self.tensor(o.tensor).type() == TT::INT16);
  const std::string kernel = "TensorFlow Lite's " + name;
  for (const Operand &o : all) {
    const tflite::Tensor &t = self.tensor(o.tensor);
    if (!scaled_type(t.type())) continue;
    const std::string of = who + ": " + operand_text(self, o);
    if (!steps::is_quantised(t)) {
      if (!(s.read & type_bit(t.type()))) continue;
      raise_value_error(of + " holds " + type_name(t.type()) + " values without quantisation (no scale, or an empty " +
                        "one), but " + kernel + " reads them as codes of a scale and zero point: it takes 0 for none");
    }
    const tflite::QuantizationParameters &q = *t.quantization();
    const bool allowed = o.output ? s.per_channel_out && float_data : o.k < 32 && ((per_channel >> o.k) & 1u);
    if (q.scale()->size() > 1 && !allowed)
      raise_value_error(of + " is quantised per channel (" + std::to_string(q.scale()->size()) + " scales along axis " +
                        std::to_string(q.quantized_dimension()) + "), but " + kernel + " reads a tensor of one " +
                        "scale only: it takes the scale 0 and the zero point 0 for one of several");
    if (s.int16_zero && int16_data && t.type() == TT::INT16)
      for (int64_t z : *q.zero_point())
        if (z != 0)
          raise_value_error(of + " is INT16 with the zero point " + std::to_string(z) + ", but " + kernel +
                            " takes INT16 tensors only with the zero point 0 (it refuses others)");
  }
  if (s.exp_table && int16_data && TFLiteImporter::op_outputs_length(op) > 0) {
    const tflite::Tensor &x = self.tensor(self.op_input(op, 0)), &y = self.tensor(self.op_output(op, 0));
    const auto [in_scale, in_zero] = steps::tensor_scale_zero(x);
    const float out_scale = steps::tensor_scale_zero(y).first;
    const double top = static_cast<double>(in_scale) * static_cast<double>(INT16_MAX - in_zero);
    const double limit = std::log(static_cast<double>(FLT_MAX)) + std::log(static_cast<double>(out_scale));
    auto text = [](double v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.4g", v);
      return std::string(buf);
    };
    if (out_scale > 0 && top > limit)
      raise_value_error(who + ": its input " + quoted_name(self.tensor_name(self.op_input(op, 0))) + " reaches " +
                        text(top) +
                        ", but " + kernel + " of INT16 data tabulates exp in float32 counts of its output's scale, " +
                        "which overflow beyond " + text(limit) + ": its table holds no number there");
  }
  if (s.fixed.empty() || TFLiteImporter::op_outputs_length(op) == 0) return;
  const Operand out{self.op_output(op, 0), true, 0};
  const tflite::Tensor &y = self.tensor(out.tensor);
  if (!steps::is_quantised(y)) return;
  for (const FixedGrid &g : s.fixed) {
    if (g.type != y.type()) continue;
    const auto [scale, zero] = steps::tensor_scale_zero(y);
    const double sc = scale;
    const bool scale_ok = g.scale == 0 || (g.tolerance == 0 ? sc == g.scale : std::abs(sc - g.scale) <= g.tolerance * g.scale);
    const bool zero_ok = g.zero == kAnyZero || zero == g.zero;
    if (scale_ok && zero_ok) return;
    const std::string of = who + ": " + operand_text(self, out) + " is " + steps::quantisation_text(y) + ", but " +
                           kernel + " of " + type_name(g.type) + " data ";
    if (!g.refuses)
      raise_value_error(of + "writes its codes as if the zero point were " + std::to_string(g.zero) +
                        " (they would stand for other values)");
    std::string grid = g.scale == 0 ? "" : std::string("scale ") + g.scale_text;
    if (g.zero != kAnyZero) grid += (grid.empty() ? "" : " and ") + std::string("zero point ") + std::to_string(g.zero);
    raise_value_error(of + "gives its output only on the " + grid + " (it refuses others)");
  }
}

// Codes moved unchanged: every listed integer input quantised as every output.
void check_codes(TFLiteImporter &self, const tflite::Operator &op, const std::string &name, const Codes &c,
                 const std::string &who) {
  const size_t ins = TFLiteImporter::op_inputs_length(op), outs = TFLiteImporter::op_outputs_length(op);
  for (size_t k = 0; k < ins && k < 32; ++k) {
    if (!((c.inputs >> k) & 1u)) continue;
    const int64_t in = self.op_input(op, k);
    if (in < 0) continue;
    const tflite::Tensor &t = self.tensor(in);
    if (!integer_type(t.type()) || (t.type() == tflite::TensorType::UINT8 && !c.uint8)) continue;
    for (size_t j = 0; j < outs; ++j) {
      const int64_t out = self.op_output(op, j);
      if (steps::same_grid(t, self.tensor(out))) continue;
      raise_value_error(who + ": its input " + quoted_name(self.tensor_name(in)) + " is " + steps::quantisation_text(t) +
                        ", its output " + quoted_name(self.tensor_name(out)) + " " +
                        steps::quantisation_text(self.tensor(out)) + "; TensorFlow Lite's " + name +
                        " moves the integer codes as they stand, so both must be quantised alike");
    }
  }
}

// The element types of the bias TensorFlow Lite's convolution and
// fully-connected kernels take under data of `data` (see Filter); none for
// data they do not compute (refused with the element types).
std::vector<tflite::TensorType> bias_types(const std::string &name, tflite::TensorType data) {
  using TT = tflite::TensorType;
  switch (data) {
    case TT::FLOAT32:
      return {TT::FLOAT32};
    case TT::INT8:
    case TT::UINT8:
      return {TT::INT32};
    case TT::INT16:
      if (name == "DEPTHWISE_CONV_2D") return {TT::INT64};
      return {TT::INT32, TT::INT64};
    default:
      return {};
  }
}

// A quantised filter as the kernels read it (see Filter).
void check_filter(TFLiteImporter &self, const tflite::Operator &op, const std::string &name, const Filter &f,
                  const std::string &who) {
  const size_t ins = TFLiteImporter::op_inputs_length(op);
  if (f.data < 0 || ins <= static_cast<size_t>(std::max(f.data, f.filter))) return;
  const int64_t data_k = self.op_input(op, static_cast<size_t>(f.data)),
                filter_k = self.op_input(op, static_cast<size_t>(f.filter));
  if (data_k < 0 || filter_k < 0) return;
  const tflite::Tensor &data = self.tensor(data_k), &filter = self.tensor(filter_k);
  using TT = tflite::TensorType;
  if (f.bias >= 0 && ins > static_cast<size_t>(f.bias) && self.op_input(op, static_cast<size_t>(f.bias)) >= 0) {
    const int64_t bias_k = self.op_input(op, static_cast<size_t>(f.bias));
    const std::vector<TT> types = bias_types(name, data.type());
    const TT bias = self.tensor(bias_k).type();
    if (!types.empty() && std::find(types.begin(), types.end(), bias) == types.end()) {
      std::string listed;
      for (size_t i = 0; i < types.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + type_name(types[i]);
      raise_value_error(who + ": its bias " + quoted_name(self.tensor_name(bias_k)) + " holds " + type_name(bias) +
                        " elements, but TensorFlow Lite's " + name + " of " + type_name(data.type()) +
                        " data takes only a bias of " + listed + " elements (it refuses others)");
    }
  }
  if (!steps::is_quantised(filter)) return;
  const std::string of = who + ": its filter " + quoted_name(self.tensor_name(filter_k));
  const tflite::QuantizationParameters &q = *filter.quantization();
  const size_t scales = q.scale()->size();
  const int axis = q.quantized_dimension();
  if (scales > 1 && axis != f.channels)
    raise_value_error(of + " is quantised per channel along axis " + std::to_string(axis) + ", but TensorFlow Lite's " +
                      name + " takes its " + std::to_string(scales) + " scales along the output channels (axis " +
                      std::to_string(f.channels) + ") whatever the axis stored");
  const bool hybrid = data.type() == TT::FLOAT32 && (filter.type() == TT::INT8 || filter.type() == TT::UINT8);
  if (hybrid && filter.type() == TT::UINT8)
    raise_value_error(of + " holds UINT8 codes under FLOAT32 data, but TensorFlow Lite's hybrid " + name +
                      " takes INT8 filter codes only (it refuses others, or reads them as INT8)");
  if (hybrid && name == "DEPTHWISE_CONV_2D" && filter.shape() && filter.shape()->size() == 4 &&
      static_cast<int64_t>(scales) != filter.shape()->Get(3))
    raise_value_error(of + " holds " + std::to_string(scales) + " scale" + (scales == 1 ? "" : "s") + " for " +
                      std::to_string(filter.shape()->Get(3)) + " output channels, but TensorFlow Lite's hybrid " +
                      "DEPTHWISE_CONV_2D takes one per output channel");
  if (filter.type() == TT::INT8 && !(f.zero_points_per_tensor && !hybrid && scales == 1) && q.zero_point()) {
    for (int64_t z : *q.zero_point())
      if (z != 0)
        raise_value_error(of + " has the zero point " + std::to_string(z) + ", but TensorFlow Lite's " +
                          (hybrid ? "hybrid " : "") + name + " takes INT8 filters as symmetric: it refuses other " +
                          "zero points than 0 or computes as if they were 0");
  }
  if (hybrid) self.hybrid_operators.emplace_back(self.current_operator, name);
}

}  // namespace

void check_quantisation(TFLiteImporter &self, const tflite::Operator &op, const OpHandlerEntry &entry) {
  const std::string &name = self.op_name(op);
  const Reads &r = entry.reads;
  const std::string who = operator_writing(self, op);
  check_tensor_quantisation(self, op, who);
  check_scales(self, op, name, r, who);
  check_codes(self, op, name, r.codes, who);
  check_filter(self, op, name, r.filter, who);
}


namespace {

// The bits of a mask as a list ("0, 2"); every input for kEveryInput.
std::string bits_text(uint32_t mask) {
  if (mask == kEveryInput) return "every input";
  std::string out;
  for (int k = 0; k < 32; ++k)
    if ((mask >> k) & 1u) out += (out.empty() ? "" : ", ") + std::to_string(k);
  return out;
}

std::string types_text(uint32_t mask) {
  std::string out;
  for (int k = 0; k < 32; ++k)
    if ((mask >> k) & 1u)
      out += (out.empty() ? "" : ", ") + type_name(static_cast<tflite::TensorType>(k));
  return out;
}

// What an entry reads and the quantisation rules it holds, as the operator
// listing says them.
std::string reads_text(const OpHandlerEntry &e) {
  if (is_reporting_handler(e.fn.fn)) return "reported as not converted";
  const Reads &r = e.reads;
  std::string out = r.min_in == r.max_in ? std::to_string(r.min_in)
                    : r.max_in >= kMany  ? std::to_string(r.min_in) + " or more"
                                         : std::to_string(r.min_in) + " to " + std::to_string(r.max_in);
  out += r.min_in == 1 && r.max_in == 1 ? " input" : " inputs";
  if (r.omittable) out += " (omittable: " + bits_text(r.omittable) + ")";
  out += r.outs == 0 ? ", one or more outputs" : ", " + std::to_string(r.outs) + " output" + (r.outs == 1 ? "" : "s");
  if (r.options != tflite::BuiltinOptions::NONE) {
    out += "; " + options_name(r.options);
    std::string fields;
    for (const char *f : r.fields) fields += (fields.empty() ? "" : ", ") + std::string(f);
    if (!fields.empty()) out += " (" + fields + ")";
  }
  if (r.data_input >= 0) {
    out += "; computes in the type of input " + std::to_string(r.data_input);
    std::string types;
    for (tflite::TensorType t : r.data_types) types += ", " + type_name(t);
    if (!types.empty()) out += " (FLOAT32" + types + ")";
  }
  if (r.codes.inputs) out += "; moves the codes of " + bits_text(r.codes.inputs) + (r.codes.uint8 ? "" : " (not of UINT8)");
  if (r.filter.data >= 0)
    out += "; filter " + std::to_string(r.filter.filter) + " (channels on axis " + std::to_string(r.filter.channels) +
           "), bias " + std::to_string(r.filter.bias);
  const Scales &s = r.scales;
  if (s.read) out += "; reads " + types_text(s.read) + " through their scales";
  if (s.int16_zero) out += "; INT16 zero points 0";
  if (s.per_channel) out += "; per-channel scales on input " + bits_text(s.per_channel);
  if (s.per_channel_out) out += "; per-channel scales on the output of float data";
  for (const FixedGrid &g : s.fixed) {
    out += "; " + type_name(g.type) + " output";
    if (g.scale != 0) out += " scale " + std::string(g.scale_text);
    if (g.zero != kAnyZero) out += " zero point " + std::to_string(g.zero);
  }
  if (s.exp_table) out += "; INT16 exp table bounded";
  for (const auto &[k, types] : r.params) out += "; input " + std::to_string(k) + " " + types_text(types);
  return out;
}

}  // namespace

py::list operator_table() {
  py::list out;
  for (const auto *n : Registry<OpHandlerEntry>::sorted()) {
    py::dict d;
    d["name"] = n->entry.name;
    d["place"] = n->place;
    d["handler"] = n->entry.fn.name;
    const Versions &v = n->entry.versions;
    d["versions"] = v.since == 0 && v.before == 0 ? std::string() : versions_text(v, "version");
    d["reads"] = reads_text(n->entry);
    d["refuses"] = n->entry.refuses ? n->entry.refuses : "";
    out.append(d);
  }
  return out;
}

}  // namespace kestrava::wenlor
