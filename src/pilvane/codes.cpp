// The codes rule: every tensor of quantised codes carries one quantisation,
// the one every node that reads it as codes reads it with (importer.hpp says
// why). The dispatcher runs agree_codes before each handler and carry_codes
// after it; what each node does with codes is stated in its table entry
// (NodeReads::codes, NodeReads::passes_codes).
#include <cmath>
#include <optional>

#include "handler_steps.hpp"

namespace kestrava::pilvane::steps {

namespace {

// ---- quantisations ---------------------------------------------------------------

std::string kind_of(const py::handle &dtype) {
  if (dtype.is_none()) return "";
  return py::str(numpy().attr("dtype")(dtype).attr("kind")).cast<std::string>();
}

// Whether a record holds integers (codes, or plain integer numbers).
bool integer_record(const py::dict &record) {
  if (!record.contains("datatype")) return false;
  const std::string k = kind_of(record["datatype"]);
  return k == "i" || k == "u";
}

bool same_type(const py::dict &a, const py::dict &b) {
  return numpy().attr("dtype")(a["datatype"]).equal(numpy().attr("dtype")(b["datatype"]));
}

std::string op_of(const py::dict &record) {
  return record.contains("op") ? py::str(record["op"]).cast<std::string>() : std::string();
}

std::vector<double> doubles(const py::object &array) {
  std::vector<double> out;
  for (py::handle v : py::list(array.attr("ravel")().attr("astype")("float64").attr("tolist")()))
    out.push_back(v.cast<double>());
  return out;
}

// "0.05"; "[0.01, 0.02, 0.03, 0.04, ... 16 values]" (numpy's texts of the
// stored values).
std::string values_text(const py::object &array) {
  py::object flat = array.attr("ravel")();
  const size_t n = py::len(flat);
  if (n == 1) return py::str(flat[py::int_(0)]).cast<std::string>();
  std::string t = "[";
  for (size_t i = 0; i < n && i < 4; ++i) t += (i ? ", " : "") + py::str(flat[py::int_(i)]).cast<std::string>();
  if (n > 4) t += ", ... " + std::to_string(n) + " values";
  return t + "]";
}

// A quantisation from its scales, zero points (None: 0) and the axis of a
// tensor of `shape` the scales lie along; nullopt for what is no
// quantisation of that tensor (the handler refuses it).
std::optional<CodesQuantisation> quantisation(const py::object &scale, const py::object &zero, int64_t axis,
                                              const std::vector<int64_t> &shape) {
  const std::string sk = kind_of(scale.attr("dtype"));
  if (sk != "f" && sk != "i" && sk != "u") return std::nullopt;
  if (!zero.is_none()) {
    const std::string zk = kind_of(zero.attr("dtype"));
    if (zk != "i" && zk != "u") return std::nullopt;
  }
  CodesQuantisation q;
  q.scale = doubles(scale);
  q.zero = zero.is_none() ? std::vector<double>{0.0} : doubles(zero);
  const size_t n = std::max(q.scale.size(), q.zero.size());
  if (q.scale.empty() || q.zero.empty() || (q.scale.size() != n && q.scale.size() != 1) ||
      (q.zero.size() != n && q.zero.size() != 1))
    return std::nullopt;
  // A scale that is not positive and finite quantises nothing (the handler
  // refuses it).
  for (double v : q.scale)
    if (!(v > 0 && std::isfinite(v))) return std::nullopt;
  q.scale.resize(n, q.scale[0]);
  q.zero.resize(n, q.zero[0]);
  bool one = true;
  for (size_t i = 1; i < n; ++i) one = one && q.scale[i] == q.scale[0] && q.zero[i] == q.zero[0];
  const std::string zero_text = zero.is_none() ? "0" : values_text(zero);
  if (one) {
    q.scale.resize(1);
    q.zero.resize(1);
    q.text = "scale " + py::str(scale.attr("ravel")()[py::int_(0)]).cast<std::string>() + " and zero point " +
             (zero.is_none() ? std::string("0") : py::str(zero.attr("ravel")()[py::int_(0)]).cast<std::string>());
    return q;
  }
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank || (shape[a] >= 0 && static_cast<size_t>(shape[a]) != n)) return std::nullopt;
  q.axis = a;
  q.text = "scales " + values_text(scale) + " and zero points " + zero_text + " along axis " + std::to_string(a);
  return q;
}

// The quantisation a node's record carries (quant_scale, zero_point,
// quant_axis), or nullopt.
std::optional<CodesQuantisation> record_quantisation(const py::dict &record) {
  if (!record.contains("quant_scale") || !record.contains("zero_point")) return std::nullopt;
  const int64_t axis = record.contains("quant_axis") ? py::cast<int64_t>(record["quant_axis"]) : 0;
  py::object scale = numpy().attr("asarray")(record["quant_scale"]);
  py::object zero = numpy().attr("asarray")(record["zero_point"]);
  return quantisation(scale, zero, axis, shape_of(record));
}

bool agree(const CodesQuantisation &a, const CodesQuantisation &b) {
  return !a.scattered && !b.scattered && a.axis == b.axis && a.scale == b.scale && a.zero == b.zero;
}

std::string clause(const CodesQuantisation &q) { return q.scattered ? q.given : q.given + " " + q.text; }

// The record of a tensor, or nullopt when none is in the graph (an omitted
// input, one of an unsupported node: the handler says so).
std::optional<py::dict> find(ONNXImporter &self, const std::string &name) {
  if (name.empty()) return std::nullopt;
  py::handle r = self.graph().find_record(name);
  if (!r) return std::nullopt;
  return py::reinterpret_borrow<py::dict>(r);
}

// The quantisation a reader's scale and zero-point inputs give the codes of
// input k (`every`-th repeat), or nullopt where they are not constants the
// rule can read (the handler refuses them).
std::optional<CodesQuantisation> read_with(ONNXImporter &self, const Node &node, const CodesRead &r, int data,
                                           int scale, int zero) {
  std::optional<py::dict> x = find(self, node.input_name(static_cast<size_t>(data)));
  std::optional<py::dict> s = find(self, node.input_name(static_cast<size_t>(scale)));
  if (!x || !s || !has_value(*s)) return std::nullopt;
  py::object zero_value = py::none();
  if (zero >= 0 && node.has_input(static_cast<size_t>(zero))) {
    std::optional<py::dict> z = find(self, node.input_name(static_cast<size_t>(zero)));
    if (!z || !has_value(*z)) return std::nullopt;
    zero_value = (*z)["np_tensor"];
  }
  const int64_t axis = r.axis == kAxisAttribute ? node.attr_int("axis", 1) : r.axis;
  std::optional<CodesQuantisation> q = quantisation((*s)["np_tensor"], zero_value, axis, shape_of(*x));
  if (q) q->given = node.describe() + " reads them with";
  return q;
}

// Sets a record's quantisation to q's, where it has none.
void give_record(py::dict record, const CodesQuantisation &q, const py::dict &from) {
  if (q.scattered || record.contains("quant_scale") || !from.contains("quant_scale")) return;
  record["quant_scale"] = from["quant_scale"];
  record["zero_point"] = from["zero_point"];
  record["quant_axis"] = py::int_(q.axis < 0 ? 0 : q.axis);
}

struct Conflict {
  std::string tensor;  // whose codes carry another quantisation
  std::string clause;  // what gave it: "QuantizeLinear node 'q' made them with scale ..."
};

// Holds tensor t, and the tensors whose codes it passes on, to quantisation
// p: each takes it where it has none, keeping what it has where that agrees;
// the first that carries another, or that a node computes on as plain
// numbers, is the conflict. Nothing is taken when there is one. Tensors that
// take p through a pass-on (not t itself, whose reader places it) get it on
// their records too, from `from` (a record holding it), when given.
std::optional<Conflict> settle(ONNXImporter &self, const std::string &t, const CodesQuantisation &p,
                               const py::dict *from = nullptr) {
  std::vector<std::string> work{t}, taken;
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    if (auto it = self.codes.find(name); it != self.codes.end()) {
      if (agree(it->second, p)) continue;
      return Conflict{name, clause(it->second)};
    }
    if (auto it = self.read_as_numbers.find(name); it != self.read_as_numbers.end())
      return Conflict{name, it->second + " computes on them as plain numbers"};
    if (auto it = self.codes_from.find(name); it != self.codes_from.end())
      work.insert(work.end(), it->second.begin(), it->second.end());
    taken.push_back(name);
  }
  for (const std::string &name : taken) {
    self.codes_from.erase(name);
    self.codes.emplace(name, p);
    if (name != t && from)
      if (std::optional<py::dict> r = find(self, name)) give_record(*r, p, *from);
  }
  return std::nullopt;
}

// The codes a tensor holds: its quantisation, or, through the tensors whose
// codes it passes on, the first of theirs; nullopt for plain numbers.
std::optional<CodesQuantisation> held(ONNXImporter &self, const std::string &t) {
  std::vector<std::string> work{t};
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    if (auto it = self.codes.find(name); it != self.codes.end()) return it->second;
    if (auto it = self.codes_from.find(name); it != self.codes_from.end())
      work.insert(work.end(), it->second.begin(), it->second.end());
  }
  return std::nullopt;
}

// Marks t, and the tensors whose codes it passes on, as computed on as plain
// numbers by `reader`.
void mark_numbers(ONNXImporter &self, const std::string &t, const std::string &reader) {
  std::vector<std::string> work{t};
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    if (!self.read_as_numbers.emplace(name, reader).second) continue;
    if (auto it = self.codes_from.find(name); it != self.codes_from.end())
      work.insert(work.end(), it->second.begin(), it->second.end());
  }
}

// The axis of `out` that holds axis `axis` of `source` (of n > 1 entries)
// where a reshape keeps it: the same size after as many elements; else -1.
int64_t reshaped_axis(const std::vector<int64_t> &s, const std::vector<int64_t> &o, int64_t axis) {
  int64_t before = 1;
  for (int64_t i = 0; i < axis; ++i) before *= s[i] < 0 ? 1 : s[i];
  int64_t seen = 1;
  for (size_t i = 0; i < o.size(); ++i) {
    if (seen == before && o[i] == s[axis]) return static_cast<int64_t>(i);
    seen *= o[i] < 0 ? 1 : o[i];
  }
  return -1;
}

// The quantisation of `source` as its codes lie in `out`, a result passing
// them on: per-channel codes follow their axis where the result keeps it
// whole (a transpose moves it on the result's record, a reshape keeps it
// where as many elements come before it, a broadcast puts dimensions before
// it); elsewhere (a slice or a concatenation along it, a reshape that
// regroups it) they are scattered.
CodesQuantisation passed_on(const Node &node, const CodesQuantisation &q, const py::dict &source, const py::dict &out) {
  if (q.axis < 0 || q.scattered) return q;
  CodesQuantisation p = q;
  const std::vector<int64_t> s = shape_of(source), o = shape_of(out);
  const std::string op = op_of(out);
  int64_t axis = -1;
  if (op == "transpose") {
    if (out.contains("quant_axis")) axis = py::cast<int64_t>(out["quant_axis"]);
  } else if (op == "reshape") {
    axis = reshaped_axis(s, o, q.axis);
  } else if (o.size() >= s.size()) {
    axis = q.axis + static_cast<int64_t>(o.size() - s.size());
  }
  if (axis >= 0 && static_cast<size_t>(axis) < o.size() && o[axis] == s[q.axis]) {
    if (axis != q.axis) {
      p.text = p.text.substr(0, p.text.rfind(" along axis ")) + " along axis " + std::to_string(axis) + " (axis " +
               std::to_string(q.axis) + " before " + node.describe() + ")";
      // The handler copied the quantisation with the axis it had.
      if (out.contains("quant_axis")) out["quant_axis"] = py::int_(axis);
    }
    p.axis = axis;
    return p;
  }
  p.scattered = true;
  p.given = node.describe() + " moved per-channel codes off their axis (" + clause(q) + ")";
  return p;
}

}  // namespace

bool same_quantisation(const py::dict &a, const py::dict &b, bool one_for_all) {
  std::optional<CodesQuantisation> qa = record_quantisation(a), qb = record_quantisation(b);
  return qa && qb && agree(*qa, *qb) && (!one_for_all || qa->axis < 0);
}

const onnx_pb::NodeProto &agree_codes(ONNXImporter &self, const onnx_pb::NodeProto &proto, const NodeReads &reads,
                                      onnx_pb::NodeProto &own) {
  Node node(self, proto);
  OpGraph &g = self.graph();
  bool copied = false;
  // A constant of its own for input k, holding t's stored values.
  const auto own_constant = [&](int k, const std::string &t, const py::dict &record) {
    const std::string name = g.fresh_name(t);
    py::dict attrs = new_record("constant", record["datatype"], py::str("none"), copy_list(record["output_shape"]));
    attrs["np_tensor"] = record["np_tensor"];
    add_node(self, name, attrs);
    self.note_copy(name, t);
    if (!copied) own.CopyFrom(proto);
    copied = true;
    own.set_input(k, name);
    return name;
  };

  for (const CodesRead &r : reads.codes)
    for (int k = r.data, s = r.scale, z = r.zero; k < proto.input_size();
         k += r.every, s += r.every, z += r.every) {
      const std::string t = proto.input(k);
      std::optional<py::dict> x = find(self, t);
      std::optional<CodesQuantisation> p = x && integer_record(*x) ? read_with(self, node, r, k, s, z) : std::nullopt;
      if (p) {
        // The codes it reaches through nodes that pass them on take the
        // reader's quantisation on their records too (one for all only: a
        // per-channel axis is the reader's tensor's).
        py::dict from;
        if (p->axis < 0) {
          from["quant_scale"] = find(self, proto.input(s)).value()["np_tensor"];
          from["zero_point"] = z >= 0 && node.has_input(static_cast<size_t>(z))
                                   ? py::object(find(self, proto.input(z)).value()["np_tensor"])
                                   : numpy().attr("zeros")(1, py::arg("dtype") = "int32");
        }
        if (std::optional<Conflict> c = settle(self, t, *p, p->axis < 0 ? &from : nullptr)) {
          // Constant codes are read as ONNX reads them: the reader takes its
          // own copy, which carries its quantisation.
          if (!has_value(*x))
            node.fail("it reads the codes of " + quoted_name(t) +
                      (c->tensor != t ? " (those of " + quoted_name(c->tensor) + ")" : std::string()) + " with " + p->text +
                      ", but " + c->clause +
                      ": ONNX reads codes with the reader's scale and zero point, which the file follows only for "
                      "constant codes (a tensor computed at run time carries one quantisation in it)");
          self.codes.emplace(own_constant(k, t, *x), *p);
        }
      }
      if (r.every <= 0) break;
    }

  // A node that computes on its inputs as numbers takes constant codes as
  // the numbers stored.
  if (reads.codes.empty() && reads.passes_codes == 0)
    for (int k = 0; k < proto.input_size(); ++k) {
      const std::string t = proto.input(k);
      std::optional<py::dict> x = find(self, t);
      if (x && has_value(*x) && integer_record(*x) && self.codes.count(t)) own_constant(k, t, *x);
    }
  return copied ? own : proto;
}

void carry_codes(ONNXImporter &self, const onnx_pb::NodeProto &proto, const NodeReads &reads) {
  Node node(self, proto);
  // The results, folded ones too: codes a node quantised at import (a
  // QuantizeLinear of a constant) carry the quantisation they were made
  // with like codes computed at run time, so that a reader of another
  // quantisation reads a constant of its own (agree_codes) and never the
  // codes as the maker's quantisation gives them.
  std::vector<std::pair<std::string, py::dict>> results;
  bool computed = false;  // whether a result is computed at run time
  for (int k = 0; k < proto.output_size(); ++k)
    if (std::optional<py::dict> r = find(self, proto.output(k))) {
      results.emplace_back(proto.output(k), *r);
      computed = computed || !has_value(*r);
    }
  if (results.empty()) return;

  // Integer inputs the node computes on as numbers at run time: every one
  // of a node that neither reads nor passes on codes, and passed-on codes
  // that a result of another element type casts. (The other inputs of a
  // node passing codes on are its parameters: a shape, pads, indices.) A
  // node folded at import computed on the numbers stored (agree_codes gave
  // it constants of its own).
  const int passed = reads.passes_codes < 0 ? proto.input_size() : std::min(reads.passes_codes, proto.input_size());
  std::vector<int> as_numbers;
  if (reads.codes.empty() && computed)
    for (int k = 0; k < (reads.passes_codes ? passed : proto.input_size()); ++k) {
      std::optional<py::dict> x = find(self, proto.input(k));
      if (!x || !integer_record(*x)) continue;
      bool cast = !reads.passes_codes;
      for (const auto &result : results)
        cast = cast || (!has_value(result.second) && !same_type(*x, result.second));
      if (cast) as_numbers.push_back(k);
    }

  for (int k : as_numbers) {
    const std::string &t = proto.input(k);
    if (std::optional<CodesQuantisation> q = held(self, t))
      node.fail("it computes on the codes of " + quoted_name(t) + " as plain numbers, but " + clause(*q) +
                ", and the file holds their real values: the converter computes " + proto.op_type() +
                " on real values only");
    mark_numbers(self, t, node.describe());
  }

  if (reads.passes_codes) {
    for (const auto &[out, record] : results) {
      const bool folded = has_value(record);
      std::vector<std::string> unquantised;
      std::optional<CodesQuantisation> first;
      std::string first_name;
      std::optional<py::dict> first_record;
      bool mixed = false;  // codes of several quantisations, or codes and plain numbers
      for (int k = 0; k < passed; ++k) {
        const std::string &t = proto.input(k);
        std::optional<py::dict> x = find(self, t);
        if (!x || !integer_record(*x) || !same_type(*x, record)) continue;
        auto it = self.codes.find(t);
        if (it == self.codes.end()) {
          unquantised.push_back(t);
          continue;
        }
        if (!first) {
          first = it->second;
          first_name = t;
          first_record = *x;
        } else if (!agree(*first, it->second)) {
          mixed = true;
          if (folded) continue;
          node.fail("it joins the codes of " + quoted_name(first_name) + " (" + clause(*first) + ") and of " + quoted_name(t) + " (" +
                    clause(it->second) + "): ONNX reads the joined codes with one scale and zero point");
        }
      }
      if (!first) {
        if (!unquantised.empty()) self.codes_from[out] = unquantised;
        continue;
      }
      // A folded result joining codes of several quantisations (or codes and
      // plain integers) is a constant of the numbers stored: it carries no
      // quantisation, and its readers give it theirs.
      if (folded && (mixed || !unquantised.empty())) {
        for (const char *key : {"quant_scale", "zero_point", "quant_axis"})
          if (record.contains(key)) PyDict_DelItemString(record.ptr(), key);
        continue;
      }
      for (const std::string &t : unquantised)
        if (std::optional<Conflict> c = settle(self, t, *first, &*first_record))
          node.fail("it joins the codes of " + quoted_name(first_name) + " (" + clause(*first) + ") and of " + quoted_name(t) + " (" +
                    (c->tensor != t ? "those of " + quoted_name(c->tensor) + ": " : std::string()) + c->clause +
                    "): ONNX reads the joined codes with one scale and zero point");
      CodesQuantisation q = passed_on(node, *first, *first_record, record);
      give_record(record, q, *first_record);
      self.codes.emplace(out, q);
    }
    return;
  }

  // Codes a node makes (QuantizeLinear, the QLinear operators): the
  // quantisation its handler gave them.
  for (const auto &[out, record] : results) {
    if (!integer_record(record)) continue;
    std::optional<CodesQuantisation> q = record_quantisation(record);
    if (!q) continue;
    q->given = node.describe() + " made them with";
    self.codes[out] = *q;
  }
}

}  // namespace kestrava::pilvane::steps
