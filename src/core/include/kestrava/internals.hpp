// What the package reads or sets of its dependencies beyond what they
// publish: here alone, each with the versions it was tried with and the test
// that fails when it changes. (Its Python twin, kestrava_bxn/internals.py,
// lists what the package's Python code relies on; tests/core/
// test_internals.py finds every other use of a private name in the
// package's sources and fails on it.)
//
// 1. The stacks of call frames that pybind11 keeps, and the thread's stack
// of C++ exceptions being handled, set aside while the program's code runs
// (CallFramesAside: py::detail::loader_life_support, through its private
// tls_current_frame, and the Itanium C++ ABI's __cxa_get_globals). Greenlets
// (gevent, eventlet) share their thread, and one that switches inside the
// program's code called from a bound call (its stream, its log handler or a
// plug-in yielding) lets another greenlet enter and leave bound calls, and
// C++ catch blocks, across it. pybind11 keeps, per thread and per module, a
// stack of the bound calls running (loader_life_support: the temporaries of
// each call's arguments), which they must leave in the order they entered:
// it ends the process when it finds that stack out of order, and publishes
// no way to set it aside. Tried with pybind11 3.0.2 to 3.1 (pyproject.toml
// declares that range), GCC's libstdc++ and Python 3.11 to 3.13;
// tests/test_boundary.py's greenlet tests (two greenlets of one thread
// converting while each switches inside the program's code) end the process
// when it no longer holds, and tests/core/test_internals.py checks the
// pybind11 version the package was built with against that range.
//
// 2. Whether a bound class's instance holds its C++ object yet
// (py::detail::is_holder_constructed, in constructed_instance below), for
// the collector's visits of the writer and the MMdnn importer, which hold
// the program's objects (plug-ins that hold them back): a visit can come
// between an instance's allocation and its construction. pybind11 calls the
// function semi-public and shows it in its documentation of
// custom_type_setup, for tp_traverse and tp_clear, but keeps it in its
// detail namespace. Tried with pybind11 3.0.2 to 3.1; tests/core/
// test_internals.py's collections inside a plug-in called while the writer
// and the importer are made (and the cycles through their plug-ins that
// tests/gastrel/test_writer.py and tests/corvish/test_core_loading.py
// collect) fail when it changes.
//
// 3. CPython's _PyBytes_Resize (resize_bytes below), by which the writer's
// finished buffer, built from the end of a bytes object, becomes the bytes
// run() returns without being copied into a second area of the file's size
// (bench/README.md, "Private internals: the writer's bytes"). CPython
// documents it in its C API reference but names it as private; no public
// function makes bytes of a size known only once they are written before
// Python 3.15 (PEP 782: PyBytesWriter). Tried with Python 3.11 to 3.13
// (pyproject.toml declares that range); the build fails where it is gone, and
// tests/core/test_internals.py's bytes of every size the builder's area
// grows through fail where it no longer cuts the object to its length.
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_HEX < 0x03000200 || PYBIND11_VERSION_HEX >= 0x03020000
#error "kestrava/internals.hpp was tried with pybind11 3.0.2 to 3.1 (see pyproject.toml): try it with this version"
#endif

#ifndef KESTRAVA_API
#define KESTRAVA_API __attribute__((visibility("default")))
#endif

namespace kestrava {

namespace py = pybind11;

// A call from the package's C++ code into Python code that may let a
// greenlet switch to another of its thread. For its length no call frame of
// pybind11's is held and no C++ exception is being handled in the thread:
// the stacks are set aside and put back, so that each greenlet's calls keep
// their own order. Made and ended under the GIL, in the same greenlet.
class KESTRAVA_API CallFramesAside {
 public:
  CallFramesAside();
  ~CallFramesAside();
  CallFramesAside(const CallFramesAside &) = delete;
  CallFramesAside &operator=(const CallFramesAside &) = delete;

 private:
  static constexpr int kStacks = 16;
  void *frames_[kStacks];
  struct CxxExceptions {  // the Itanium C++ ABI's per-thread __cxa_eh_globals
    void *caught;
    unsigned int uncaught;
  } exceptions_;
};

// One module's stack of pybind11 call frames: the top of the calling
// thread's stack, read and set.
struct CallFrameStack {
  void *(*top)();
  void (*set_top)(void *);
};
KESTRAVA_API void add_call_frame_stack(CallFrameStack stack);

// Where pybind11 keeps the top of a thread's stack of call frames: a
// thread-local variable of each module's own (the header's code is compiled
// into each with hidden visibility), behind a private function, named here
// through an explicit instantiation (which does not check access), in an
// unnamed namespace: each module reaches its own stack. Each module makes
// its stack known as it is made (KESTRAVA_MODULE).
namespace {
namespace call_frames {
using Frame = py::detail::loader_life_support;
using TopRef = Frame *&(*)();
TopRef top_ref();
template <TopRef F>
struct Reach {
  friend TopRef top_ref() { return F; }
};
template struct Reach<&Frame::tls_current_frame>;
inline void *top() { return top_ref()(); }
inline void set_top(void *frame) { top_ref()() = static_cast<Frame *>(frame); }
inline CallFrameStack this_modules() { return {&top, &set_top}; }
}  // namespace call_frames
}  // namespace

// self's C++ object, or null while its __init__ has not made it (see 2.
// above): for a tp_traverse or tp_clear of a bound class T.
template <class T>
T *constructed_instance(PyObject *self) {
  if (!py::detail::is_holder_constructed(self)) return nullptr;
  return &py::cast<T &>(py::handle(self));
}

// Cuts *bytes, a bytes object nothing else refers to yet, to its first
// size bytes (see 3. above): false with a Python error set (*bytes then
// gone) where it fails.
inline bool resize_bytes(PyObject **bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size) == 0; }

}  // namespace kestrava
