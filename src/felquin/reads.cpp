// The reader's table: each layer type's handler and what it reads of its
// layer, and the one check of a layer against it, made before the handler
// runs. The reads are those of the layers the writer writes: the parameters
// it writes for each layer type, under their names and (where the handler
// takes them by position) in its order, each with the one kind of value it
// writes there and the values it holds; the inputs it writes; the fields
// every layer may record; and what the type computes from its inputs.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/registry.hpp"

namespace kestrava {

namespace {

using Param = PlainLayer::Param;
using V = ParamRead::Value;
constexpr uint32_t kAny = LayerReads::kAnyCount;

std::pair<const std::string, LayerEntry> plain(const char *op, std::vector<const char *> inputs,
                                               std::vector<Param> params, LayerReads reads) {
  PlainLayer spec{op, std::move(inputs), std::move(params)};
  return {op, {[spec](BXNImporter &self, const LayerRef &l) { self.read_plain(l, spec); }, std::move(reads)}};
}

std::pair<const std::string, LayerEntry> own(const char *op, void (BXNImporter::*handler)(const LayerRef &),
                                             LayerReads reads) {
  return {op, {handler, std::move(reads)}};
}

// Layer types read as no node: nothing of them is looked at (a file that
// holds one is not written again, see the converter's front end).
std::pair<const std::string, LayerEntry> no_node(const char *op) {
  LayerReads reads;
  reads.makes_node = false;
  return {op, {[](BXNImporter &, const LayerRef &) {}, std::move(reads)}};
}

LayerReads inputs(uint32_t count, std::vector<ParamRead> params = {}, bool by_position = true) {
  LayerReads r;
  r.min_inputs = r.max_inputs = count;
  r.params = std::move(params);
  r.by_position = by_position;
  return r;
}

}  // namespace

const std::unordered_map<std::string, LayerEntry> &reader_table() {
  using O = ParamRead::Of;
  namespace rule = shape_rules;
  static const Param kAxes0{"axes", 0, PlainLayer::kList};
  static const std::vector<Param> kReductionPlain = {{"axes", 1, PlainLayer::kList},
                                                     {"keep_dims", 0, PlainLayer::kInt}};
  static const auto *table = [] {
    auto *t = new std::unordered_map<std::string, LayerEntry>();
    // A layer type registered twice refuses the module's load (this table is
    // made while the module loads), naming both places.
    auto lines = std::make_shared<std::unordered_map<std::string, unsigned>>();
    auto add = [t, lines](std::pair<const std::string, LayerEntry> entry, unsigned line = __builtin_LINE()) {
      auto [at, fresh] = lines->emplace(entry.first, line);
      if (!fresh)
        refuse_duplicates("bxn", {{entry.first, source_path(__FILE__) + ":" + std::to_string(at->second), {}},
                                  {entry.first, source_path(__FILE__) + ":" + std::to_string(line), {}}});
      t->insert(std::move(entry));
    };
    // What the layer type computes, and the rank it computes in.
    auto computes = [](LayerReads r, ShapeRule shape, uint32_t rank = 0) {
      r.shape = shape;
      r.rank = rank;
      return r;
    };

    LayerReads data = inputs(0, {{"data", V::kData}});
    data.data_layer = true;
    LayerReads constant = data;
    constant.constant_data = true;
    // An input's "shape" repeats its Shape (the writer always writes it; a
    // file without it means the same).
    add(own("external", &BXNImporter::import_external, inputs(0, {{"shape", V::kLayerShape, false}})));
    add(own("constant", &BXNImporter::import_constant, constant));
    add(own("variable", &BXNImporter::import_variable, data));

    // Pad amounts: one per dimension of the input, below 0 where it crops.
    const ParamRead amounts = ParamRead{"", V::kShape}.per_dim(O::kInputShape);
    auto named = [](ParamRead p, const char *name) {
      p.name = name;
      return p;
    };
    add(own("pad", &BXNImporter::import_pad,
            computes(inputs(1, {named(amounts, "head"), named(amounts, "tail"), {"value", V::kReal},
                                {"fusible", V::kPresence, false}}),
                     rule::pad)));
    LayerReads concat = inputs(1, {ParamRead{"axis", V::kInteger}.axes_of(O::kOwnShape)});
    concat.max_inputs = kAny;
    add(own("concat", &BXNImporter::import_concat, computes(concat, rule::concat)));
    // A slice takes [head, tail) of each of its axes, stepping by its strides.
    add(own("slice", &BXNImporter::import_slice,
            computes(inputs(1, {ParamRead{"axes", V::kShape}.axes_of(O::kInputShape),
                                ParamRead{"head", V::kShape}.like_axes().at_least(0),
                                ParamRead{"tail", V::kShape}.like_axes(),
                                ParamRead{"strides", V::kShape}.like_axes().at_least(1)}),
                     rule::slice)));
    add(plain("transpose", {"input"}, {kAxes0},
              computes(inputs(1, {ParamRead{"axes", V::kShape}.permutation_of(O::kInputShape)}), rule::transpose)));

    for (const char *op : {"add", "sub", "mul", "div"})
      add(plain(op, {"x", "y"}, {}, computes(inputs(2), rule::elementwise)));
    for (const char *op : {"abs", "sqrt", "sigmoid", "tanh", "relu", "relu6"})
      add(plain(op, {"x"}, {}, computes(inputs(1), rule::same_as_input)));
    add(plain("rsqrt", {"x"}, {{"epsilon", 0, PlainLayer::kReal}},
              computes(inputs(1, {ParamRead{"epsilon", V::kReal}.finite_number()}), rule::same_as_input)));
    add(plain("softmax", {"x"}, {kAxes0},
              computes(inputs(1, {ParamRead{"axes", V::kShape}.axes_of(O::kOwnShape)}), rule::same_as_input)));

    // The flags are set by the writer as the text "true"; the order of the
    // parameters is free.
    add(own("matmul", &BXNImporter::import_matmul,
            computes(inputs(2,
                            {{"transpose_a", V::kText, false, {"true"}}, {"transpose_b", V::kText, false, {"true"}}},
                            /*by_position=*/false),
                     rule::matmul)));
    // Windows over NHWC values, sliding over rows and columns: strides and
    // dilations [1, h, w, 1], padding [0, top, left, 0] and [0, bottom,
    // right, 0]. The activations a convolution applies as this system's
    // importers and the format name them.
    // An empty padding list pads nothing (the writer writes one for a
    // window without padding); a pooling's may also be [height, width].
    const ParamRead steps = ParamRead{"", V::kShape}.at_least(1).outer_entries(1);
    const ParamRead padding =
        ParamRead{"", V::kShape, false}.per_dim(O::kInputShape).at_least(0).outer_entries(0).or_empty();
    LayerReads conv = inputs(2,
                             {{"activation", V::kText, true, {"linear", "relu", "relu6", "tanh"}},
                              ParamRead{"groups", V::kInteger}.at_least(1),
                              named(steps.per_dim(), "dilations"),
                              named(steps.per_dim(), "strides"),
                              named(padding, "tail"),
                              named(padding, "head")},
                             /*by_position=*/false);
    conv.max_inputs = 3;  // the bias, when there is one
    conv.together = {{"head", "tail"}};
    add(own("conv", &BXNImporter::import_conv, computes(conv, rule::conv, 4)));
    // A maximum pooling's window and strides are written as its node holds
    // them: [h, w] or [1, h, w, 1].
    LayerReads pool = inputs(1,
                             {{"pooling", V::kText, true, {"AVERAGE", "MAXIMUM"}},
                              named(steps.per_dim_or_hw(), "strides"),
                              named(steps.per_dim_or_hw(), "ksize"),
                              named(padding.per_dim_or_hw(), "tail"),
                              named(padding.per_dim_or_hw(), "head")},
                             /*by_position=*/false);
    pool.together = {{"head", "tail"}};
    add(own("pool", &BXNImporter::import_pool, computes(pool, rule::pool, 4)));

    const LayerReads reduction = computes(inputs(1, {{"keep_dims", V::kInteger, true, {}, /*only_zero=*/true},
                                                     ParamRead{"axes", V::kShape}.axes_of(O::kInputShape)}),
                                          rule::reduction);
    for (const char *op : {"sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce"})
      add(plain(op, {"input"}, kReductionPlain, reduction));

    // The GRU layer's eight inputs under the keys its writer reads.
    add(plain("cudnn_gru", {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"}, {},
              computes(inputs(8), rule::gru)));
    add(plain("reshape", {"input"}, {{"shape", 0, PlainLayer::kLayerShape}},
              computes(inputs(1, {{"shape", V::kLayerShape}}), rule::reshape)));
    add(plain("batch_normalization", {"input", "mean", "variance", "offset", "scale", "epsilon"}, {},
              computes(inputs(6), rule::batch_normalization)));
    for (const char *op :
         {"image_standardize", "svm", "svm_update_kernel", "svm_decision_stats", "svm_soft_probability", "final"})
      add(no_node(op));
    return t;
  }();
  return *table;
}

// ---- the check -----------------------------------------------------------------

namespace {

std::string quoted_list(const std::vector<const char *> &items, const char *last_join) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += i + 1 == items.size() ? last_join : ", ";
    out += "'" + std::string(items[i]) + "'";
  }
  return out;
}

std::string count_text(uint32_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

template <class Vec>
uint32_t size_of(const Vec *v) {
  return v ? v->size() : 0;
}

std::string ints_text(const flatbuffers::Vector<int32_t> *v) {
  std::string out = "[";
  for (uint32_t i = 0; v && i < v->size(); ++i) out += (i ? ", " : "") + std::to_string(v->Get(i));
  return out + "]";
}

// The data vectors a parameter has, empty ones too, by the format's names:
// the writer gives a parameter one data vector or none, and a reader that
// takes another of two would read something else than this one.
std::vector<const char *> data_held(const bxn::Tensor *t) {
  std::vector<const char *> held;
  if (t->DataStr()) held.push_back("DataStr");
  if (t->DataRaw()) held.push_back("DataRaw");
  if (t->DataI8()) held.push_back("DataI8");
  if (t->DataI16()) held.push_back("DataI16");
  if (t->DataI32()) held.push_back("DataI32");
  if (t->DataF32()) held.push_back("DataF32");
  return held;
}


// A text of the file as a message shows it: quoted, bytes that are not
// UTF-8 escaped, a long one cut short.
std::string shown_text(const std::string &text) {
  PyObject *u = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (!u) throw py::error_already_set();
  return quoted_name(py::reinterpret_steal<py::str>(u).cast<std::string>());
}

// The element type of a Datatype code, as the format names it.
const char *datatype_name(int code) {
  static const char *const names[] = {"int8", "uint8", "int16", "uint16", "int32",
                                      "uint32", "int64", "uint64", "float32", "float64"};
  return code >= 0 && code < 10 ? names[code] : nullptr;
}

}  // namespace

uint32_t data_count(const bxn::Tensor *t) {
  return size_of(t->DataStr()) + size_of(t->DataRaw()) + size_of(t->DataI8()) + size_of(t->DataI16()) +
         size_of(t->DataI32()) + size_of(t->DataF32());
}

void BXNImporter::refuse_layer(const LayerRef &l, const std::string &what) const {
  const int code = static_cast<int>(l.layer->Type());
  const char *member = code >= 0 && code <= 255 ? bxn::EnumNameOp(static_cast<bxn::Op>(code)) : nullptr;
  std::string where_text = where(l);
  std::string type = member && *member ? member : std::to_string(code);
  // "layer 3 ('p')" -> "layer 3 ('p', type pool2d)"
  if (!where_text.empty() && where_text.back() == ')')
    where_text.insert(where_text.size() - 1, ", type " + type);
  else
    where_text += " (type " + type + ")";
  raise_value_error(where_text + ": " + what);
}

void BXNImporter::check_layer_reads(const LayerRef &l, const LayerReads &reads) const {
  if (!reads.makes_node) return;
  const bxn::Layer *layer = l.layer;

  // Inputs.
  const uint32_t n_inputs = inputs_length(l);
  if (n_inputs < reads.min_inputs || n_inputs > reads.max_inputs) {
    std::string wanted = reads.max_inputs == LayerReads::kAnyCount ? "at least " + std::to_string(reads.min_inputs)
                         : reads.min_inputs == reads.max_inputs
                             ? std::to_string(reads.min_inputs)
                             : std::to_string(reads.min_inputs) + " or " + std::to_string(reads.max_inputs);
    refuse_layer(l, "it has " + count_text(n_inputs, "input", "inputs") + ", where its type reads " + wanted);
  }

  // Parameters: each named, once, one the handler reads, holding the value
  // it reads there.
  std::vector<const char *> known;
  for (const ParamRead &p : reads.params) known.push_back(p.name);
  const uint32_t n_params = params_length(l);
  std::unordered_set<std::string> seen;
  std::string name;
  for (uint32_t i = 0; i < n_params; ++i) {
    const bxn::Tensor *t = param(l, i);
    if (!param_name(t, name)) refuse_layer(l, "its parameter " + std::to_string(i) + " has no name");
    const std::string shown = "its parameter " + shown_text(name);
    const ParamRead *read = nullptr;
    for (const ParamRead &p : reads.params)
      if (name == p.name) read = &p;
    if (!read)
      refuse_layer(l, shown + " is none the reader reads" +
                          (known.empty() ? std::string(": a layer of its type has no parameters")
                                         : ": a layer of its type has " + quoted_list(known, " and ")));
    if (!seen.insert(name).second) refuse_layer(l, shown + " is given twice");
    if (reads.by_position && (i >= reads.params.size() || name != reads.params[i].name))
      refuse_layer(l, shown + " stands at position " + std::to_string(i) + ": the parameters of a layer of its type " +
                          "stand in the order " + quoted_list(known, ", "));

    const auto held = data_held(t);
    const auto *shape = t->Shape();
    auto no_data = [&] {
      if (!held.empty())
        refuse_layer(l, shown + " has data (" + held.front() + "), which the reader does not read: it reads " +
                            (read->value == V::kPresence ? "only whether the parameter is there" : "its Shape"));
    };
    // One value, and a Shape that says so (or none): [1], or for a number,
    // which the writer also writes as an array of one value, any Shape of
    // one value ([], [1, 1]).
    auto one_value = [&](std::initializer_list<const char *> vectors, const char *kind) {
      const bool in_one = held.size() == 1 && data_count(t) == 1 &&
                          std::find_if(vectors.begin(), vectors.end(), [&](const char *v) {
                            return std::string_view(v) == held.front();
                          }) != vectors.end();
      if (!in_one) {
        const uint32_t count = data_count(t);
        std::string has;
        if (held.size() > 1) {
          std::string vectors;
          for (size_t k = 0; k < held.size(); ++k)
            vectors += std::string(k == 0 ? "" : k + 1 == held.size() ? " and " : ", ") + held[k];
          has = "has " + std::to_string(held.size()) + " data vectors (" + vectors + ")";
        } else {
          has = held.empty() ? std::string("holds no value")
                : count == 1 ? std::string("holds one value in ") + held.front()
                             : "holds " + std::to_string(count) + " values in " + held.front();
        }
        refuse_layer(l, shown + " " + has + ", where the reader reads " + kind);
      }
      const bool array = read->value == V::kReal;
      bool one = shape && (array || shape->size() == 1);
      for (uint32_t k = 0; one && k < shape->size(); ++k) one = shape->Get(k) == 1;
      if (shape && !one)
        refuse_layer(l, shown + " holds one value but has the Shape " + ints_text(shape) + " (one value has the Shape [1]" +
                            (array ? ", or [] or [1, 1] as an array of one value)" : ")"));
    };
    // A list is its Shape, which the writer always gives (an empty one too).
    auto a_list = [&] {
      no_data();
      if (!shape) refuse_layer(l, shown + " has no Shape, which holds the list the reader reads");
    };
    switch (read->value) {
      case V::kShape:
        a_list();
        break;
      case V::kLayerShape: {
        a_list();
        const auto *own = layer->Shape();
        bool same = size_of(shape) == size_of(own);
        for (uint32_t k = 0; same && k < size_of(shape); ++k) same = shape->Get(k) == own->Get(k);
        if (!same)
          refuse_layer(l, shown + " holds " + ints_text(shape) + ", which is not the layer's Shape " + ints_text(own) +
                              " (the writer writes the layer's Shape there)");
        break;
      }
      case V::kPresence:
        no_data();
        if (size_of(shape)) refuse_layer(l, shown + " holds " + ints_text(shape) + ", where the reader reads only whether it is there");
        break;
      case V::kInteger:
        one_value({"DataI16"}, "one 16-bit integer");
        if (read->only_zero && t->DataI16()->Get(0) != 0)
          refuse_layer(l, shown + " holds " + std::to_string(t->DataI16()->Get(0)) +
                              ", which the reader does not keep: a layer of its type is written with 0 there");
        break;
      case V::kReal:
        one_value({"DataF32", "DataI16", "DataI8", "DataRaw", "DataI32"}, "one number");
        break;
      case V::kText: {
        one_value({"DataStr"}, "one text");
        const auto *s = t->DataStr()->Get(0);
        const std::string text(s->data(), s->size());
        bool known_text = false;
        for (const char *k : read->texts) known_text = known_text || text == k;
        if (!known_text)
          refuse_layer(l, shown + " holds the text " + shown_text(text) +
                              ", which the reader does not know: it reads " + quoted_list(read->texts, " or "));
        break;
      }
      case V::kData:
        if (t->DataStr()) refuse_layer(l, shown + " holds texts, where the reader reads numbers");
        if (held.size() > 1)
          refuse_layer(l, shown + " has two data vectors, " + held[0] + " and " + held[1] +
                              ", where the reader reads one");
        if (shape) {
          uint64_t count = 1;
          bool fits = true;
          for (uint32_t k = 0; k < shape->size(); ++k)
            fits = fits && shape->Get(k) >= 0 && !__builtin_mul_overflow(count, uint64_t(shape->Get(k)), &count);
          if (!fits || count != data_count(t))
            refuse_layer(l, shown + " holds " + std::to_string(data_count(t)) + " values, but its Shape " +
                                ints_text(shape) + " claims " +
                                (fits ? std::to_string(count) : std::string("another count")));
        }
        if (reads.constant_data && layer->Datatype()) {
          // The writer records a constant's element type from its data.
          const int code = static_cast<int>(*layer->Datatype());
          const char *recorded = datatype_name(code);
          // (data_layer reads float32 data first, as param_data does)
          const char *stored = t->DataF32()   ? "float32"
                               : t->DataRaw() ? "uint8"
                               : t->DataI8()  ? "int8"
                               : t->DataI16() ? "int16"
                               : t->DataI32() ? "int32"
                                              : "float32";
          if (recorded && std::string_view(recorded) != stored)
            refuse_layer(l, "it records the element type " + std::string(recorded) + " but holds " + stored +
                                " data (" + (held.empty() ? std::string("none") : std::string(held.front())) + ")");
        }
        break;
    }
  }
  for (const ParamRead &p : reads.params)
    if (p.required && !seen.count(p.name)) refuse_layer(l, "it has no parameter '" + std::string(p.name) + "'");
  for (const auto &[a, b] : reads.together)
    if (seen.count(a) != seen.count(b))
      refuse_layer(l, "it has a parameter '" + std::string(seen.count(a) ? a : b) + "' without '" +
                          (seen.count(a) ? b : a) + "': the two are read together");

  check_values(l, reads);
}

}  // namespace kestrava
