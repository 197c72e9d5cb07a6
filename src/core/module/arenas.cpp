// The interpreter's arenas in the command's own process: an arena the
// system refused is not asked for again until one is given back.
//
// Python's allocator of small objects takes memory from the system an arena
// (a megabyte) at a time; when no arena has room for a new object it asks
// for another, and when the system refuses, it takes the object from the C
// library's free memory instead. A process at the end of its address space
// (a limit the user set) then asks the system, and is refused, for every
// new object, and a conversion that runs out of memory went on for minutes,
// two thirds of its time in the refused calls, before it ended.
// Here the refusal is kept until an arena is given back, which is when the
// system may have room again; meanwhile the objects come from the C
// library's free memory, as each of them did after its refused call. What
// converts still converts; what runs out of memory ends sooner.
#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

PyObjectArenaAllocator system_arenas;  // the interpreter's own
bool refused = false;                  // (the interpreter calls these holding its lock)

void *arena(void *, size_t size) {
  if (refused) return nullptr;
  void *memory = system_arenas.alloc(system_arenas.ctx, size);
  refused = memory == nullptr;
  return memory;
}

void give_back(void *, void *memory, size_t size) {
  system_arenas.free(system_arenas.ctx, memory, size);
  refused = false;
}

}  // namespace

void bind_arenas(py::module_ &m) {
  m.def(
      "keep_refused_arenas",
      [] {
        PyObjectArenaAllocator current;
        PyObject_GetArenaAllocator(&current);
        if (current.alloc == arena) return;
        system_arenas = current;
        PyObjectArenaAllocator kept{nullptr, arena, give_back};
        PyObject_SetArenaAllocator(&kept);
      },
      "For the command's own process: an arena of the interpreter's that the system refused is not asked "
      "for again until one is given back (see arenas.cpp). Called once; a program's process is left as it is.");
}
