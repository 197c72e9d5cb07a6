// Helpers every extension module uses to speak to Python: progress and
// statistics go to sys.stdout, notices that the converted model computes
// differently from the source go to sys.stderr, errors are the Python
// exception types their texts name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrava/growing_table.hpp"
#include "kestrava/internals.hpp"
#include "kestrava/opgraph.hpp"
#include "kestrava/quoting.hpp"

namespace kestrava {

namespace py = pybind11;

// One line on sys.stdout (print() semantics, so capture and ordering work):
// progress and statistics, which the command line's --quiet hides.
KESTRAVA_API void print_line(std::string_view text);

// One line on sys.stderr: a notice that the converted model computes
// something other than the source model (an activation dropped, a mode
// replaced, a shape guessed). The command line shows it also with --quiet.
KESTRAVA_API void warn_line(std::string_view text);

// printf-style "%s" / "%d" substitution, used for the fixed message texts.
// Each "%s" or "%d" takes the next argument in turn.
KESTRAVA_API std::string format_message(std::string_view pattern, std::initializer_list<std::string> args);

// Raise a Python exception of the named built-in type with `message`.
KESTRAVA_API [[noreturn]] void raise_value_error(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_key_error(const py::object &key);
KESTRAVA_API [[noreturn]] void raise_key_error(std::string_view key);
// KeyError(key) with a note saying what was looked up where: the key stays
// the exception's argument, the note is what a reader of the error acts on.
KESTRAVA_API [[noreturn]] void raise_key_error(const py::object &key, const std::string &note);
// Adds a note to a raised Python error (PEP 678), for the caller to rethrow.
KESTRAVA_API void add_error_note(py::error_already_set &error, const std::string &note);
// Whose exception it is (see kestrava_bxn.boundary, and "Whose exception"
// at the end of this file): the package marks the errors it raises where it
// raises them, with the call running now (the raise helpers below do); one so
// marked by this call is the call's own, and any other (a signal handler's,
// one injected into the thread, a plug-in's, a third-party package's own) is
// not: a step that turns errors into its own, explains them or passes over
// them lets it go as it is, judging it by no class, text or traceback frame.
KESTRAVA_API bool is_own(PyObject *exception);
inline bool is_own(const py::error_already_set &error) { return is_own(error.value().ptr()); }
// Marks an exception object as the call's own (for a step that raises one
// it made itself).
KESTRAVA_API void mark_own(PyObject *exception);
// In a catch block that turns an error into one of its own, or passes over
// it: throws the error again, as it is, unless it is the call's own.
inline void rethrow_unless_own(const py::error_already_set &error) {
  if (!is_own(error)) throw;
}
// In place of PyErr_Clear() where a failed call counts as an answer: the
// error set now is cleared when it is the call's own; any other is thrown.
KESTRAVA_API void clear_own_error();
// value.name, or a null object where value has no such attribute (its
// lookup's AttributeError, which is its answer); any other exception is
// thrown as it is. (py::hasattr and py::getattr with a default drop every
// exception, an exception of the program's that came meanwhile among them:
// use this for any object the program may have made, a plug-in's above all.)
KESTRAVA_API py::object optional_attr(const py::handle &value, const char *name);
inline bool has_attr(const py::handle &value, const char *name) { return static_cast<bool>(optional_attr(value, name)); }
// A plug-in's attribute, by the plug-in protocol: optional_attr (an
// AttributeError of its lookup, the attribute protocol's own answer, is
// absence; whatever else its lookup raises, a property's own exception or
// one that comes meanwhile, is the program's and is thrown as it is).
KESTRAVA_API py::object plugin_attr(const py::handle &value, const char *name);
// Throws the error set now, marked as the call's own: one the package set
// itself (PyErr_SetString ...), or the one a function of Python's C API that
// runs no Python code (a text's UTF-8, an exact int's value) set on a value
// the package gave it: its answer about that value, which nothing else can
// have raised meanwhile.
[[noreturn]] KESTRAVA_API void throw_as_own();
// After a function of Python's C API failed on value (int(value), hashing
// it ...): the error it set is its answer about value, thrown as the call's
// own, when value's type is made in C (its methods run no Python code);
// when it is a class of Python code, whose own methods ran, the error is
// thrown as it is.
[[noreturn]] KESTRAVA_API void throw_answer_about(const py::handle &value);
// A refusal thrown as a C++ exception rather than set as a Python error, so
// that the catch blocks of Python errors (error_already_set) on its way let
// it pass: Python sees it as a ValueError of the call's own (the core
// registers its translation when it is loaded).
class KESTRAVA_API Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
KESTRAVA_API void translate_refusals();
// A call of the program's into an importer or the writer (construction,
// run()), bound with py::call_guard<Busy>. While any such call runs, the
// interpreter does not finalise: an exit waits (in an atexit hook of the
// core's) until none runs, for a daemon thread stopped inside C++ code at
// finalisation would be ended in the middle of it. Once the interpreter
// exits, a call from a thread other than the exiting one is refused at once
// with a RuntimeError that is not the call's own (no refusal of the model:
// it reaches the program as RuntimeError, never as a ConversionError).
//
// A Busy call made directly by the program (not through the front end's
// API call, which has one) is also an API call's boundary: it gives the call
// a record of its own (kestrava_bxn.boundary.Call), whose mark its errors
// carry, set in the program's context for the call's length alone. Setting
// and resetting it runs no Python code: nothing of the program's can come
// in between, and an exception set as the call ends stays as it is.
//
// The outermost Busy call of a context (a thread's, a greenlet's) puts the
// converter's NumPy error state in force until it ends: inf and nan are
// values the converter computes (an overflowing fold), never warnings or
// errors, whatever the program set. Only the converter's code runs under
// it: the program's code that a call runs (ProgramCode) has the program's.
class KESTRAVA_API Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  void leave_arithmetic();

  PyObject *token_ = nullptr;  // the context variable's token, to reset it
  // The program's NumPy error state at entry, and the tokens that undo
  // what the entry set (the outermost call of a context only).
  PyObject *program_state_ = nullptr;
  PyObject *program_token_ = nullptr;
  PyObject *numpy_token_ = nullptr;
};
// The atexit hook: marks the interpreter as exiting and waits, the GIL
// released, until no Busy call runs. _core registers it when it is loaded.
KESTRAVA_API void wait_for_calls_at_exit();

// A call from the package's C++ code into the program's own Python code: a
// printed line's stream, a log handler, a plug-in, a subclass's method. Its
// call frames are set aside (CallFramesAside), and for its length the
// program's NumPy error state is in force, not the converter's (a Busy
// call runs the converter's arithmetic under an error state of its own, in
// which inf and nan are values: see Busy); what the program sets there is
// kept as the program's.
class KESTRAVA_API ProgramCode {
 public:
  ProgramCode();
  ~ProgramCode();

 private:
  CallFramesAside aside_;  // (not copied: nor is a ProgramCode)
  PyObject *converter_state_ = nullptr;  // the converter's NumPy error state, while the program's is in force
  int unwinding_ = std::uncaught_exceptions();  // (to tell that the program's code raised)
};

// How many times the program's code has raised on this thread (a handler
// let in by let_signals_in, the code a ProgramCode runs): a count that
// stays the same over a call says none of what ended it is the program's.
KESTRAVA_API uint64_t program_raised();
KESTRAVA_API void count_program_raise();

// Running out of memory in the package's own C++ code: the MemoryError the
// C API raises there (an object the package makes) is the call's own, as a
// failed C++ allocation is (std::bad_alloc, see translate_refusals). It is
// told by what it came from: raised by C code, not Python code (it has no
// traceback), and no code of the program's raised while work() ran (each
// exception of the program's ends the work as it is). Any other error, a
// program's MemoryError among them, passes as it is.
KESTRAVA_API void claim_memory_error(py::error_already_set &error, uint64_t raised_before);

template <class F>
auto own_memory(F &&work) -> decltype(work()) {
  const uint64_t before = program_raised();
  try {
    return work();
  } catch (py::error_already_set &e) {
    claim_memory_error(e, before);
    throw;
  } catch (const py::builtin_exception &) {
    throw;  // (the package's own refusals)
  } catch (const std::runtime_error &) {
    // pybind11 tells an object it could not make (a dict, a list, a str)
    // with a runtime_error of its own words, the C API's MemoryError still
    // pending: that MemoryError is what happened.
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    py::error_already_set memory;
    claim_memory_error(memory, before);
    throw memory;
  }
}

// A member function run under own_memory, for the binding of an importer's
// or the writer's run().
template <class R, class C, class... A>
auto own_memory_of(R (C::*f)(A...)) {
  return [f](C &self, A... args) -> R { return own_memory([&]() -> R { return (self.*f)(std::forward<A>(args)...); }); };
}

// function(args...) as the program's code (see ProgramCode): a plug-in's
// handler, a subclass's method.
template <class... Args>
py::object call_program(const py::handle &function, Args &&...args) {
  ProgramCode program;
  return function(std::forward<Args>(args)...);
}

KESTRAVA_API [[noreturn]] void raise_type_error(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_index_error(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_attribute_error(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_assertion_error(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_file_not_found(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_zero_division(const std::string &message);
KESTRAVA_API [[noreturn]] void raise_overflow_error(const std::string &message);
// kestrava.lumo.errors.ShapePropagationError(graph, node_name)
KESTRAVA_API [[noreturn]] void raise_shape_propagation_error(const py::object &graph, std::string_view node_name);
// ValueError whose args are (text, value): the form of the writer's
// "Unsupported data type:"-style errors.
KESTRAVA_API [[noreturn]] void raise_value_error_with(const std::string &text, const py::object &value);

// (How a refusal quotes a model's lists, texts and values: quoting.hpp.)

// Python str from UTF-8 (decoding errors replaced, never thrown).
KESTRAVA_API py::str to_pystr(std::string_view text);

// The files a model is read from are opened by kestrava_bxn.utils's
// open_regular: without blocking, the opened descriptor checked, so that a
// FIFO, a device, a directory, a socket or a link that loops or leads nowhere
// is refused (a ValueError naming it and what it is) before anything is read.
// `path` is a str, bytes or os.PathLike; `what` (when not empty) names the
// file's role in that message.
KESTRAVA_API py::object open_regular_file(const py::object &path, const std::string &what = "");

// Whole regular file into a Python bytes object (see open_regular_file and
// read_model_file in model_file.hpp: refused by its size beyond what a bxn
// file can hold, and when it changed while it was read), the file closed
// also when the read fails; FileNotFoundError / OSError as Python would
// raise them.
KESTRAVA_API py::bytes read_file_bytes(const py::object &path);

// A path as every message shows it: on one line, printable (a byte that is
// not UTF-8 as \xNN, a newline as \n). `path` is a str, bytes or
// os.PathLike; a std::string holds the path's bytes as the system has them.
KESTRAVA_API std::string shown_path(const py::handle &path);
KESTRAVA_API std::string shown_path(const std::string &path);

// A path's bytes as the system has them (os.fsencode), for C++ code that
// keeps paths as std::string, and back (os.fsdecode's bytes: pass them to
// Python as py::bytes, never as str, which a name that is not UTF-8 breaks).
// A path that holds a NUL character is refused (ValueError): the system
// would read the name up to it, another file.
KESTRAVA_API std::string path_bytes(const py::handle &path);

// Python's `with open(path, "rb") as f: body(f)`, opened as
// open_regular_file opens it: the file is closed also when body throws.
template <class Body>
void with_binary_file(const py::object &path, Body body) {
  py::object f = open_regular_file(path);
  try {
    body(f);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
}

// operator.index(value): the one reading of an integer from Python, which
// every reader below makes. TypeError, the call's own, for a value that is
// not an integer (bool, int, NumPy integer: a float is none); an error of
// the value's own __index__ is not the call's. Inline: pybind11 types keep a
// function out of the shared library's exported symbols.
inline py::int_ index_of(const py::handle &value) {
  if (!PyIndex_Check(value.ptr()))
    raise_type_error("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object cannot be interpreted as an integer");
  PyObject *i = PyNumber_Index(value.ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(i);
}

// index_of(value) as a 64-bit integer: OverflowError, the call's own, for
// one beyond 64 bits. A reader that refuses other values in words of its
// own, or takes them for no integer, catches the call's own errors alone
// (rethrow_unless_own).
inline int64_t int64_of(const py::handle &value) {
  py::int_ i = index_of(value);
  long long n = PyLong_AsLongLong(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw_as_own();  // (beyond 64 bits)
  return static_cast<int64_t>(n);
}

// The integers of a Python sequence (an output_shape list ...), each read as
// int64_of reads it.
inline std::vector<int64_t> int64_items(const py::handle &seq) {
  std::vector<int64_t> out;
  for (py::handle v : seq) out.push_back(int64_of(v));
  return out;
}

// A Python list of ints (a shape, axes ...).
inline py::list int_list(const std::vector<int64_t> &values) {
  py::list out;
  for (int64_t v : values) out.append(py::int_(v));
  return out;
}

// Lets a pending signal handler of the program run, between the steps of a
// long loop of a reader, a pass or the writer (when no signal came, a flag's
// read): whatever its handler raises, the program's, ends the work as it is.
// Every loop whose length follows the model's looks once per step (or once
// per megabyte of bytes walked).
inline void let_signals_in() {
  if (PyErr_CheckSignals() != 0) {
    count_program_raise();
    throw py::error_already_set();
  }
}

// What a large structure held, freed a piece at a time at the end of its
// use (see OpGraph::let_go): after each piece, the blocks the C library
// keeps aside are merged (glibc merges all it keeps at its next large
// request or large free: after a million small blocks, 0.2 s at once), and
// a pending signal's handler runs.
KESTRAVA_API void settle_freed_blocks();
constexpr size_t kLetGoPiece = 4096;

// Empties a map or a set at once, then frees what it held a piece at a
// time (see settle_freed_blocks).
template <class C>
void let_go_of(C &container) {
  C held = std::move(container);
  container.clear();
  while (!held.empty()) {
    for (size_t i = 0; i < kLetGoPiece && !held.empty(); ++i) held.erase(held.begin());
    settle_freed_blocks();
    let_signals_in();
  }
}

// The same for a vector, freed from its end.
template <class T>
void let_go_of(std::vector<T> &items) {
  std::vector<T> held = std::move(items);
  items.clear();
  while (!held.empty()) {
    for (size_t i = 0; i < kLetGoPiece && !held.empty(); ++i) held.pop_back();
    settle_freed_blocks();
    let_signals_in();
  }
}

// The same for a GrowingTable.
template <class Table>
void let_go_of(GrowingTable<Table> &table) {
  GrowingTable<Table> held = std::move(table);
  table.clear();
  while (held.erase_some(kLetGoPiece)) {
    settle_freed_blocks();
    let_signals_in();
  }
}

// The same for the names a NameRule holds.
inline void let_go_of(NameRule &names) {
  NameRule held = std::move(names);
  names.clear();
  while (held.forget_some(kLetGoPiece)) {
    settle_freed_blocks();
    let_signals_in();
  }
}

// A new list holding the items of any iterable (list(items)).
inline py::list copy_list(const py::handle &items) {
  PyObject *l = PySequence_List(items.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

}  // namespace kestrava

// ---------------------------------------------------------------------------
// Whose exception: how an answer of the package's is marked where it is made
//
// - A refusal or check of the package's raises through the raise helpers
//   above (raise_value_error ..., raise_key_error, raise_shape_propagation_
//   error), throws Refusal, or marks an exception it made itself (mark_own):
//   each carries the mark of the call running now.
// - The OS error of a system call of the package's is made in C++ from the
//   call's errno and marked there (throw_as_own after PyErr_SetFromErrno...;
//   the front end's own calls are kestrava_bxn._core's stat, open_file,
//   open_regular, File.read, mkdir, readlink, getcwd, write_new_file ...).
//   Where a call is interrupted by a signal, PyErr_CheckSignals runs the
//   program's handlers, and what one raises is thrown unmarked.
// - A function of Python's C API called from C++ on a value the package gave
//   it, which runs no Python code (a text's UTF-8, an exact int's value),
//   answers about that value: throw_as_own, or throw_answer_about where the
//   value's class may be Python code of the program's.
// - Nothing else is marked: not an exception raised by Python code that is
//   not the package's (a third-party package's, such as the nnef package's
//   shape functions or NumPy's Python code, nor the program's), for an
//   exception of the program's can come at any step of such code, of any
//   class and with any text, and nothing published tells them apart. Where a
//   reader needs to know whether a third-party function fails on what it
//   gives it, it checks that first itself and refuses through the raise
//   helpers, or reads the format itself (as the MMdnn weight file and the
//   NNEF text are read); the function's own exceptions then pass as they
//   are. A catch block of a reader turns into its refusal only what
//   is_own(e) says is the call's (rethrow_unless_own first).
