// The stacks CallFramesAside sets aside (see kestrava/internals.hpp).
#include "kestrava/internals.hpp"

#include <cxxabi.h>

#include <stdexcept>

namespace kestrava {

namespace {

// Each module's stack of pybind11 call frames, the core library's own first.
CallFrameStack frame_stacks[16];
int frame_stack_count = 0;  // (changed as a module is made, under the GIL)

const bool core_stack_added = (add_call_frame_stack(call_frames::this_modules()), true);

}  // namespace

void add_call_frame_stack(CallFrameStack stack) {
  for (int i = 0; i < frame_stack_count; ++i)
    if (frame_stacks[i].top == stack.top) return;
  if (frame_stack_count == int(sizeof frame_stacks / sizeof frame_stacks[0]))
    throw std::logic_error("too many modules' call frame stacks");
  frame_stacks[frame_stack_count++] = stack;
}

CallFramesAside::CallFramesAside() {
  static_assert(kStacks == sizeof frame_stacks / sizeof frame_stacks[0], "one saved top per stack");
  for (int i = 0; i < frame_stack_count; ++i) frames_[i] = frame_stacks[i].top();
  for (int i = 0; i < frame_stack_count; ++i) frame_stacks[i].set_top(nullptr);
  auto *exceptions = reinterpret_cast<CxxExceptions *>(abi::__cxa_get_globals());
  exceptions_ = *exceptions;
  *exceptions = CxxExceptions{nullptr, 0};
}

CallFramesAside::~CallFramesAside() {
  *reinterpret_cast<CxxExceptions *>(abi::__cxa_get_globals()) = exceptions_;
  for (int i = 0; i < frame_stack_count; ++i) frame_stacks[i].set_top(frames_[i]);
}

}  // namespace kestrava
