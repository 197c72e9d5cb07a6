// Python face of the shared core: OpGraph with NetworkX's method names and
// calling forms, and the graph functions callers use like NetworkX's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "kestrava/module.hpp"
#include "bxn_generated.h"
#include "kestrava/bxn_verifier.hpp"
#include "kestrava/model_file.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/pyhelpers.hpp"
#include "kestrava/quoting.hpp"
#include "kestrava/registry.hpp"

namespace py = pybind11;
using kestrava::OpGraph;

void bind_arenas(py::module_ &m);         // arenas.cpp
void bind_descriptors(py::module_ &m);    // descriptors.cpp
void bind_system_calls(py::module_ &m);  // system_calls.cpp

namespace {

// The text's UTF-8 bytes, with a lone surrogate from U+DC80 to U+DCFF turned back into the byte it
// stands for: U+DCE9 gives 0xE9. The result is a copy, since the bytes object is released on
// return.
std::string bytes_of_text(const py::str &text) {
  py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The inverse of bytes_of_text: a byte that is not valid UTF-8 becomes a lone surrogate instead of
// raising, so text that went through the C++ functions comes back with the same code points.
py::str text_from_bytes(const std::string &bytes) {
  PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Used where a name must be a node's or become one: anything but a str raises KeyError with its
// repr, as a lookup of a missing key would. Questions of membership test is_text first instead and
// answer False.
std::string key_of(const py::handle &h) {
  if (!py::isinstance<py::str>(h)) {
    // Node names are text; anything else cannot be a node.
    throw py::key_error(py::repr(h).cast<std::string>());
  }
  return h.cast<std::string>();
}

// Guards the cast in the membership tests, so that "3 in graph" is False and raises nothing.
bool is_text(const py::handle &h) { return py::isinstance<py::str>(h); }

// Iterates the nodes in node order; stops with RuntimeError when a node is
// added, removed or renamed during the iteration.
struct NodeIterator {
  py::object owner;  // keeps the graph alive
  // Borrowed: it stays valid only because owner holds the Python object that owns the graph.
  OpGraph *g;
  size_t pos = 0;
  // The graph's structure version when the iteration began; next() compares it with the current
  // one.
  uint64_t version;
  bool with_data;

  py::object next() {
    // Checked before any slot is read, since pos means nothing once the slots have changed. The
    // check also comes before the end test, so a change made after the last node was given still
    // raises.
    if (g->structure_version() != version)
      throw std::runtime_error("OpGraph changed size during iteration");
    while (pos < g->slot_count() && !g->slot_alive(pos)) ++pos;
    // pos stays at the end, so a further call stops again. It counts slots, not nodes: slots that
    // are not alive were skipped just above.
    if (pos >= g->slot_count()) throw py::stop_iteration();
    size_t i = pos++;
    if (with_data) return py::make_tuple(g->slot_pyname(i), g->slot_record(i));
    return g->slot_pyname(i);
  }
};

// What graph.nodes returns. It holds no copy of the nodes and asks the graph at each use, so a
// view kept by the caller shows later additions and removals.
struct NodeView {
  py::object owner;
  OpGraph *g;
};

// What nodes(data=...) and nodes.data() return. Unlike NodeIterator it can be iterated repeatedly:
// each iter() starts a fresh iterator from slot 0.
struct NodeDataView {
  py::object owner;
  OpGraph *g;
  bool with_data;
};

// Topological walk over a precomputed order. Nodes removed before they are
// given end the walk with an error (the walk never goes on with stale state);
// nodes added during the walk are not given.
struct TopoWalk {
  py::object owner;
  OpGraph *g;
  // Copies of the names, fixed when the walk was made, so changes to the graph cannot invalidate
  // them.
  std::vector<std::string> order;
  // False when the graph has a cycle and order therefore does not cover it; set by
  // topological_order.
  bool complete = true;
  size_t pos = 0;

  py::object next() {
    // A cycle is reported only here, after every name in order was given: a caller that stops
    // early never sees the ValueError, and one that reads to the end cannot take a partial order
    // for a whole one.
    if (pos >= order.size()) {
      if (!complete) kestrava::raise_value_error(g->cycle_message());
      throw py::stop_iteration();
    }
    const std::string &name = order[pos++];
    // Only the name is looked up. Edges changed since the walk began do not alter the order, and a
    // node removed and added again under the same name is still given; a renamed one counts as
    // removed.
    if (!g->has_node(name))
      throw std::runtime_error("OpGraph changed during topological walk: node " + kestrava::cut_name(name) +
                               " was removed before it was given");
    return kestrava::to_pystr(name);
  }
};

// Every edge as (producer, consumer) pairs.
py::list edge_list(OpGraph &g) {
  // A new list at each call, so the caller may change the graph while going through it.
  py::list out;
  for (auto &[p, c] : g.edges()) out.append(py::make_tuple(kestrava::to_pystr(p), kestrava::to_pystr(c)));
  return out;
}

// The iterator holds its own reference to the list, so the temporary list passed by predecessors,
// successors and isolates lives as long as it is iterated.
py::iterator list_iter(const py::list &l) { return py::iter(l); }

py::list str_list(const std::vector<std::string> &v) {
  py::list out;
  for (const auto &s : v) out.append(kestrava::to_pystr(s));
  return out;
}

}  // namespace

KESTRAVA_MODULE(_core, m) {
  m.doc() = "Shared core of kestrava_bxn: the OpGraph container and graph functions.";
  // An exit waits for the importers' and the writer's calls in other
  // threads (daemon threads among them) to end: none may be inside C++ code
  // once the interpreter finalises.
  py::module_::import("atexit").attr("register")(py::cpp_function(&kestrava::wait_for_calls_at_exit));

  // The helper classes are registered before the methods that return them, so that pybind11 can
  // write their Python names into the signatures of those methods.
  py::class_<NodeIterator>(m, "_NodeIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &NodeIterator::next);

  // The version is taken at iter(), not when the view was made: a view may be made, the graph
  // changed, and the view then iterated without an error.
  py::class_<NodeDataView>(m, "_NodeDataView")
      .def("__iter__", [](NodeDataView &v) { return NodeIterator{v.owner, v.g, 0, v.g->structure_version(), v.with_data}; })
      .def("__len__", [](NodeDataView &v) { return v.g->number_of_nodes(); });

  // Indexing and membership differ for a name that is not text: nodes[3] raises KeyError, while "3
  // in nodes" is False.
  py::class_<NodeView>(m, "_NodeView")
      .def("__getitem__", [](NodeView &v, const py::handle &name) { return v.g->record(key_of(name)); }, py::arg("n"))
      .def("__contains__", [](NodeView &v, const py::handle &name) { return is_text(name) && v.g->has_node(name.cast<std::string>()); },
           py::arg("n"))
      .def("__len__", [](NodeView &v) { return v.g->number_of_nodes(); })
      .def("__iter__", [](NodeView &v) { return NodeIterator{v.owner, v.g, 0, v.g->structure_version(), false}; })
      .def("__call__", [](NodeView &v, bool data) { return NodeDataView{v.owner, v.g, data}; }, py::arg_v("data", false, "False"))
      .def("data", [](NodeView &v) { return NodeDataView{v.owner, v.g, true}; });

  // Its __iter__ returns the walk itself, so it can be gone through once; a second loop goes on
  // where the first one ended.
  py::class_<TopoWalk>(m, "_TopologicalWalk")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &TopoWalk::next);

  // The holder is a shared_ptr because copy and relabel_nodes hand graphs made with make_shared to
  // Python; both sides must use the same kind of ownership.
  py::class_<OpGraph, std::shared_ptr<OpGraph>>(m, "OpGraph",
                                                "Directed graph of a model's operations, used like a NetworkX "
                                                "graph: node names (str) in insertion order, one record (a dict "
                                                "of the node's attributes) per node, and ordered edges.")
      .def(py::init<>(), "An empty graph.")
      .def(
          "add_node",
          [](OpGraph &g, const py::handle &name, py::kwargs attrs) {
            // The name is checked first: one that is not text raises before the graph is touched.
            std::string n = key_of(name);
            g.merge_node(n, attrs);
          },
          py::arg("node_for_adding"),
          "add_node(name, **attrs): add a node, or merge attrs into the record of an existing one (it keeps its "
          "place).")
      .def("add_nodes_from",
           [](OpGraph &g, const py::iterable &names, py::kwargs attrs) {
             // Each name is added as it is read, so when a later one raises, those before it are
             // already in the graph.
             for (auto n : names) g.merge_node(key_of(n), attrs);
           },
           py::arg("nodes_for_adding"), "add_nodes_from(names, **attrs): add_node for each name, in order.")
      .def("add_edge", [](OpGraph &g, const py::handle &u, const py::handle &v) { g.add_edge(key_of(u), key_of(v)); },
           py::arg("u_of_edge"), py::arg("v_of_edge"),
           "add_edge(u, v): add the edge u -> v, creating either node with an empty record when missing.")
      .def("add_edges_from",
           [](OpGraph &g, const py::iterable &edges) {
             for (auto e : edges) {
               // Only the first two items are read; a third, as in (u, v, data), is passed over.
               py::sequence pair = py::reinterpret_borrow<py::sequence>(e);
               g.add_edge(key_of(pair[0]), key_of(pair[1]));
             }
           },
           py::arg("ebunch_to_add"), "add_edges_from(edges): add_edge for each (u, v) pair, in order.")
      .def("remove_node", [](OpGraph &g, const py::handle &n) { g.remove_node(key_of(n)); }, py::arg("n"),
           "remove_node(n): remove a node with its edges (KeyError when it is not a node).")
      .def("remove_nodes_from",
           [](OpGraph &g, const py::iterable &names) {
             // All names are gathered before the first removal, so names may be an iterator over
             // this same graph: removing while it runs would make NodeIterator raise.
             std::vector<std::string> v;
             for (auto n : names)
               if (is_text(n)) v.push_back(n.cast<std::string>());
             g.remove_nodes_from(v);
           },
           py::arg("nodes"), "remove_nodes_from(names): remove each name that is a node; others are ignored.")
      .def("let_go", &OpGraph::let_go,
           "let_go(): empties the graph, freeing what it held a piece at a time (a pending signal's handler runs "
           "between the pieces).")
      .def("remove_edge", [](OpGraph &g, const py::handle &u, const py::handle &v) { g.remove_edge(key_of(u), key_of(v)); },
           py::arg("u"), py::arg("v"), "remove_edge(u, v): remove the edge u -> v.")
      .def("has_node", [](OpGraph &g, const py::handle &n) { return is_text(n) && g.has_node(n.cast<std::string>()); },
           py::arg("n"), "Whether n is a node.")
      .def("has_edge",
           [](OpGraph &g, const py::handle &u, const py::handle &v) {
             // Both tests come before the casts, so a pair with anything but text in it is simply
             // not an edge.
             return is_text(u) && is_text(v) && g.has_edge(u.cast<std::string>(), v.cast<std::string>());
           },
           py::arg("u"), py::arg("v"), "Whether the edge u -> v exists.")
      .def("__contains__", [](OpGraph &g, const py::handle &n) { return is_text(n) && g.has_node(n.cast<std::string>()); },
           py::arg("n"))
      .def("__len__", &OpGraph::number_of_nodes)
      .def("__iter__", [](py::object self) {
        // Takes the Python object, not an OpGraph reference, because the iterator must hold that
        // object as its owner to keep the graph alive.
        OpGraph &g = self.cast<OpGraph &>();
        return NodeIterator{self, &g, 0, g.structure_version(), false};
      })
      .def("number_of_nodes", &OpGraph::number_of_nodes,
           "The number of nodes.")
      .def("number_of_edges", &OpGraph::number_of_edges,
           "The number of edges.")
      .def("order", &OpGraph::number_of_nodes,
           "The number of nodes.")
      .def_property_readonly("nodes", [](py::object self) { return NodeView{self, &self.cast<OpGraph &>()}; },
                             "The node view: iterate for names in insertion order, nodes[name] for the live record "
                             "(a dict), nodes(data=True) for (name, record) pairs.")
      .def_property_readonly("edges", &edge_list,
                             "All edges as (u, v) pairs.")
      .def(
          "in_edges",
          [](OpGraph &g, const py::object &n) {
            // Despite the parameter's name it takes a single node: a list of names is not text and
            // raises KeyError in key_of.
            if (n.is_none()) return edge_list(g);
            py::list out;
            // The caller's own n goes into each tuple, second here and first in out_edges; only
            // the other end is converted from C++ text.
            for (auto &p : g.predecessors(key_of(n))) out.append(py::make_tuple(kestrava::to_pystr(p), n));
            return out;
          },
          py::arg_v("nbunch", py::none(), "None"),
          "in_edges(n=None): the edges into n as (predecessor, n) pairs, in order; all edges when n is None.")
      .def(
          "out_edges",
          [](OpGraph &g, const py::object &n) {
            if (n.is_none()) return edge_list(g);
            py::list out;
            for (auto &s : g.successors(key_of(n))) out.append(py::make_tuple(n, kestrava::to_pystr(s)));
            return out;
          },
          py::arg_v("nbunch", py::none(), "None"),
          "out_edges(n=None): the edges out of n as (n, successor) pairs, in order; all edges when n is None.")
      .def("predecessors", [](OpGraph &g, const py::handle &n) { return list_iter(str_list(g.predecessors(key_of(n)))); },
           py::arg("n"), "Iterator over the nodes with an edge into n, in the order the edges were added.")
      .def("successors", [](OpGraph &g, const py::handle &n) { return list_iter(str_list(g.successors(key_of(n)))); },
           py::arg("n"), "Iterator over the nodes that n has an edge to, in the order the edges were added.")
      .def("in_degree", [](OpGraph &g, const py::handle &n) { return g.in_degree(key_of(n)); },
           py::arg("n"), "The number of edges into n.")
      .def("out_degree", [](OpGraph &g, const py::handle &n) { return g.out_degree(key_of(n)); },
           py::arg("n"), "The number of edges out of n.")
      .def("copy", [](OpGraph &g) {
        // Filled before it is handed to Python, so no caller sees a half-copied graph.
        auto c = std::make_shared<OpGraph>();
        g.copy_into(*c);
        return c;
      },
           "A new graph with the same nodes, edges and order; the records are new dicts holding the same values.")
      .def("__repr__", [](OpGraph &g) {
        return "<OpGraph with " + std::to_string(g.number_of_nodes()) + " nodes and " +
               std::to_string(g.number_of_edges()) + " edges>";
      });

  m.def(
      "relabel_nodes",
      [](py::object graph, const py::dict &mapping, bool copy) -> py::object {
        // The whole mapping is read and checked before anything is renamed: a key or value that is
        // not text raises KeyError with the graph unchanged.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto item : mapping) pairs.emplace_back(key_of(item.first), key_of(item.second));
        // The renaming runs on the copy, so an error from relabel leaves the caller's graph as it
        // was; with copy=False it works on that graph directly.
        if (copy) {
          auto c = std::make_shared<OpGraph>();
          graph.cast<OpGraph &>().copy_into(*c);
          c->relabel(pairs);
          return py::cast(c);
        }
        graph.cast<OpGraph &>().relabel(pairs);
        // The same Python object that came in, so "relabel_nodes(g, m, copy=False) is g" holds.
        return graph;
      },
      py::arg("G"), py::arg("mapping"), py::arg_v("copy", true, "True"),
      "Rename nodes (in place with copy=False), keeping records and edges.");
  m.def(
      "topological_sort",
      [](py::object graph) {
        OpGraph &g = graph.cast<OpGraph &>();
        // The walk is built with graph as its owner before the order is computed, so that
        // topological_order can write its result straight into w.complete.
        TopoWalk w{graph, &g, {}, true, 0};
        // The full order is computed at this call, not step by step. A cycle does not raise here:
        // it only clears complete, and the walk raises once the order is used up.
        w.order = g.topological_order(&w.complete);
        return w;
      },
      py::arg("G"),
      "Iterator over the nodes of G in a topological order that follows the insertion order where it can.");
  m.def(
      "has_path",
      [](OpGraph &g, const py::handle &source, const py::handle &target) {
        // Unlike has_edge, a source or target that is not text raises KeyError instead of giving
        // False.
        return g.has_path(key_of(source), key_of(target));
      },
      py::arg("G"), py::arg("source"), py::arg("target"),
      "Whether a path of edges leads from source to target.");
  // The names are listed before the iterator is returned, so remove_nodes_from(isolates(G)) works
  // on a fixed list.
  m.def("isolates", [](OpGraph &g) { return list_iter(str_list(g.isolates())); }, py::arg("G"),
        "Iterator over the nodes of G without any edge.");

  m.def(
      "verify_bxn",
      [](const py::buffer &data, bool require_identifier) {
        // Holds the buffer until the lambda returns; buf points into it, so it must outlive the
        // verification.
        py::buffer_info info = data.request();
        const auto *buf = static_cast<const uint8_t *>(info.ptr);
        // size counts items, not bytes: a buffer of 10 four-byte integers gives a length of 40.
        size_t len = static_cast<size_t>(info.size * info.itemsize);
        return kestrava::verify_bxn(buf, len, require_identifier);
      },
      py::arg("data"), py::arg_v("require_identifier", true, "True"),
      "Run the FlatBuffers verifier of the bxn schema over a buffer.");

  // (texts of any code points: a byte that is not UTF-8, which Python holds
  // as a lone surrogate, goes through as that byte)
  m.def("cut_name", [](const py::str &name) { return text_from_bytes(kestrava::cut_name(bytes_of_text(name))); },
        py::arg("name"), "A name of the model's as a refusal shows it: cut after 256 characters, its length given.");
  // The limit counts characters after encoding, so a name of 256 two-byte characters, 512 bytes in
  // all, is still shown whole.
  m.def("quoted_name", [](const py::str &name) { return text_from_bytes(kestrava::quoted_name(bytes_of_text(name))); },
        py::arg("name"), "A name of the model's between quotes as a refusal quotes it: cut after 256 characters.");
  // Differs from quoted_name only in its shorter limit.
  m.def("quoted_text", [](const py::str &text) { return text_from_bytes(kestrava::quoted_text(bytes_of_text(text))); },
        py::arg("text"), "A text of the model's between quotes as a refusal quotes it: cut after 64 characters.");
  m.def(
      "counted_names",
      [](const py::iterable &names) {
        // Owns the texts while counted_names runs, since that keeps only views into them. Entries
        // that are not str are taken through str(), where the functions above accept only str.
        std::vector<std::string> texts;
        for (py::handle name : names) texts.push_back(bytes_of_text(py::str(name)));
        return text_from_bytes(kestrava::counted_names(texts));
      },
      py::arg("names"), "\"Tile (2), Gather (1)\": each name once with its count, the first 8 shown.");
  m.def("print_line", [](const std::string &text) { kestrava::print_line(text); }, py::arg("text"),
        "Print one line of progress or statistics on sys.stdout.");
  m.def("warn_line", [](const std::string &text) { kestrava::warn_line(text); }, py::arg("text"),
        "Print one line on sys.stderr: a notice that the converted model computes something other than the "
        "source model, or that an option does not fit the model.");

  m.def(
      "call_program",
      [](const py::function &function, const py::args &args, const py::kwargs &kwargs) {
        // Has a name so that it lasts until the function has returned or raised; an unnamed
        // temporary would be gone before the call.
        kestrava::ProgramCode program;
        return function(*args, **kwargs);
      },
      py::arg("function"),
      "function(*args, **kwargs), the program's own code (a log handler ...) that the package calls: under the "
      "program's NumPy error state, and with no call frame of the package's held across it (a greenlet of the "
      "program's may switch to another inside it).");

  m.def(
      "_refuse_duplicates",
      [](const std::string &format, const std::vector<std::tuple<std::string, std::string, int64_t, int64_t>> &entries) {
        std::vector<kestrava::Registered> all;
        // A tuple ("Tile", "a.py", 1, 7) becomes an entry for versions 1 to 6, since before is the
        // first version no longer covered.
        for (const auto &[name, place, since, before] : entries) all.push_back({name, place, {since, before}});
        // Overlaps are refused first because refuse_gaps does not see them: {1, 0} and {5, 9}
        // overlap, yet the open end of the first passes as leaving no gap.
        kestrava::refuse_duplicates(format, all);
        kestrava::refuse_gaps(format, all);
      },
      py::arg("format"), py::arg("entries"),
      "The check every module's operator table passes when the module loads: ImportError for a name registered "
      "twice for versions that overlap, or for versions with a gap between two of its ranges, naming both places. "
      "entries: (name, place, since, before) tuples, 0 leaving an end of the versions open.");
  // The functions defined in the other source files join this same module object, so Python finds
  // them in _core beside those above.
  bind_arenas(m);
  bind_descriptors(m);
  bind_system_calls(m);
  kestrava::bind_model_file(m);
  kestrava::translate_refusals();
}
