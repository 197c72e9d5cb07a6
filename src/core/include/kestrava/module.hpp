// How every extension module of the package is made: KESTRAVA_MODULE(name, m)
// in place of PYBIND11_MODULE(name, m).
//
// A module is made by C++ code alone: its classes and functions registered
// with pybind11 (a class can be registered once in a process), and the
// modules it uses imported first. Nothing in a making may let the program's
// code run, nor its signal handlers:
// - the modules it imports are loaded already (kestrava_bxn.formats.load
//   loads them, in order, before the module itself): their import then runs
//   no Python code;
// - every default argument carries its text, py::arg_v("batch", 1, "1"),
//   never py::arg("batch") = 1: pybind11 writes the repr of a default
//   without one into the signature, and Python's repr first runs the signal
//   handlers of any signal that came (PyObject_Repr calls
//   PyErr_CheckSignals);
// - no step of it checks for signals itself, or runs Python code.
// So no exception of the program's (a signal handler's, one injected into
// the thread) comes while a module is made, to cut it short halfway (its
// classes registered, the module never made again in that process) or to be
// turned by pybind11 into an ImportError ("initialization failed") in its
// place. Where one comes in the import system's own steps around the making,
// it reaches the program as itself; a module made in full is taken again by
// the next import (pybind11 keeps it). tests/test_interrupted_loading.py
// holds each module's making to that: a signal pending all through the
// makings finds no step inside one that runs its handler.
//
// Each module's stack of pybind11 call frames is made known to ProgramCode
// as the module is made (see kestrava/internals.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "kestrava/internals.hpp"

#define KESTRAVA_MODULE(name, variable)                                         \
  static void kestrava_make_##name(::pybind11::module_ &);                      \
  PYBIND11_MODULE(name, variable) {                                             \
    ::kestrava::add_call_frame_stack(::kestrava::call_frames::this_modules());  \
    kestrava_make_##name(variable);                                             \
  }                                                                             \
  static void kestrava_make_##name(::pybind11::module_ &variable)
