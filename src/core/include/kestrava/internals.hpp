// What the package reads or sets of its dependencies beyond what they
// publish: here alone, each with the versions it was tried with and the test
// that fails when it changes.
//
// The one such thing: the stacks of call frames that pybind11 keeps, and the
// thread's stack of C++ exceptions being handled, set aside while the
// program's code runs (CallFramesAside). Greenlets (gevent, eventlet) share
// their thread, and one that switches inside the program's code called from
// a bound call (its stream, its log handler or a plug-in yielding) lets
// another greenlet enter and leave bound calls, and C++ catch blocks, across
// it. pybind11 keeps, per thread and per module, a stack of the bound calls
// running (loader_life_support: the temporaries of each call's arguments),
// which they must leave in the order they entered: it ends the process when
// it finds that stack out of order, and publishes no way to set it aside.
// Tried with pybind11 3.0.2 to 3.1 (pyproject.toml declares that range),
// GCC's libstdc++ (the Itanium C++ ABI's __cxa_get_globals) and Python 3.11
// to 3.13; tests/test_boundary.py's greenlet tests (two greenlets of one
// thread converting while each switches inside the program's code) end the
// process when it no longer holds, and tests/core/test_internals.py checks
// the pybind11 version the package was built with against that range.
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

}  // namespace kestrava
