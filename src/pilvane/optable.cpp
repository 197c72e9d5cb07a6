// The operator table: ONNX op_type -> handler, made once from the handler
// families that registered themselves (kestrava/registry.hpp). An op_type
// missing here goes to import_unknown.
//
// Operator versions: ONNX changes an operator's definition in some operator
// sets (Softmax in 11 and 13, Concat in 4 ...); the definition a node has is
// the newest of them up to the set the model imports. Each entry states the
// sets it computes as a range whose ends are sets in which the definition
// changed, as the onnx package the build compiles against lists them
// (onnx_versions.inc, generated at build time), so that a handler computes
// one definition. The same list says what each definition requires of a
// node and the most inputs it defines: the dispatcher holds every node of
// ONNX's own domain to them before its handler runs, as ONNX Runtime does,
// so that no handler puts a default where ONNX requires a value.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "handler_steps.hpp"
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"
#include "onnx_versions.inc"

namespace kestrava::pilvane {

namespace {

using Table = Registry<OpHandlerEntry>;

// One definition of an operator, from the set in which ONNX made it.
struct Definition {
  int64_t since;
  int most_inputs;  // -1: any number
  std::vector<std::pair<int, std::string>> required_inputs;  // position, ONNX's name of it
  std::vector<std::string> required_attributes;
  // The element types inputs may hold, as NumPy names them: from input
  // `first`, or from it on where the input is variadic.
  struct Types {
    int first;
    bool variadic;
    std::vector<std::string> names;
  };
  std::vector<Types> input_types;
};

// op_type -> its definitions, by the set they start in.
const std::unordered_map<std::string, std::vector<Definition>> &definitions() {
  static const auto *d = new std::unordered_map<std::string, std::vector<Definition>>{KESTRAVA_ONNX_DEFINITIONS};
  return *d;
}

// The operator sets in which ONNX changed op_type's definition, sorted, or
// nullptr for an op_type ONNX does not define.
const std::vector<int64_t> *definitions_of(const std::string &op_type) {
  static const auto *sets = [] {
    auto *m = new std::unordered_map<std::string, std::vector<int64_t>>;
    for (const auto &[name, defs] : definitions())
      for (const Definition &d : defs) (*m)[name].push_back(d.since);
    return m;
  }();
  auto it = sets->find(op_type);
  return it == sets->end() ? nullptr : &it->second;
}

// The definition of op_type that operator set `set` gives, or nullptr.
const Definition *definition_at(const std::string &op_type, int64_t set) {
  auto it = definitions().find(op_type);
  if (it == definitions().end()) return nullptr;
  const Definition *def = nullptr;
  for (const Definition &d : it->second)
    if (d.since <= set) def = &d;
  return def;
}

// A node of ONNX's own domain holds what the definition its set gives it
// requires (every required input and attribute) and no input beyond those
// the definition has.
void check_definition(const onnx_pb::NodeProto &node, int64_t set) {
  const Definition *def = definition_at(node.op_type(), set);
  if (!def) return;
  const std::string in_set = node.op_type() + " in operator set " + std::to_string(set);
  if (def->most_inputs >= 0)
    for (int k = def->most_inputs; k < node.input_size(); ++k)
      if (!node.input(k).empty())
        raise_value_error(node_label(node) + ": its input " + std::to_string(k) + " '" + node.input(k) +
                          "' is beyond the " + std::to_string(def->most_inputs) + " inputs ONNX defines for " + in_set);
  for (const auto &[k, name] : def->required_inputs)
    if (k >= node.input_size() || node.input(k).empty())
      raise_value_error(node_label(node) + ": its input " + std::to_string(k) + " (" + name +
                        ") is missing, which ONNX requires of " + in_set);
  for (const std::string &name : def->required_attributes) {
    bool given = false;
    for (const onnx_pb::AttributeProto &a : node.attribute()) given = given || a.name() == name;
    if (!given)
      raise_value_error(node_label(node) + ": its attribute " + quoted_name(name) + " is missing, which ONNX requires of " +
                        in_set);
  }
}

bool own_domain(std::string_view d) { return d.empty() || d == "ai.onnx"; }

}  // namespace

// An integer or boolean value reaches a node only where ONNX defines the
// operator for that element type: a layer computes in real numbers, and an
// operator ONNX defines only for reals (Sqrt, Softmax, Conv, AveragePool ...)
// has no integer result to hold it to. Real values are not checked here:
// a trimmed graph's input carries the type the program asked for.
void check_element_types(const ONNXImporter &self, const onnx_pb::NodeProto &node,
                         const std::unordered_set<std::string> &trimmed) {
  if (!own_domain(node.domain())) return;
  const Definition *def = definition_at(node.op_type(), self.opset);
  if (!def) return;
  const OpGraph &g = const_cast<ONNXImporter &>(self).graph();
  for (const Definition::Types &t : def->input_types) {
    const int last = t.variadic ? node.input_size() - 1 : t.first;
    for (int k = t.first; k <= last && k < node.input_size(); ++k) {
      const std::string &name = node.input(k);
      if (name.empty() || trimmed.count(name) || !g.has_node(name)) continue;
      py::dict record = g.record(name);
      if (!record.contains("datatype")) continue;
      py::object dtype = record["datatype"];
      if (!py::isinstance(dtype, numpy_module().attr("dtype"))) continue;
      const std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
      if (kind != "i" && kind != "u" && kind != "b") continue;
      const std::string type = py::str(dtype.attr("name")).cast<std::string>();
      if (std::find(t.names.begin(), t.names.end(), type) != t.names.end()) continue;
      std::string allowed;
      for (const std::string &n : t.names) allowed += (allowed.empty() ? "" : ", ") + n;
      raise_value_error(node_label(node) + ": its input " + std::to_string(k) + " " + quoted_name(name) + " holds " + type +
                        " values, but ONNX defines " + node.op_type() + " in operator set " +
                        std::to_string(self.opset) + " only for " + allowed);
    }
  }
}

namespace {

// "sets 13 on"
std::string sets_text(const Versions &v) { return versions_text(v, "set"); }

// What an entry reads, as the operator listing says it.
std::string reads_text(const NodeReads &r) {
  auto count = [](int n, const char *what) {
    return n < 0 ? std::string("any number of ") + what + "s"
                 : std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  std::string out = count(r.inputs, "input") + ", " + count(r.outputs, "output");
  static const char *kinds[] = {"int", "float", "string", "ints", "floats", "tensor"};
  std::string attrs;
  for (const AttrRead &a : r.attrs) {
    std::string t = std::string(a.name) + " (" + kinds[static_cast<int>(a.kind)];
    if (a.has_only) t += " " + a.accepted_text() + " only";
    if (a.since != 0 || a.before != 0) t += ", " + sets_text({a.since, a.before});
    attrs += (attrs.empty() ? "" : ", ") + t + ")";
  }
  if (!attrs.empty()) out += "; attributes " + attrs;
  std::string domains;
  for (const char *d : r.domains)
    domains += (domains.empty() ? "" : ", ") + (own_domain(d) ? std::string("ONNX") : std::string(d));
  if (domains != "ONNX") out += "; domains " + domains;
  for (const CodesRead &c : r.codes) {
    out += "; codes of input " + std::to_string(c.data) + " with scale " + std::to_string(c.scale) + " and zero point " +
           std::to_string(c.zero);
    if (c.axis == kAxisAttribute) out += " along its axis attribute";
    else if (c.axis != 0) out += " along axis " + std::to_string(c.axis);
    if (c.every != 0) out += ", every " + std::to_string(c.every) + " inputs";
  }
  if (r.passes_codes < 0) out += "; passes the codes of every input";
  if (r.passes_codes == 1) out += "; passes the codes of input 0";
  if (r.passes_codes > 1) out += "; passes the codes of inputs 0 to " + std::to_string(r.passes_codes - 1);
  return out;
}

}  // namespace

int64_t newest_known_set() { return KESTRAVA_ONNX_NEWEST_SET; }
const char *known_onnx_version() { return KESTRAVA_ONNX_VERSION; }

void build_handler_table() {
  Table::seal("ONNX");
  // A range ends where ONNX changed the operator: any other end would split
  // one definition between two handlers, or name a set ONNX gives it none in.
  for (const Table::Noted *n : Table::sorted()) {
    const Versions &v = n->entry.versions;
    if (v.since == 0 && v.before == 0) continue;
    const std::vector<int64_t> *sets = definitions_of(n->entry.name);
    for (int64_t end : {v.since, v.before})
      if (end != 0 && (!sets || std::find(sets->begin(), sets->end(), end) == sets->end()))
        throw py::import_error(std::string("ONNX operator ") + n->entry.name + " is registered at " + n->place +
                               " for " + sets_text(v) + ", but onnx " + KESTRAVA_ONNX_VERSION +
                               " changes its definition in no set " + std::to_string(end));
  }
}

OpHandler find_handler(const std::string &op_type, int64_t set) {
  const OpHandlerEntry *e = Table::find(op_type, set);
  return e ? e->fn.fn : nullptr;
}

const OpHandlerEntry *find_entry(const ONNXImporter &self, const onnx_pb::NodeProto &node) {
  const auto &entries = Table::entries(node.op_type());
  if (entries.empty()) return nullptr;
  if (!own_domain(node.domain())) return &entries.front()->entry;
  const int64_t set = self.opset;
  const std::vector<int64_t> *sets = definitions_of(node.op_type());
  if (sets && !sets->empty() && set < sets->front())
    raise_value_error(node_label(node) + ": ONNX defines " + node.op_type() + " from operator set " +
                      std::to_string(sets->front()) + " on, but the model imports set " + std::to_string(set));
  check_definition(node, set);
  for (const Table::Noted *n : entries)
    if (n->entry.versions.holds(set)) return &n->entry;
  std::string known;
  for (const Table::Noted *n : entries) known += (known.empty() ? "" : ", ") + sets_text(n->entry.versions);
  int64_t definition = set;
  if (sets)
    for (int64_t s : *sets)
      if (s <= set) definition = s;
  raise_value_error(node_label(node) + ": the converter computes " + node.op_type() + " as " + known +
                    " define it, not as set " + std::to_string(definition) + " does (the model imports set " +
                    std::to_string(set) + ")");
}

py::list operator_table() {
  py::list out;
  for (const Table::Noted *n : Table::sorted()) {
    const OpHandlerEntry &e = n->entry;
    py::dict d;
    d["name"] = e.name;
    d["place"] = n->place;
    d["handler"] = e.fn.name;
    // The definitions the range holds, as the build's onnx lists them: a
    // definition newer than those the handler was written for shows here.
    std::string versions;
    const std::vector<int64_t> *sets = definitions_of(e.name);
    const bool own = std::any_of(e.reads.domains.begin(), e.reads.domains.end(), own_domain);
    if (own && sets) {
      std::string held;
      for (int64_t s : *sets)
        if (e.versions.holds(s)) held += (held.empty() ? "" : ", ") + std::to_string(s);
      // A range starts no earlier than the operator's first definition.
      versions = sets_text({std::max(e.versions.since, sets->front()), e.versions.before}) + " (definitions " + held +
                 ")";
    }
    d["versions"] = versions;
    d["reads"] = reads_text(e.reads);
    d["refuses"] = e.refuses ? e.refuses : "";
    out.append(d);
  }
  return out;
}

}  // namespace kestrava::pilvane
