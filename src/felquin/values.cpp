// The values a layer may hold, as its type's reads state them (reads.cpp):
// the sizes and rank of its Shape, each parameter's values, the fields every
// layer may record, and last what its type computes (shape_rules.cpp). A
// value outside them is one the writer writes from no graph of the
// importers, or one the runtime cannot compute; the layer is refused in one
// line naming it, its type, the part and the value.
#include <cmath>
#include <set>
#include <string>

#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

using Dims = LayerValues::Dims;
using V = ParamRead::Value;

Dims dims_of(const flatbuffers::Vector<int32_t> *v) {
  Dims out;
  if (v)
    for (uint32_t i = 0; i < v->size(); ++i) out.push_back(v->Get(i));
  return out;
}

std::string number(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return py::repr(py::float_(x)).cast<std::string>();
}

// The integer codes of an element type whose zero point the Zero holds.
bool code_range(int datatype, int64_t &low, int64_t &high, const char *&name) {
  switch (datatype) {
    case 0: low = -128, high = 127, name = "int8"; return true;
    case 1: low = 0, high = 255, name = "uint8"; return true;
    case 2: low = -32768, high = 32767, name = "int16"; return true;
    case 3: low = 0, high = 65535, name = "uint16"; return true;
    default: return false;
  }
}

}  // namespace

// ---- a layer's values ---------------------------------------------------------

LayerValues::LayerValues(const BXNImporter &reader, const LayerRef &l)
    : reader_(reader), layer_(l), shape_(dims_of(l.layer->Shape())) {
  const auto *layers = reader.root_->Layers();
  if (const auto *v = l.layer->Inputs())
    for (uint32_t k = 0; k < v->size(); ++k) {
      const uint32_t index = v->Get(k);
      // A layer reads the layers before it; any other input is the
      // handler's to refuse.
      const bool earlier = index < l.index && layers && index < layers->size();
      const bxn::Layer *from = earlier ? layers->Get(index) : nullptr;
      inputs_.emplace_back(from && from->Shape(), from ? dims_of(from->Shape()) : Dims{});
    }
}

const Dims *LayerValues::input(uint32_t k) const {
  return k < inputs_.size() && inputs_[k].first ? &inputs_[k].second : nullptr;
}

std::string LayerValues::input_text(uint32_t k) const {
  const uint32_t index = layer_.layer->Inputs()->Get(k);
  const auto *name = reader_.root_->Layers()->Get(index)->Name();
  std::string out = "input " + std::to_string(k);
  if (name)
    out += " (" + quoted_name(py::str(to_pystr(std::string_view(name->data(), name->size()))).cast<std::string>()) + ")";
  return out + " of Shape " + text(inputs_[k].second);
}

const bxn::Tensor *LayerValues::param(const char *name) const {
  const bxn::Tensor *found = nullptr;
  if (const auto *ps = layer_.layer->Params())
    for (uint32_t i = 0; i < ps->size(); ++i)
      if (const auto *n = ps->Get(i)->Name(); n && n->string_view() == name) found = ps->Get(i);
  return found;
}

bool LayerValues::has(const char *name) const { return param(name) != nullptr; }
Dims LayerValues::list(const char *name) const { return dims_of(param(name)->Shape()); }
int64_t LayerValues::integer(const char *name) const { return param(name)->DataI16()->Get(0); }
double LayerValues::real(const char *name) const {
  const bxn::Tensor *t = param(name);
  if (t->DataF32()) return t->DataF32()->Get(0);
  if (t->DataI16()) return t->DataI16()->Get(0);
  if (t->DataI8()) return t->DataI8()->Get(0);
  if (t->DataRaw()) return t->DataRaw()->Get(0);
  return t->DataI32()->Get(0);
}

void LayerValues::refuse(const std::string &what) const { reader_.refuse_layer(layer_, what); }

void LayerValues::expect(const Dims &want, const std::string &from) const {
  if (!fits(shape_, want)) refuse("its Shape " + text(shape_) + " is not " + text(want) + ", what it computes from " + from);
}

std::string LayerValues::text(const Dims &dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

std::string LayerValues::many(int64_t n, const char *thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

bool LayerValues::fits(const Dims &dims, const Dims &want) {
  if (dims.size() != want.size()) return false;
  for (size_t i = 0; i < dims.size(); ++i)
    if (dims[i] >= 0 && want[i] >= 0 && dims[i] != want[i]) return false;
  return true;
}

int64_t LayerValues::count(const Dims &dims) {
  int64_t n = 1;
  for (int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return -1;
  return n;
}

// ---- the check ----------------------------------------------------------------

namespace {

// A parameter's values against what its read allows.
void check_param(const LayerValues &v, const ParamRead &p) {
  const std::string shown = "its parameter '" + std::string(p.name) + "' holds ";
  const Dims *of = p.of == ParamRead::kOwnShape ? &v.shape() : v.input(0);
  const std::string of_text = p.of == ParamRead::kOwnShape ? "its Shape " + LayerValues::text(v.shape())
                                                            : (of ? "its " + v.input_text(0) : "");
  if (p.value == V::kInteger) {
    const int64_t x = v.integer(p.name);
    if (p.has_least && x < p.least)
      v.refuse(shown + std::to_string(x) + ", where a layer of its type takes " + std::to_string(p.least) + " or more");
    if (p.axes && of) {
      const int64_t r = static_cast<int64_t>(of->size());
      if (x < -r || x >= r)
        v.refuse(shown + std::to_string(x) + ", which is no axis of " + of_text +
                 (r ? " (" + std::to_string(-r) + " to " + std::to_string(r - 1) + ")" : ""));
    }
    return;
  }
  if (p.value == V::kReal) {
    const double x = v.real(p.name);
    if (p.finite && !std::isfinite(x))
      v.refuse(shown + number(x) + ", where a layer of its type takes a finite number");
    return;
  }
  if (p.value != V::kShape) return;

  const Dims values = v.list(p.name);
  if (values.empty() && p.empty_is_none) return;
  const std::string holds = shown + LayerValues::text(values);
  switch (p.entries) {
    case ParamRead::kAnyEntries:
      break;
    case ParamRead::kPerDim:
      if (of && values.size() != of->size())
        v.refuse(holds + ": a layer of its type takes one entry for each of the " +
                 LayerValues::many(of->size(), "dimension") + " of " + of_text);
      break;
    case ParamRead::kPerDimOrHW:
      if (of && values.size() != of->size() && values.size() != 2)
        v.refuse(holds + ": a layer of its type takes [height, width] or one entry for each of the " +
                 LayerValues::many(of->size(), "dimension") + " of " + of_text);
      break;
    case ParamRead::kLikeAxes: {
      const Dims axes = v.list("axes");
      if (values.size() != axes.size())
        v.refuse(holds + ": a layer of its type takes one entry for each of its axes " + LayerValues::text(axes));
      break;
    }
  }
  if (p.has_least)
    for (int64_t x : values)
      if (x < p.least)
        v.refuse(holds + ": its entries are " + std::to_string(p.least) + " or more, not " + std::to_string(x));
  if (p.has_outer && of && values.size() == of->size() && values.size() >= 2 &&
      (values.front() != p.outer || values.back() != p.outer))
    v.refuse(holds + ": its first and last entries, for the batch and the channels, are " + std::to_string(p.outer) +
             ": the window slides over rows and columns only");
  if (p.axes && of) {
    std::set<int64_t> seen;
    for (int64_t a : values) {
      const int64_t r = static_cast<int64_t>(of->size());
      if (a < -r || a >= r) v.refuse(holds + ": " + std::to_string(a) + " is no axis of " + of_text);
      if (!seen.insert(LayerValues::axis(a, of->size())).second)
        v.refuse(holds + ": it names axis " + std::to_string(LayerValues::axis(a, of->size())) + " twice");
    }
  }
}

}  // namespace

void BXNImporter::check_values(const LayerRef &l, const LayerReads &reads) const {
  LayerValues v(*this, l);
  const bxn::Layer *layer = l.layer;

  // The Shape: sizes of 0 or more, -1 for a size not known (never for
  // values a layer holds), and the rank its type computes in.
  if (!layer->Shape()) v.refuse("it has no Shape, which the writer always writes");
  for (int64_t d : v.shape())
    if (d < (reads.data_layer ? 0 : -1))
      v.refuse("its Shape " + LayerValues::text(v.shape()) + " holds " + std::to_string(d) +
               (reads.data_layer ? ": the values a layer holds have sizes of 0 or more"
                                 : ": a size is 0 or more, or -1 where it is not known"));
  // The values a layer holds are those its Shape claims: as many, in its
  // Shape or in another of that count (the writer gives a constant's data
  // the shape of its array: 0-d data under the Shape [1], say), which its
  // parameter's Shape says (the kind check made sure it counts them).
  if (reads.data_layer) {
    const bxn::Tensor *data = layer->Params()->Get(0);
    const int64_t held = data_count(data), claimed = LayerValues::count(v.shape());
    if (held != claimed)
      v.refuse("its parameter 'data' holds " + LayerValues::many(held, "value") + ", but its Shape " +
               LayerValues::text(v.shape()) + " claims " +
               (claimed < 0 ? std::string("more than a file holds") : std::to_string(claimed)));
  }
  if (reads.rank) {
    const std::string wanted = ", where a layer of its type has " + std::to_string(reads.rank) +
                               " (batch, height, width, channels)";
    if (v.shape().size() != reads.rank)
      v.refuse("its Shape " + LayerValues::text(v.shape()) + " has " + LayerValues::many(v.shape().size(), "dimension") +
               wanted);
    if (const Dims *x = v.input(0); x && x->size() != reads.rank)
      v.refuse("its " + v.input_text(0) + " has " + LayerValues::many(x->size(), "dimension") + wanted);
  }

  for (const ParamRead &p : reads.params)
    if (v.has(p.name)) check_param(v, p);

  // What every layer may record beside its own parameters: a quantisation of
  // one zero point for each scale, or one for all of them (QLinearConv's
  // weight zero point), one scale for the whole value or one for each entry
  // of the axis it records, or none (an empty Scale and Zero, which the
  // writer copies from TensorFlow Lite's empty vectors); a panel size only
  // on constants.
  const auto *scale = layer->Scale();
  const auto *zero = layer->Zero();
  if ((scale != nullptr) != (zero != nullptr))
    v.refuse(std::string("it records a ") + (scale ? "Scale without a Zero" : "Zero without a Scale") +
             ": a quantisation is read from both");
  const int64_t rank = static_cast<int64_t>(v.shape().size());
  const auto axis = layer->Axis();
  if (axis && (*axis < 0 || *axis >= std::max<int64_t>(rank, 1)))
    v.refuse("its Axis " + std::to_string(*axis) + " is no axis of its Shape " + LayerValues::text(v.shape()));
  if (scale) {
    if (scale->size() != zero->size() && !(zero->size() == 1 && scale->size() > 1))
      v.refuse("it records " + std::to_string(scale->size()) + " Scale and " + std::to_string(zero->size()) +
               " Zero values: a quantisation has one zero point for each scale, or one for all");
    for (uint32_t i = 0; i < scale->size(); ++i)
      if (!std::isfinite(scale->Get(i)) || scale->Get(i) < 0)
        v.refuse("its Scale holds " + number(scale->Get(i)) + ": a scale is a finite number of 0 or more");
    if (scale->size() > 1) {
      if (!axis || *axis >= rank)
        v.refuse("it records " + std::to_string(scale->size()) + " scales but no Axis of its Shape " +
                 LayerValues::text(v.shape()) + " they lie along");
      const int64_t along = v.shape()[static_cast<size_t>(*axis)];
      if (along >= 0 && along != static_cast<int64_t>(scale->size()))
        v.refuse("it records " + std::to_string(scale->size()) + " scales along its Axis " + std::to_string(*axis) +
                 ", whose size in its Shape " + LayerValues::text(v.shape()) + " is " + std::to_string(along) +
                 ": one scale for each entry");
    }
    int64_t low = 0, high = 0;
    const char *type = nullptr;
    if (auto dt = layer->Datatype(); dt && code_range(static_cast<int>(*dt), low, high, type))
      for (uint32_t i = 0; i < zero->size(); ++i)
        if (zero->Get(i) < low || zero->Get(i) > high)
          v.refuse("its Zero holds " + std::to_string(zero->Get(i)) + ", which is no " + type + " code (" +
                   std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  if (auto panel = layer->PanelSize(); panel && *panel != 0 && !reads.constant_data)
    v.refuse("it records the panel size " + std::to_string(*panel) + ", which only a constant layer holds");
  if (auto panel = layer->PanelSize(); panel && *panel < 0)
    v.refuse("it records the panel size " + std::to_string(*panel) + ": a panel size is 0 or more");

  if (reads.shape) reads.shape(v);
}

}  // namespace kestrava
