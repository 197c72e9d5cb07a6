#include "kestrava/pyhelpers.hpp"

#include "kestrava/model_file.hpp"

#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <chrono>
#include <thread>

namespace kestrava {

namespace {
std::atomic<long> busy_calls{0};
// The Busy calls of this thread (of all its greenlets).
thread_local long thread_busy = 0;
// The Busy calls of the threads now printing a line: a thread blocked in a
// write to a stream nobody reads is not waited for at exit. A thread is
// printing while any of its lines is being printed (a line printed by a
// conversion in a signal handler during another, a greenlet's during
// another's), and then all its Busy calls count.
std::atomic<long> printing_calls{0};
thread_local long thread_lines = 0;

void enter_busy() {
  ++busy_calls;
  ++thread_busy;
  if (thread_lines > 0) ++printing_calls;
}

void leave_busy() {
  --busy_calls;
  --thread_busy;
  if (thread_lines > 0) --printing_calls;
}

struct Printing {
  Printing() {
    if (thread_lines++ == 0) printing_calls += thread_busy;
  }
  ~Printing() {
    if (--thread_lines == 0) printing_calls -= thread_busy;
  }
  Printing(const Printing &) = delete;
  Printing &operator=(const Printing &) = delete;
};

void line_to(const char *how, std::string_view text) {
  py::str line = to_pystr(text);
  py::object say = py::module_::import("kestrava_bxn.boundary").attr(how);
  Printing printing;
  ProgramCode program;  // (the stream is the program's)
  say(line);
}
}  // namespace

void print_line(std::string_view text) { line_to("say", text); }

void warn_line(std::string_view text) { line_to("notice", text); }

std::string format_message(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

namespace {
// What the core reads of kestrava_bxn.boundary: the context variable that
// holds the running call's record, the record's class, and the name of the
// attribute that marks an exception (fetched once, kept for the process).
struct Boundary {
  PyObject *call_var;
  PyObject *call_type;
  PyObject *mark;
};

const Boundary &boundary() {
  static const Boundary found = [] {
    py::module_ m = py::module_::import("kestrava_bxn.boundary");
    return Boundary{py::object(m.attr("_call")).release().ptr(), py::object(m.attr("Call")).release().ptr(),
                    py::object(m.attr("MARK")).release().ptr()};
  }();
  return found;
}

// The serial of the call running in this context (0 outside any), as
// kestrava_bxn.boundary._serial gives it; nullptr with an error set when it
// cannot be read. Runs no Python code.
PyObject *call_serial() {
  PyObject *record = nullptr;
  if (PyContextVar_Get(boundary().call_var, nullptr, &record) < 0) return nullptr;
  if (record == nullptr || record == Py_None) {
    Py_XDECREF(record);
    return PyLong_FromLong(0);
  }
  PyObject *serial = PyObject_GetAttrString(record, "serial");
  Py_DECREF(record);
  return serial;
}

// The error set now, marked as the call's own; still set.
void mark_error_set() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr) mark_own(value);
  PyErr_Restore(type, value, trace);
}

[[noreturn]] void raise_with(PyObject *type, const std::string &message) {
  PyErr_SetObject(type, to_pystr(message).ptr());
  mark_error_set();
  throw py::error_already_set();
}
}  // namespace

void mark_own(PyObject *exception) {
  // (Under an error of its own, the exception is left unmarked: it then
  // passes as it is, which is never wrong for the program.)
  PyObject *dict = PyObject_GenericGetDict(exception, nullptr);
  PyObject *serial = dict ? call_serial() : nullptr;
  if (serial == nullptr || PyDict_SetItem(dict, boundary().mark, serial) < 0) PyErr_Clear();
  Py_XDECREF(serial);
  Py_XDECREF(dict);
}

bool is_own(PyObject *exception) {
  if (exception == nullptr || !PyExceptionInstance_Check(exception)) return false;
  PyObject *dict = PyObject_GenericGetDict(exception, nullptr);
  if (dict == nullptr) throw py::error_already_set();
  PyObject *mark = PyDict_GetItemWithError(dict, boundary().mark);  // borrowed
  if (mark == nullptr) {
    Py_DECREF(dict);
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  Py_INCREF(mark);
  Py_DECREF(dict);
  PyObject *serial = call_serial();
  if (serial == nullptr) {
    Py_DECREF(mark);
    throw py::error_already_set();
  }
  const bool same = PyLong_CheckExact(mark) && PyObject_RichCompareBool(mark, serial, Py_EQ) == 1;
  Py_DECREF(serial);
  Py_DECREF(mark);
  return same;
}

void clear_own_error() {
  py::error_already_set error;  // takes the error set now
  if (!is_own(error)) throw error;
}

py::object optional_attr(const py::handle &value, const char *name) {
  PyObject *found = PyObject_GetAttrString(value.ptr(), name);
  if (found == nullptr) {
    // (the attribute protocol's answer that it is absent; anything else is
    // thrown as it is)
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(found);
}

void throw_answer_about(const py::handle &value) {
  if (!(Py_TYPE(value.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) throw_as_own();
  throw py::error_already_set();
}

py::object plugin_attr(const py::handle &value, const char *name) { return optional_attr(value, name); }

void throw_as_own() {
  mark_error_set();
  throw py::error_already_set();
}

void translate_refusals() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Refusal &refusal) {
      PyErr_SetObject(PyExc_ValueError, to_pystr(refusal.what()).ptr());
      mark_error_set();
    } catch (const std::bad_alloc &) {
      // An allocation of the package's C++ failed: the call's own
      // MemoryError (a program's exception is never a C++ one).
      PyErr_NoMemory();
      mark_error_set();
    }
  });
}

void raise_value_error(const std::string &message) { raise_with(PyExc_ValueError, message); }
void raise_type_error(const std::string &message) { raise_with(PyExc_TypeError, message); }
void raise_index_error(const std::string &message) { raise_with(PyExc_IndexError, message); }
void raise_attribute_error(const std::string &message) { raise_with(PyExc_AttributeError, message); }
void raise_assertion_error(const std::string &message) { raise_with(PyExc_AssertionError, message); }
void raise_file_not_found(const std::string &message) { raise_with(PyExc_FileNotFoundError, message); }
void raise_zero_division(const std::string &message) { raise_with(PyExc_ZeroDivisionError, message); }
void raise_overflow_error(const std::string &message) { raise_with(PyExc_OverflowError, message); }

void raise_key_error(const py::object &key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  mark_error_set();
  throw py::error_already_set();
}

void raise_key_error(std::string_view key) { raise_key_error(to_pystr(key)); }

void raise_key_error(const py::object &key, const std::string &note) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(key);
  error.attr("add_note")(to_pystr(note));
  mark_own(error.ptr());
  PyErr_SetObject(PyExc_KeyError, error.ptr());
  throw py::error_already_set();
}

void add_error_note(py::error_already_set &error, const std::string &note) {
  if (!is_own(error)) return;  // any other exception reaches the program as it was raised
  error.value().attr("add_note")(to_pystr(note));
}

namespace {
// Set by the atexit hook, under the GIL: the thread that exits the interpreter.
bool exiting = false;
unsigned long exiting_thread = 0;
// Set by the atexit hook, under the GIL, once no call runs: the interpreter
// finalises from here on.
bool finalising = false;

bool another_thread() { return PyThread_get_thread_ident() != exiting_thread; }

// A forked child has one thread, the one that forked: the calls of the
// parent's other threads, which it counted, never end there (an exit would
// wait for them for ever), and the parent's exit is not the child's.
void after_fork_in_child() {
  busy_calls.store(thread_busy);
  printing_calls.store(thread_lines > 0 ? thread_busy : 0);
  exiting = false;
  finalising = false;
}
const int fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// ---------------------------------------------------------------------------
// The converter's NumPy error state (see Busy and ProgramCode)

struct Arithmetic {
  // The program's NumPy error state while the converter's is in force in
  // the current context, else None: a context variable of
  // kestrava_bxn.boundary's.
  PyObject *program = nullptr;
  // NumPy's error state: its context variable, or (an older NumPy) an
  // object with get() and set(state).
  PyObject *numpy = nullptr;
  PyObject *quiet = nullptr;  // the converter's own state
  bool found = false;
};
Arithmetic arithmetic_vars;

// The variables, looked up by the first Busy call (the objects are kept for
// the process's life).
Arithmetic &arithmetic() {
  if (!arithmetic_vars.found) {
    py::tuple vars = py::module_::import("kestrava_bxn.boundary").attr("arithmetic_state")();
    arithmetic_vars.program = py::object(vars[0]).release().ptr();
    arithmetic_vars.numpy = py::object(vars[1]).release().ptr();
    arithmetic_vars.quiet = py::object(vars[2]).release().ptr();
    arithmetic_vars.found = true;
  }
  return arithmetic_vars;
}

// A context variable's value (a new reference), or nullptr with an error set.
PyObject *value_of(PyObject *var) {
  if (!PyContextVar_CheckExact(var)) return PyObject_CallMethod(var, "get", nullptr);
  PyObject *value = nullptr;
  if (PyContextVar_Get(var, Py_None, &value) < 0) return nullptr;
  return value;
}

// Sets var to value: its token (a new reference), or nullptr with an error set.
PyObject *set_value(PyObject *var, PyObject *value) {
  if (PyContextVar_CheckExact(var)) return PyContextVar_Set(var, value);
  return PyObject_CallMethod(var, "set", "(O)", value);
}

bool set_dropping_token(PyObject *var, PyObject *value) {
  PyObject *token = set_value(var, value);
  Py_XDECREF(token);
  return token != nullptr;
}

}  // namespace

ProgramCode::ProgramCode() {
  // The program's error state goes back in force, and the context is no
  // longer the converter's: a Busy call the program's code makes is an
  // outermost one again.
  if (!arithmetic_vars.found) return;  // (no Busy call has run: none is in force)
  const Arithmetic &a = arithmetic_vars;
  py::object program = py::reinterpret_steal<py::object>(value_of(a.program));
  if (!program) throw py::error_already_set();
  if (program.is_none()) return;
  py::object converter = py::reinterpret_steal<py::object>(value_of(a.numpy));
  if (!converter || !set_dropping_token(a.numpy, program.ptr())) throw py::error_already_set();
  if (!set_dropping_token(a.program, Py_None)) {
    py::error_already_set error;
    if (!set_dropping_token(a.numpy, converter.ptr())) PyErr_Clear();
    throw error;
  }
  converter_state_ = converter.release().ptr();
}

namespace {
thread_local uint64_t program_raises = 0;
}  // namespace

uint64_t program_raised() { return program_raises; }

void settle_freed_blocks() {
  // (a request of the size the C library serves from its merged blocks,
  // which merges those it kept aside first; volatile: not left out)
  void *volatile block = std::malloc(4096);
  std::free(block);
}
void count_program_raise() { ++program_raises; }

void claim_memory_error(py::error_already_set &error, uint64_t raised_before) {
  if (program_raises != raised_before || !error.matches(PyExc_MemoryError) || error.trace()) return;
  try {
    if (!is_own(error)) mark_own(error.value().ptr());
  } catch (py::error_already_set &) {
    // (no room to look at it: it passes as it is)
  }
}

ProgramCode::~ProgramCode() {
  if (std::uncaught_exceptions() > unwinding_ || PyErr_Occurred()) ++program_raises;
  if (converter_state_ != nullptr) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // What the program's code left in force is the program's state now.
    const Arithmetic &a = arithmetic_vars;
    PyObject *program = value_of(a.numpy);
    if (program == nullptr || !set_dropping_token(a.program, program) ||
        !set_dropping_token(a.numpy, converter_state_))
      PyErr_Clear();
    Py_XDECREF(program);
    Py_DECREF(converter_state_);
    PyErr_Restore(type, value, trace);
  }
}

Busy::Busy() {
  if (exiting && another_thread()) {
    // No answer about the model: left unmarked, it passes every step of the
    // package as itself (the front end turns none into a ConversionError),
    // and the program tells it from a refusal by its class.
    PyErr_SetString(PyExc_RuntimeError, "the Python interpreter is exiting: no conversion starts in another thread now");
    throw py::error_already_set();
  }
  // Counted before anything below runs Python code (the first call's look-up
  // of its variables, the call record's __init__), which lets the
  // interpreter's lock go: an exit waits for the call from here on, rather
  // than end its thread inside that code.
  enter_busy();
  try {
    Arithmetic &a = arithmetic();
    // The outermost call of this context puts the converter's error state in
    // force, keeping the program's.
    PyObject *held = value_of(a.program);
    if (held == nullptr) throw py::error_already_set();
    const bool outermost = held == Py_None;
    Py_DECREF(held);
    if (outermost) {
      program_state_ = value_of(a.numpy);
      if (program_state_ == nullptr) throw py::error_already_set();
      program_token_ = set_value(a.program, program_state_);
      numpy_token_ = program_token_ ? set_value(a.numpy, a.quiet) : nullptr;
      if (numpy_token_ == nullptr) {
        py::error_already_set error;
        leave_arithmetic();
        throw error;
      }
    }
    try {
      const Boundary &b = boundary();
      PyObject *record = nullptr;
      if (PyContextVar_Get(b.call_var, nullptr, &record) < 0) throw py::error_already_set();
      const bool have = record != nullptr && record != Py_None;
      Py_XDECREF(record);
      if (!have) {
        // (Making the record runs its __init__; the program's exception there
        // ends the call before anything else is set.)
        PyObject *fresh = PyObject_CallNoArgs(b.call_type);
        if (fresh == nullptr) throw py::error_already_set();
        token_ = PyContextVar_Set(b.call_var, fresh);
        Py_DECREF(fresh);
        if (token_ == nullptr) throw py::error_already_set();
      }
    } catch (...) {
      leave_arithmetic();
      throw;
    }
  } catch (...) {
    leave_busy();
    throw;
  }
}

// The program's error state back in force, as it is now (a program's code
// the call ran may have changed it), and the context no longer the
// converter's. With the error indicator clear.
void Busy::leave_arithmetic() {
  if (program_state_ == nullptr) return;
  const Arithmetic &a = arithmetic_vars;
  if (numpy_token_ != nullptr) {
    PyObject *now = value_of(a.program);
    if (now == nullptr) {
      PyErr_Clear();
      now = (Py_INCREF(program_state_), program_state_);
    }
    // (Unchanged, the variable is reset: unset again where it was unset.)
    const bool reset = now == program_state_ && PyContextVar_CheckExact(a.numpy);
    if (reset ? PyContextVar_Reset(a.numpy, numpy_token_) != 0 : !set_dropping_token(a.numpy, now)) PyErr_Clear();
    Py_DECREF(now);
    Py_DECREF(numpy_token_);
  }
  if (program_token_ != nullptr) {
    if (PyContextVar_Reset(a.program, program_token_) != 0) PyErr_Clear();
    Py_DECREF(program_token_);
  }
  Py_DECREF(program_state_);
  program_state_ = program_token_ = numpy_token_ = nullptr;
}

Busy::~Busy() {
  leave_busy();
  // (A thread ended once the interpreter finalises holds no lock to call
  // Python with: its record and state are left.)
  if (finalising && another_thread()) return;
  // An error set now is kept as it is (resetting runs no Python code).
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (token_ != nullptr) {
    if (PyContextVar_Reset(boundary().call_var, token_) < 0) PyErr_WriteUnraisable(token_);
    Py_DECREF(token_);
  }
  leave_arithmetic();
  PyErr_Restore(type, value, trace);
}

void wait_for_calls_at_exit() {
  exiting = true;
  exiting_thread = PyThread_get_thread_ident();
  // Every call running is waited for, except one that has been blocked in
  // printing a line for a while (a standard output nobody reads): that is
  // the program's stream, not the conversion, and it may never return.
  using clock = std::chrono::steady_clock;
  auto all_printing_since = clock::time_point::max();
  while (busy_calls.load() > 0) {
    if (printing_calls.load() < busy_calls.load()) {
      all_printing_since = clock::time_point::max();
    } else if (all_printing_since == clock::time_point::max()) {
      all_printing_since = clock::now();
    } else if (clock::now() - all_printing_since > std::chrono::seconds(2)) {
      break;
    }
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finalising = true;
}

void raise_value_error_with(const std::string &text, const py::object &value) {
  py::tuple args = py::make_tuple(to_pystr(text), value);
  PyErr_SetObject(PyExc_ValueError, args.ptr());
  mark_error_set();
  throw py::error_already_set();
}

void raise_shape_propagation_error(const py::object &graph, std::string_view node_name) {
  py::object cls = py::module_::import("kestrava.lumo.errors").attr("ShapePropagationError");
  py::object exc = cls(graph, to_pystr(node_name));
  mark_own(exc.ptr());
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

py::str to_pystr(std::string_view text) {
  PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object open_regular_file(const py::object &path, const std::string &what) {
  py::object open = py::module_::import("kestrava_bxn.utils").attr("open_regular");
  return what.empty() ? open(path) : open(path, to_pystr(what));
}

py::bytes read_file_bytes(const py::object &path) { return read_model_file(path); }

std::string shown_path(const py::handle &path) {
  return py::module_::import("kestrava_bxn.utils").attr("shown_path")(path).cast<std::string>();
}

std::string shown_path(const std::string &path) { return shown_path(py::bytes(path)); }

std::string path_bytes(const py::handle &path) {
  // os.fsencode's steps through the C API: a name the file system's
  // encoding cannot hold (a lone surrogate) is its answer about the text.
  py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!name) throw py::error_already_set();  // (not a path: os.fspath's TypeError, or a PathLike's own)
  if (PyUnicode_Check(name.ptr())) {
    name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!name) throw_as_own();
  }
  std::string bytes = name.cast<std::string>();
  // The system would take the name up to its NUL: another file.
  if (bytes.find('\0') != std::string::npos)
    raise_value_error("'" + shown_path(path) + "' holds a NUL character, which no file name holds");
  return bytes;
}

}  // namespace kestrava
