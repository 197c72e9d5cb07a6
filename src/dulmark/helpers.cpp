// The input lookup, the layout reordering, the two-input broadcast rule and
// the sliding-window attribute reader and checks, plus the shared handler
// steps that need more than a line.
#include <Python.h>

#include <algorithm>
#include <climits>

#include "handler_steps.hpp"
#include "kestrava/shape_rules.hpp"

namespace kestrava::dulmark {

using namespace steps;

// ---------------------------------------------------------------------------
// Shared steps

namespace steps {

namespace {

// The offset of the bracket that closes the one at `open`, or npos; the
// top-level commas inside it are listed in `commas`.
size_t closing(std::string_view text, size_t open, std::vector<size_t> &commas) {
  // Keeps a stack of the closers still owed, innermost last, so a bracket counts as closed only by
  // its own kind: "[(1, 2)]" closes at its last character, while "[(1, 2])" gives npos. The
  // caller's comma list is cleared first because one vector serves successive calls.
  commas.clear();
  std::vector<char> expected;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '(') {
      expected.push_back(c == '[' ? ']' : ')');
    } else if (c == ']' || c == ')') {
      if (expected.empty() || expected.back() != c) return std::string_view::npos;
      expected.pop_back();
      if (expected.empty()) return i;
    } else if (c == ',' && expected.size() == 1) {
      // A stack of one means the scan is directly inside the opening bracket, so in "[1, (2, 3)]"
      // only the comma after 1 is listed.
      commas.push_back(i);
    }
  }
  return std::string_view::npos;
}

// Copies plain text character by character and handles each bracketed list as a whole; lists
// nested in an entry are cut by recursion through `entry`.
std::string cut_lists(std::string_view text) {
  std::string out;
  std::vector<size_t> commas;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '[' && c != '(') {
      out += c;
      ++i;
      continue;
    }
    const size_t close = closing(text, i, commas);
    if (close == std::string_view::npos) {  // (unbalanced: the rest as it is)
      out += text.substr(i);
      break;
    }
    // Entries are counted as commas plus one, so "[]" has one empty entry and "(3,)" has two, the
    // second empty. Both come out unchanged.
    const size_t n = commas.size() + 1;
    auto entry = [&](size_t k) {  // the k-th entry, its own lists cut
      // For "[1, 2]" at offset 0 the one comma is at 2, so entry 0 is "1" and entry 1 is " 2". The
      // blank after a comma stays with the entry, which is why joining with a bare "," restores
      // the text.
      const size_t begin = k == 0 ? i + 1 : commas[k - 1] + 1, end = k + 1 < n ? commas[k] : close;
      return cut_lists(text.substr(begin, end - begin));
    };
    out += c;
    // The margin of 4 means a cut drops at least five entries, so the "..." and the count never
    // replace just one or two.
    if (n > kQuotedHead + kQuotedTail + 4) {
      for (size_t k = 0; k < kQuotedHead; ++k) out += entry(k) + ",";
      out += " ...,";
      for (size_t k = n - kQuotedTail; k < n; ++k) out += entry(k) + (k + 1 < n ? "," : "");
      out += text[close];
      out += " (" + std::to_string(n) + " entries)";
    } else {
      // A short list is still rebuilt entry by entry, since a long list may be nested inside it.
      for (size_t k = 0; k < n; ++k) out += entry(k) + (k + 1 < n ? "," : "");
      out += text[close];
    }
    i = close + 1;
  }
  return out;
}

}  // namespace

// Lists are cut first, so the run limit applies to what is left of them. A run of 200 characters
// then becomes 80 + "..." + 20, or 103.
std::string readable(std::string_view text) {
  const std::string lists = cut_lists(text);
  constexpr size_t kLongest = 120, kHead = 80, kTail = 20;
  std::string out;
  size_t i = 0;
  while (i < lists.size()) {
    // Only a space ends a run; tabs and line breaks count as part of it.
    size_t end = lists.find(' ', i);
    if (end == std::string::npos) end = lists.size();
    if (end - i > kLongest)
      out += lists.substr(i, kHead) + "..." + lists.substr(end - kTail, kTail);
    else
      out += lists.substr(i, end - i);
    // The space is put back only where one was found. Two spaces in a row give an empty run
    // between them, so the spacing survives.
    if (end < lists.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

void fail_shape_check(NNEFImporter &self, const std::string &node_name, const std::vector<std::string> &edges_from,
                      const std::string &message) {
  OpGraph &g = self.opgraph();
  g.merge_node(node_name);  // (the node the error names, made or not)
  // The edges go in before the exception is built, so the graph it carries already shows the
  // failed node and its inputs.
  for (const auto &from : edges_from) g.add_edge(from, node_name);
  py::object cls = py::module_::import("kestrava.lumo.errors").attr("ShapePropagationError");
  py::object exc = cls(self.nxgraph, to_pystr(node_name));
  // The failed check is the error's note, which its one line (the command
  // line's, a ConversionError's) quotes after it, and travels with it as the
  // error it replaced.
  py::list notes;
  notes.append(to_pystr(message));
  exc.attr("__notes__") = notes;
  PyObject *assertion = PyObject_CallOneArg(PyExc_AssertionError, to_pystr(message).ptr());
  if (!assertion) throw py::error_already_set();
  PyException_SetContext(exc.ptr(), assertion);  // steals the reference
  mark_own(exc.ptr());
  // The Python error has to be set before the throw, because error_already_set takes over whatever
  // error is pending when it is constructed.
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

void check_axes_in_rank(NNEFImporter &self, const std::string &node_name, const std::string &input, const Dims &axes,
                        int64_t rank) {
  // The negative check runs over the whole list before the rank check starts: axes [5, -1] at rank
  // 4 report the negative axis, although 5 comes first. An empty list passes both.
  for (int64_t a : axes)
    if (a < 0) fail_shape_check(self, node_name, {input}, "All items in axes must be non-negative");
  for (int64_t a : axes)
    if (a >= rank) fail_shape_check(self, node_name, {input}, "All items in axes must be less than the rank of input");
}

py::dict add_literal_constant(NNEFImporter &self, const std::string &name, const py::object &literal) {
  py::dict attrs;
  attrs["op"] = "constant";
  attrs["shape"] = int_list({1});
  attrs["output_shape"] = int_list({1});
  // The one-item tuple is what makes the array 1-D, matching the shape [1] recorded above; the
  // bare literal would give a 0-D array.
  py::object data = np().attr("array")(py::make_tuple(literal));
  // An integer literal is stored as the writer's int32, when it fits.
  if (py::str(data.attr("dtype").attr("kind")).cast<std::string>() == "i") {
    // Only signed integers (kind "i") get here; booleans and reals keep the type NumPy chose. The
    // range is checked before the cast because astype wraps silently: 2147483648 would turn into
    // -2147483648.
    int64_t v = to_int(literal);
    if (v < INT32_MIN || v > INT32_MAX)
      raise_value_error("the literal " + std::to_string(v) + " of node " + quoted_name(name) + " does not fit int32");
    data = data.attr("astype")("int32");
  }
  attrs["np_tensor"] = data;
  // This is float32 even when `np_tensor` was just cast to int32, so the two can differ here,
  // unlike in add_data_constant, where the type is the array's own.
  attrs["np_dtype"] = np().attr("dtype")("float32");
  return add_node(self, name, attrs);
}

void check_data_size(const Dims &shape, uint64_t itemsize, const std::string &what) {
  // Starting from the item size makes an empty shape count as one item. With 4-byte items, [65536,
  // 65536] goes 4, 262144, 17179869184 and is refused.
  uint64_t bytes = itemsize;
  bool over = false;
  for (int64_t d : shape) {
    if (d < 0) continue;  // a negative extent is refused where it is read
    // Once a product has overflowed, `over` stays set and the multiplication is skipped, because
    // the wrapped value in `bytes` could look small enough to pass.
    over = over || __builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes);
  }
  if (over || bytes > kMaxDataBytes)
    raise_value_error(what + ": its data, of shape " + shape_text(int_list(shape)) + ", would be " + kTooLarge);
}

void spend_fold_budget(NNEFImporter &self, const Dims &shape, uint64_t itemsize, const std::string &what) {
  // The limit for a single node comes first, so one oversized value is reported as such and not as
  // a spent budget.
  check_data_size(shape, itemsize, what);
  const uint64_t bytes = kestrava::folded_bytes(shape, itemsize);
  // By the rule the message below states, a 1 MiB model gets the floor of 256 MiB and a 10 MiB
  // model gets 640 MiB.
  const uint64_t budget = kestrava::fold_budget(self.model_bytes);
  uint64_t total = 0;
  // The sum is unsigned, so on overflow it wraps below either addend; the message uses that
  // (`total < bytes`) to write "more than 2^64" instead of a meaningless number.
  if (__builtin_add_overflow(self.folded_bytes, bytes, &total) || total > budget)
    raise_value_error(what + ": its data, of shape " + shape_text(int_list(shape)) + " (" + std::to_string(bytes) +
                      " bytes), would bring the values made at conversion to " +
                      (total < bytes ? std::string("more than 2^64") : std::to_string(total)) +
                      " bytes, over the budget of " + std::to_string(budget) + " bytes for a model of " +
                      std::to_string(self.model_bytes) +
                      " bytes (64 times the size of its files, at least 256 MiB): far more than the model holds");
  // The running total moves only after both checks pass, so a refused value is not counted.
  self.folded_bytes = total;
}

// Iterating the outputs gives their keys in order. Lists are opened one level deep and entries
// that are not text are skipped, so the result can be empty, a case operation_label handles.
std::vector<std::string> result_names(const py::object &op) {
  std::vector<std::string> names;
  py::object outputs = op_outputs(op);
  for (py::handle key : outputs) {
    py::object v = outputs[key];
    if (is_tensor(v)) {
      names.push_back(text_of(v));
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      for (py::handle n : v)
        if (is_tensor(n)) names.push_back(text_of(n));
    }
  }
  return names;
}

namespace {

bool says_what_failed(const py::error_already_set &e) {
  // This test comes first so that a KeyError is always reworded, even when its key happens to read
  // like a finished message.
  if (e.matches(PyExc_KeyError)) return false;
  if (e.matches(py::module_::import("kestrava.lumo.errors").attr("ShapePropagationError"))) return true;
  const std::string text = py::str(e.value()).cast<std::string>();
  // Searching backwards from offset 0 can only match at the start, so this is a prefix test,
  // whereas "operation '" may stand anywhere in the text.
  return text.rfind("NNEF ", 0) == 0 || text.find("operation '") != std::string::npos;
}

}  // namespace

bool made_from_text(const py::handle &type) {
  // The exception types whose constructor takes the text alone: the
  // built-in ones below, and classes derived from them that keep their
  // constructor (a parser's Error). MemoryError (NumPy's takes a shape and
  // an element type), the Unicode errors and OSError take other arguments,
  // or give the text another meaning.
  static PyObject *const kTextOnly[] = {PyExc_Exception,      PyExc_ValueError,     PyExc_TypeError,
                                        PyExc_IndexError,     PyExc_AssertionError, PyExc_ArithmeticError,
                                        PyExc_OverflowError,  PyExc_ZeroDivisionError, PyExc_RuntimeError,
                                        PyExc_LookupError,    PyExc_NotImplementedError};
  // The method resolution order runs from the class itself to its bases, so a constructor defined
  // on a subclass is met before the built-in type it derives from.
  py::tuple mro = type.attr("__mro__");
  for (py::handle cls : mro) {
    // The listed types are tested before the constructor lookup, as they define constructors of
    // their own and would otherwise be rejected.
    for (PyObject *t : kTextOnly)
      if (cls.ptr() == t) return true;
    py::object own = cls.attr("__dict__");
    // The class's own `__dict__` is asked, since getattr would also find inherited constructors. A
    // plain subclass of ValueError passes on to ValueError and is accepted; UnicodeDecodeError
    // defines its own and stops here, before ValueError is reached.
    if (PyMapping_HasKeyString(own.ptr(), "__init__") || PyMapping_HasKeyString(own.ptr(), "__new__")) return false;
  }
  return false;
}

void rethrow_naming(py::error_already_set &e, const std::string &who, const std::string &doing) {
  // The bare `throw` re-raises the exception being handled, so this works only inside the caller's
  // catch block.
  if (!is_own(e) || says_what_failed(e)) throw;
  py::object value = e.value();
  // A borrowed pointer: `e` keeps the type alive until the new error is made.
  PyObject *type = e.type().ptr();
  // An error that cannot be made again from a text (running out of memory
  // among them) stays the error it is, noted with what failed.
  if (!e.matches(PyExc_KeyError) && !made_from_text(e.type())) {
    add_error_note(e, who + " " + doing);
    throw;
  }
  std::string text;
  if (e.matches(PyExc_KeyError)) {
    py::tuple args = value.attr("args");
    // The key is taken from `args` because str() of a KeyError is already a repr. A missing
    // output_shape reads "it has no 'output_shape' where it reads one"; with no or several
    // arguments the whole tuple is shown.
    const std::string key = py::repr(py::len(args) == 1 ? py::object(args[0]) : py::object(args)).cast<std::string>();
    text = who + " " + doing + ": it has no " + key +
           " where it reads one (a tensor, attribute or shape it needs is missing)";
    type = PyExc_ValueError;
  } else {
    std::string why = py::str(value).cast<std::string>();
    if (why.find_first_not_of(" \t\r\n") == std::string::npos) why = "it failed without saying why";
    text = who + " " + doing + ": " + py::str(e.type().attr("__name__")).cast<std::string>() + ": " + why;
  }
  py::object error = py::reinterpret_borrow<py::object>(type)(to_pystr(text));
  // `value` is empty after the release, so its text has to be read before this point.
  PyException_SetContext(error.ptr(), value.release().ptr());  // steals the reference
  mark_own(error.ptr());
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

std::string operation_label(const std::string &op, const std::string &result) {
  return "NNEF operation " + cut_name(op) + " (" + (result.empty() ? std::string("no result") : cut_name(result)) + ")";
}

std::string operation_label(const py::object &op) {
  const std::vector<std::string> results = result_names(op);
  return operation_label(op_name(op), results.empty() ? std::string() : results.front());
}

void rethrow_naming_operation(py::error_already_set &e, const py::object &op, const std::string &doing) {
  // The label begins with "NNEF ", so an error worded here is recognised by says_what_failed and
  // an outer handler does not prefix it again.
  rethrow_naming(e, operation_label(op), doing);
}

std::string shape_text(const py::handle &shape) { return quoted_list(shape); }

}  // namespace steps

// ---------------------------------------------------------------------------
// Input lookup

py::object NNEFImporter::get_node_from_graph(const py::object &operation, const py::object &param) const {
  // Unlike `item`, this lets the lookup's own exception through unchanged when the parameter is
  // missing.
  PyObject *v = PyObject_GetItem(op_inputs(operation).ptr(), param.ptr());
  if (!v) throw py::error_already_set();
  py::object value = py::reinterpret_steal<py::object>(v);
  // The caller gets either a literal as it stands or the producer's graph record, and has to tell
  // them apart.
  if (!is_tensor(value)) return value;
  return opgraph().record(text_of(value));
}

// ---------------------------------------------------------------------------
// Layout reordering

py::list NNEFImporter::convert_format(const py::object &convert_list, const std::string &in_format,
                                      const std::string &out_format) {
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string in = lower(in_format), out = lower(out_format);
  // Only the places of 'n' and 'c' matter. From "NCHW" to "NHWC", [1, 3, 224, 224] has batch at 0
  // and channel at 1, leaves [224, 224], and becomes [1, 224, 224, 3].
  size_t in_n = in.find('n'), in_c = in.find('c'), out_n = out.find('n'), out_c = out.find('c');
  if (in_n == std::string::npos || in_c == std::string::npos || out_n == std::string::npos ||
      out_c == std::string::npos)
    raise_value_error("layout strings must hold both 'n' and 'c'");
  py::list items = copy_list(convert_list);
  size_t len = py::len(items);
  // All four places are checked against the list, not the layout strings: three items with "nhwc"
  // fail, as 'c' is at 3. The rebuilding loop relies on this to use up `rest` exactly.
  for (size_t place : {in_n, in_c, out_n, out_c})
    if (place >= len) raise_index_error("list index out of range");
  py::object batch = items[in_n], channel = items[in_c];
  py::list rest;
  for (size_t i = 0; i < len; ++i)
    if (i != in_n && i != in_c) rest.append(items[i]);
  py::list result;
  size_t next = 0;
  for (size_t i = 0; i < len; ++i) {
    if (i == out_n)
      result.append(batch);
    else if (i == out_c)
      result.append(channel);
    else
      result.append(rest[next++]);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Two-input broadcast rule

Dims steps::binary_output_shape(const Dims &x, const Dims &y) {
  // NNEF aligns shapes at their first axis: a shorter shape has implicit
  // trailing extents of 1. Padded so, the shapes broadcast as NumPy's do.
  Dims xd = x, yd = y;
  size_t n = std::max(xd.size(), yd.size());
  // With x [2, 3, 4], y [2] is padded to [2, 1, 1] and gives [2, 3, 4]. A y of [4] becomes [4, 1,
  // 1] and is refused, though NumPy's own alignment would accept it.
  xd.resize(n, 1);
  yd.resize(n, 1);
  Dims out;
  if (!broadcast_shapes(xd, yd, out))
    raise_assertion_error("Binary operands could not be broadcast together with shapes " + shape_text(int_list(x)) +
                          ", " + shape_text(int_list(y)));
  return out;
}

py::list NNEFImporter::define_elementwise_binary_output_shape(const py::object &x, const py::object &y) const {
  return int_list(binary_output_shape(to_dims(item(x, "output_shape")), to_dims(item(y, "output_shape"))));
}

py::list NNEFImporter::calc_binary_output(const std::string &node_name, const py::object &node_x,
                                          const py::object &node_y, const std::string &x_name,
                                          const std::string &y_name) {
  try {
    return define_elementwise_binary_output_shape(node_x, node_y);
  } catch (py::error_already_set &e) {
    // Only the broadcast failure becomes a shape error on the node; others, such as the KeyError
    // for a record without `output_shape`, go on unchanged.
    if (!e.matches(PyExc_AssertionError)) throw;
    rethrow_unless_own(e);
    fail_shape_check(*this, node_name, {x_name, y_name}, py::str(e.value()).cast<std::string>());
  }
}

// ---------------------------------------------------------------------------
// Sliding-window attributes and checks

py::list NNEFImporter::get_sliding_window_attribs(const py::object &operation, const py::object &length,
                                                  const py::object &attribs) {
  auto wanted = [&](const char *name) {
    int r = PySequence_Contains(attribs.ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  // Builds a new list at each call, so dilation and stride never share one. `length` is read only
  // here, when one of them is absent or empty.
  auto ones = [&]() {
    py::list l;
    int64_t n = to_int(length);
    for (int64_t i = 0; i < n; ++i) l.append(py::int_(1));
    return l;
  };
  // Only a list without items counts as empty; a value of another type is kept as given.
  auto non_empty = [](const py::object &v) { return !(PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0); };
  py::object attrs = op_attribs(operation);
  py::object inputs = op_inputs(operation);
  // Values are appended in the fixed order of the tests below, whatever the order of `attribs`:
  // asking for stride and padding gives padding first. Callers must unpack in that order.
  py::list out;
  if (wanted("bias")) {
    py::object bias = py::float_(0.0);
    if (has_item(inputs, "bias")) {
      py::object b = item(inputs, "bias");
      // The text test comes first, so a tensor name is never compared with a number. A literal
      // equal to zero, such as the integer 0, leaves the float 0.0 in place.
      if (is_tensor(b) || !b.equal(py::float_(0.0))) bias = b;
    }
    out.append(bias);
  }
  if (wanted("border")) out.append(has_item(attrs, "border") ? item(attrs, "border") : py::str("constant"));
  if (wanted("dilation")) {
    py::object d = has_item(attrs, "dilation") ? item(attrs, "dilation") : py::object(py::list());
    out.append(non_empty(d) ? d : py::object(ones()));
  }
  if (wanted("groups")) out.append(has_item(attrs, "groups") ? item(attrs, "groups") : py::int_(1));
  if (wanted("normalize")) out.append(has_item(attrs, "normalize") ? item(attrs, "normalize") : py::bool_(false));
  // An empty padding is passed on as it is, not filled in as dilation and stride are, so the
  // caller has to handle it.
  if (wanted("padding")) out.append(has_item(attrs, "padding") ? item(attrs, "padding") : py::list());
  if (wanted("stride")) {
    py::object s = has_item(attrs, "stride") ? item(attrs, "stride") : py::object(py::list());
    out.append(non_empty(s) ? s : py::object(ones()));
  }
  return out;
}

void NNEFImporter::sliding_window_error_check(const py::object &output_shape, const py::object &padding,
                                              const py::object &stride, const py::object &dilation,
                                              const std::string &node_name, const std::string &input_name,
                                              const py::object &conv_filter) {
  size_t rank = py::len(output_shape);
  size_t expected = rank;
  // `fail` never returns, so each check below may assume that the ones before it held.
  auto fail = [&](const char *message) { fail_shape_check(*this, node_name, {input_name}, message); };
  if (!conv_filter.is_none() && py::len(conv_filter) != 0) {
    // A filter's window covers the spatial axes only: rank 4 expects 2 entries, while without a
    // filter it expects 4. The guard keeps the unsigned subtraction from wrapping below rank 2.
    expected = rank >= 2 ? rank - 2 : 0;
    if (py::len(conv_filter) != rank) fail("Conv filter rank does not match input rank");
    for (py::handle d : conv_filter)
      if (!(py::reinterpret_borrow<py::object>(d) > py::int_(0))) fail("Dimensions of filter must be strictly positive");
    // Still needed after the comparison above, because a one-entry filter does match an output of
    // rank 1.
    if (rank < 2) fail("Conv filter rank does not match input rank");
  }
  auto fits = [&](const py::object &l) {
    size_t n = py::len(l);
    return n == 0 || n == expected;
  };
  if (!fits(padding)) fail("Length of padding does not equal rank of input and is not zero");
  if (!fits(stride)) fail("Length of stride does not equal rank of input and is not zero");
  if (!fits(dilation)) fail("Length of dilation does not equal rank of input and is not zero");
}

void NNEFImporter::sample_error_check(const py::object &output_shape, const py::object &input_shape,
                                      const std::string &node_name, const std::string &input_name) {
  auto fail = [&](const char *message) { fail_shape_check(*this, node_name, {input_name}, message); };
  // Equal ranks are established before indexing. The shapes also need at least two entries, with
  // batch at 0 and channel at 1; the remaining extents may differ, as resampling changes them.
  if (py::len(output_shape) != py::len(input_shape)) fail("rank of output does not match rank of input");
  py::object o = output_shape, i = input_shape;
  if (!o[py::int_(0)].equal(i[py::int_(0)]) || !o[py::int_(1)].equal(i[py::int_(1)]))
    fail("batch and/or channel dimensions of input and output do not match");
}

}  // namespace kestrava::dulmark
