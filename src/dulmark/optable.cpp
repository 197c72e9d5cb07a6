// The operation table: NNEF operation name -> handler and what it reads of
// its operation. Each handler family fills it from its own file through a
// HandlerFamily object (importer.hpp), so the table is the union of the
// families; a name missing here goes to import_unknown.
//
// What a handler reads is every argument of the operation as NNEF's
// standard library declares it, which the parser hands over with its
// defaults filled in, and the results. The dispatcher checks an operation
// against it before the handler runs.
#include <Python.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "handler_steps.hpp"

namespace kestrava::dulmark {

namespace {

using Table = Registry<HandlerEntry>;

std::vector<FamilyBinder> &binders() {
  static auto *b = new std::vector<FamilyBinder>();
  return *b;
}

}  // namespace

void seal_handler_table() { Table::seal("NNEF"); }

FamilyBindings::FamilyBindings(FamilyBinder binder) { binders().push_back(binder); }

OpHandler find_handler(const std::string &op_name) {
  const HandlerEntry *e = Table::find(op_name);
  return e ? e->fn.fn : nullptr;
}

std::vector<const HandlerEntry *> registered_handlers() {
  std::vector<const HandlerEntry *> out;
  for (const Table::Noted *n : Table::sorted()) out.push_back(&n->entry);
  return out;
}

const std::vector<FamilyBinder> &registered_binders() { return binders(); }

// ---------------------------------------------------------------------------
// Declared reads

namespace {

using T = Takes;

bool is_text(const py::handle &v) { return PyUnicode_Check(v.ptr()); }
bool is_logical(const py::handle &v) { return PyBool_Check(v.ptr()); }
bool is_integer(const py::handle &v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_number(const py::handle &v) { return is_integer(v) || PyFloat_Check(v.ptr()); }
bool is_list(const py::handle &v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
template <typename Pred>
bool all_items(const py::handle &v, Pred pred) {
  if (!is_list(v)) return false;
  for (py::handle e : v)
    if (!pred(e)) return false;
  return true;
}

// Whether `v` is of the kind `takes`, and how the kind reads in a message.
bool of_kind(const py::handle &v, Takes takes) {
  switch (takes) {
    case T::Tensor: return is_text(v);
    case T::TensorOrNumber: return is_text(v) || is_number(v);
    case T::Tensors: return all_items(v, is_text);
    case T::Integer: return is_integer(v);
    case T::Integers: return all_items(v, is_integer);
    case T::Number: return is_number(v);
    case T::Logical: return is_logical(v);
    case T::Text: return is_text(v);
    case T::Pairs:
      return all_items(v, [](const py::handle &p) { return is_list(p) && py::len(p) == 2 && all_items(p, is_integer); });
    case T::Values:
      return all_items(v, [](const py::handle &e) { return is_number(e) || is_logical(e); });
    case T::Unread: return false;
  }
  return false;
}

const char *kind_text(Takes takes) {
  switch (takes) {
    case T::Tensor: return "a tensor";
    case T::TensorOrNumber: return "a tensor or a number";
    case T::Tensors: return "a list of tensors";
    case T::Integer: return "an integer";
    case T::Integers: return "a list of integers";
    case T::Number: return "a number";
    case T::Logical: return "a logical";
    case T::Text: return "a string";
    case T::Pairs: return "a list of integer pairs";
    case T::Values: return "a list of numbers or logicals";
    case T::Unread: return "nothing";
  }
  return "";
}

// How an argument's value reads in a message: a tensor by its name, a
// literal as Python writes it (long ones cut short).
std::string value_text(const py::handle &v) {
  return steps::is_tensor(v) ? "the tensor " + quoted_name(steps::text_of(v)) : quoted_repr(v);
}

// An unread argument's default, as the Python value it stands for.
py::object default_value(const char *literal) {
  return py::module_::import("ast").attr("literal_eval")(py::str(literal));
}

// Equal and of one type (False is no 0, 0 no 0.0), item by item in a list.
bool same_value(const py::handle &a, const py::handle &b) {
  if (is_list(a) && is_list(b)) {
    if (py::len(a) != py::len(b)) return false;
    py::list la(py::reinterpret_borrow<py::object>(a)), lb(py::reinterpret_borrow<py::object>(b));
    for (size_t i = 0; i < la.size(); ++i)
      if (!same_value(la[i], lb[i])) return false;
    return true;
  }
  return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) && py::reinterpret_borrow<py::object>(a).equal(b);
}

std::string argument_names(const DeclaredReads &reads) {
  std::string out;
  for (const Argument &a : reads.arguments)
    if (a.takes != T::Unread) out += (out.empty() ? "" : ", ") + std::string(a.name);
  return out;
}

}  // namespace

const char *takes_name(Takes takes) {
  switch (takes) {
    case T::Tensor: return "Tensor";
    case T::TensorOrNumber: return "TensorOrNumber";
    case T::Tensors: return "Tensors";
    case T::Integer: return "Integer";
    case T::Integers: return "Integers";
    case T::Number: return "Number";
    case T::Logical: return "Logical";
    case T::Text: return "Text";
    case T::Pairs: return "Pairs";
    case T::Values: return "Values";
    case T::Unread: return "Unread";
  }
  return "";
}

std::vector<std::pair<std::string, const DeclaredReads *>> all_declared_reads() {
  std::vector<std::pair<std::string, const DeclaredReads *>> out;
  for (const Table::Noted *n : Table::sorted()) out.emplace_back(n->entry.name, &n->entry.reads);
  return out;
}

const DeclaredReads *declared_reads(const std::string &op_name) {
  const HandlerEntry *e = Table::find(op_name);
  return e ? &e->reads : nullptr;
}

py::list operator_table() {
  py::list out;
  for (const Table::Noted *n : Table::sorted()) {
    const HandlerEntry &e = n->entry;
    std::string args;
    for (const Argument &a : e.reads.arguments)
      args += (args.empty() ? "" : ", ") + std::string(a.name) + " (" +
              (a.takes == T::Unread ? std::string("unread") + (a.unread_default ? std::string(", only ") + a.unread_default : "")
                                    : std::string(kind_text(a.takes))) +
              ")";
    std::string results;
    for (const char *r : e.reads.results) results += (results.empty() ? "" : ", ") + std::string(r);
    py::dict d;
    d["name"] = e.name;
    d["place"] = n->place;
    d["handler"] = e.fn.name;
    d["versions"] = "";
    d["reads"] = args + "; results " + results;
    d["refuses"] = e.refuses ? e.refuses : "";
    out.append(d);
  }
  return out;
}

void check_declared_reads(const py::object &operation, const DeclaredReads &reads) {
  using namespace steps;
  const std::string head = operation_label(operation) + ": ";
  auto find = [&reads](const std::string &name) -> const Argument * {
    for (const Argument &a : reads.arguments)
      if (name == a.name) return &a;
    return nullptr;
  };
  for (py::object arguments : {op_inputs(operation), op_attribs(operation)}) {
    for (py::handle key : arguments) {
      const std::string name = text_of(key);
      py::object value = arguments[key];
      const Argument *a = find(name);
      if (!a)
        raise_value_error(head + "its argument " + quoted_name(name) + " (" + value_text(value) +
                          ") is none of those its handler reads (" + argument_names(reads) + ")");
      if (a->takes == T::Unread) {
        if (a->unread_default && same_value(value, default_value(a->unread_default))) continue;
        raise_value_error(head + "its argument " + quoted_name(name) + " (" + value_text(value) + ") is not read by its handler" +
                          (a->unread_default ? std::string(", which takes only the default ") + a->unread_default
                                             : std::string()));
      }
      if (!of_kind(value, a->takes))
        raise_value_error(head + "its argument " + quoted_name(name) + " is " + value_text(value) + " where its handler reads " +
                          kind_text(a->takes));
    }
  }
  py::object outputs = op_outputs(operation);
  std::string given, extra;
  for (py::handle key : outputs) {
    const std::string name = text_of(key);
    given += (given.empty() ? "" : ", ") + name;
    if (std::none_of(reads.results.begin(), reads.results.end(), [&](const char *r) { return name == r; }))
      extra = extra.empty() ? name : extra;
  }
  if (!extra.empty()) {
    std::string declared;
    for (const char *r : reads.results) declared += (declared.empty() ? "" : ", ") + std::string(r);
    raise_value_error(head + "it gives the results " + given + " where its handler gives " + declared + " ('" +
                      extra + "' is none of them)");
  }
}

}  // namespace kestrava::dulmark
