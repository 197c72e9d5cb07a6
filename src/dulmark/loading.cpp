// Loading an NNEF model safely: the graph text (and the quantisation text)
// is read once, by the importer's own parser (parser.cpp), in this process,
// which checks it against NNEF's grammar and rules as it reads and lowers
// the fragments the graph invokes; the weights are read here, their headers checked against
// the graph and the file before anything is allocated (a header can claim
// any size). Every file of a model's folder is opened beneath the folder by
// the kernel's rule (kestrava/model_file.hpp): a label, or a link in the
// folder, never makes the converter read a file from elsewhere. A
// compressed model folder (.tgz) is read from its archive's members.
#include <Python.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "handler_steps.hpp"
#include "kestrava/limits.hpp"
#include "kestrava/model_file.hpp"
#include "parser.hpp"
#include "tensor_codes.hpp"

namespace kestrava::dulmark {

using namespace steps;

namespace {

// Paths are kept as the system's bytes (a name need not be UTF-8): they go
// to Python as bytes, and messages show them through shown_path.

// The refusal of an NNEF file that does not open or read (the call's own
// OSError e), with the system's reason.
[[noreturn]] void refuse_unreadable(const std::string &path, py::error_already_set &e) {
  py::object reason = e.value().attr("strerror");
  raise_value_error("cannot read the NNEF file '" + shown_path(path) + "': " +
                    (reason.is_none() ? py::str(e.value()).cast<std::string>() : reason.cast<std::string>()));
}

// Bytes read (a file's, an archive's member), held where they are: a text
// is parsed and a tensor file's data viewed in place, never copied.
struct HeldBytes {
  py::object owner;  // a read-only memoryview of them
  std::string_view bytes;
};

HeldBytes viewed(py::object data) {
  HeldBytes read;
  read.owner = py::memoryview(data).attr("toreadonly")();
  const Py_buffer *view = PyMemoryView_GET_BUFFER(read.owner.ptr());
  read.bytes = std::string_view(static_cast<const char *>(view->buf), static_cast<size_t>(view->len));
  return read;
}

// Bytes no one else holds let go a piece at a time: their pages given back
// to the system 64 MB at a time, a pending signal's handler run between
// two pieces (hundreds of megabytes freed at once keep it waiting), then
// the rest freed.
void let_go(HeldBytes &held) {
  constexpr uintptr_t kPiece = uintptr_t{64} << 20;
  if (held.owner && held.bytes.size() > kPiece && Py_REFCNT(PyMemoryView_GET_BASE(held.owner.ptr())) == 1) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(held.bytes.data());
    uintptr_t at = (begin + page - 1) & ~(page - 1);
    const uintptr_t end = (begin + held.bytes.size()) & ~(page - 1);
    held.bytes = {};  // (what is left of them is not read again)
    while (at < end) {
      const uintptr_t to = std::min(end, at + kPiece);
      ::madvise(reinterpret_cast<void *>(at), to - at, MADV_DONTNEED);
      at = to;
      let_signals_in();
    }
  }
  held = HeldBytes{};
}

// A graph text given alone, or a compressed model folder: the file the
// caller names. A file that is not a regular file (a FIFO, a device, a
// directory ...) is refused by its kind, without reading it.
py::bytes read_model_bytes(const std::string &path, WriteNotices *notices = nullptr) {
  try {
    return read_model_file(py::bytes(path), "", notices);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    rethrow_unless_own(e);
    refuse_unreadable(path, e);
  }
}
HeldBytes read_file(const std::string &path, WriteNotices *notices) {
  return viewed(read_model_bytes(path, notices));
}

// A text of the model's folder (graph.nnef, graph.quant), opened beneath the
// folder; none where it is not there and `missing_ok`.
std::optional<HeldBytes> read_folder_text(const ModelDirectory &folder, const std::string &name,
                                            WriteNotices *notices, bool missing_ok) {
  const std::string path = folder.file_path(name);
  try {
    const BeneathFile file = open_regular_beneath(folder, name, "", missing_ok);
    if (file.failure == BeneathFile::kMissing) return std::nullopt;
    return viewed(read_opened(file, path, notices));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    rethrow_unless_own(e);
    refuse_unreadable(path, e);
  }
}

// ---- weights ----------------------------------------------------------------

// NNEF's tensor file: a 128-byte header (magic, version, data length, rank,
// eight extents, bits per item, item type, reserved words), then the data.
constexpr size_t kHeaderBytes = 128;
constexpr size_t kMaxRank = 8;
// Its item types.
constexpr uint32_t kFloat = 0, kUint = 1, kQuint = 2, kQint = 3, kBool = 5;

// path/name, as os.path.join makes it.
std::string joined(const std::string &path, const std::string &name) {
  return path.empty() || path.back() == '/' ? path + name : path + "/" + name;
}

uint32_t word_at(const std::string &header, size_t offset) {
  const auto *b = reinterpret_cast<const unsigned char *>(header.data() + offset);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A variable's file (`normal`, relative to the folder), open for reading
// beneath the folder: refused when it is missing, leads out of the folder or
// is not a regular file (named by what it is: a FIFO, a directory, a link
// loop or a dangling link ...), before anything is read from it.
BeneathFile open_tensor_file(const ModelDirectory &folder, const std::string &normal, const std::string &tensor) {
  const std::string what = "NNEF variable " + quoted_name(tensor);
  try {
    return open_regular_beneath(folder, normal, what);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    rethrow_unless_own(e);
    const std::string about = what + " (file '" + shown_path(folder.file_path(normal)) + "')";
    if (e.matches(PyExc_FileNotFoundError)) raise_value_error(about + ": there is no such file");
    raise_value_error(about + ": the file cannot be read (" + py::str(e.value().attr("strerror")).cast<std::string>() + ")");
  }
}

// What a tensor file's header says of its data.
struct TensorHeader {
  Dims shape;
  uint32_t bits = 0, item_type = 0, reserved = 0;  // (reserved: the first reserved word)
};

// The checked header of a variable's file, whose bytes (the whole file, as
// mapped or read) are `content`: every size it claims agrees with the file
// and the graph, and fits a bxn file.
TensorHeader check_tensor_file(std::string_view content, const std::string &file, const std::string &tensor,
                               const Dims &declared) {
  // (The refusal's beginning, made when one is raised.)
  auto what = [&] { return "NNEF variable " + quoted_name(tensor) + " (file '" + shown_path(file) + "')"; };
  const uint64_t file_size = content.size();
  if (file_size < kHeaderBytes) raise_value_error(what() + ": the file is shorter than a tensor header");
  const std::string header(content.substr(0, kHeaderBytes));
  if (static_cast<unsigned char>(header[0]) != 0x4E || static_cast<unsigned char>(header[1]) != 0xEF)
    raise_value_error(what() + ": not an NNEF tensor file");
  const unsigned major = static_cast<unsigned char>(header[2]), minor = static_cast<unsigned char>(header[3]);
  if (major > 1 || minor > 0)
    raise_value_error(what() + ": the header claims version " + std::to_string(major) + "." + std::to_string(minor) +
                      " of the tensor file format; 1.0 is the latest there is");
  const uint32_t data_length = word_at(header, 4), rank = word_at(header, 8);
  if (rank > kMaxRank) raise_value_error(what() + ": the header claims rank " + std::to_string(rank));
  Dims shape;
  for (uint32_t i = 0; i < rank; ++i) shape.push_back(word_at(header, 12 + 4 * i));
  const uint32_t bits = word_at(header, 44), item_type = word_at(header, 48);
  const bool boolean = bits == 1 && item_type == kBool;
  if (!boolean && !(item_type <= 4 && (bits == 8 || bits == 16 || bits == 32 || bits == 64) &&
                    !(item_type == 0 && bits == 8)))
    raise_value_error(what() + ": the header claims items of type " + std::to_string(item_type) + " and " +
                      std::to_string(bits) + " bits, which NNEF does not define");
  if (shape != declared)
    raise_value_error(what() + ": the file holds a tensor of shape " + shape_text(int_list(shape)) +
                      " where the graph declares " + shape_text(int_list(declared)));
  uint64_t count = 1;
  for (int64_t d : shape)
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) count = UINT64_MAX;
  uint64_t bytes = 0;
  if (boolean) {
    bytes = count / 8 + (count % 8 != 0);
  } else if (__builtin_mul_overflow(count, uint64_t(bits / 8), &bytes)) {
    bytes = UINT64_MAX;
  }
  if (bytes > kMaxDataBytes)
    raise_value_error(what() + ": a tensor of shape " + shape_text(int_list(shape)) + " is " + kTooLarge);
  if (bytes != data_length || file_size != kHeaderBytes + bytes)
    raise_value_error(what() + ": the header claims " + std::to_string(data_length) + " bytes of data, the shape needs " +
                      std::to_string(bytes) + " and the file holds " +
                      std::to_string(file_size > kHeaderBytes ? file_size - kHeaderBytes : 0));
  return {shape, bits, item_type, word_at(header, 52)};
}

// The NumPy type of a checked header's items (not logicals): NNEF's item
// types, little-endian; an unsigned type whose first reserved word is set
// holds signed integers (as NNEF's own reader takes it).
std::string item_dtype(const TensorHeader &h) {
  const std::string size = std::to_string(h.bits / 8);
  switch (h.item_type) {
    case kFloat: return "<f" + size;
    case kUint: return (h.reserved != 0 ? "<i" : "<u") + size;
    case kQuint: return "<u" + size;
    default: return "<i" + size;  // kQint, kInt
  }
}

// posixpath.normpath of a relative path: "." and empty components dropped,
// ".." taking the component before it away (kept where there is none).
std::string normal_path(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || parts.empty() || parts.back() == "..")
      parts.push_back(part);
    else
      parts.pop_back();
  }
  std::string out;
  for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
  return out.empty() ? "." : out;
}

// A file of a compressed model folder: the archive's member of that name
// (as the folder's path names it), refused where there is none.
HeldBytes archive_member(const py::dict &archive, const std::string &name, const std::string &file,
                          const std::string &what) {
  if (!archive.contains(name)) raise_value_error(what + " (file '" + shown_path(file) + "'): there is no such file");
  return viewed(archive[py::str(name)]);
}

// A label's file, relative to the model directory and normalised; outside
// it where it begins with "..".
std::string label_file(const std::string &label) {
  std::string relative = label + ".dat";
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return normal_path(relative);
}
bool is_outside(const std::string &normal) { return normal == ".." || normal.rfind("../", 0) == 0; }

// One block of memory for the tensor files' bytes, each file a slot of it:
// a read into an allocation of its own per file costs the system a mapping
// and its page faults each, and NumPy asks the system for huge pages for a
// large block (see bench/README.md). Slots are planned from the files'
// sizes (their lstat beneath the folder) before any is read; a file is read
// into its slot where the file then opened (beneath the folder) holds that
// many bytes. A link, a file that then opens otherwise and files beyond
// what a bxn file can hold in all are read on their own. The arrays are
// read-only views of it, as they are of a file read on its own.
class TensorStore {
 public:
  TensorStore(const py::object &operations, const ModelDirectory &folder) {
    uint64_t total = 0;
    for (py::handle op : operations) {
      if (text_of(op.attr("name")) != "variable") continue;
      const std::string normal = label_file(text_of(item(op.attr("attribs"), "label")));
      if (is_outside(normal)) continue;
      struct stat st {};
      if (slots_.count(normal) || normal.find('\0') != std::string::npos ||
          ::fstatat(folder.fd(), normal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size <= 0)
        continue;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const uint64_t slot = (size + 63) & ~uint64_t{63};  // (each file's data as aligned as its own)
      if (size > kMaxModelFileBytes || total + slot > kMaxModelFileBytes) continue;
      slots_.emplace(normal, Slot{total, size});
      total += slot;
    }
    if (total == 0) return;
    py::object block = steps::np().attr("empty")(total, py::arg("dtype") = "uint8");
    Py_buffer view;
    if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE | PyBUF_WRITABLE) != 0) throw py::error_already_set();
    base_ = static_cast<char *>(view.buf);  // (held while the block is: readonly_ holds it)
    PyBuffer_Release(&view);
    readonly_ = py::memoryview(block).attr("toreadonly")();
  }

  // The file `normal` (opened as `file`, at `path`) read: into its slot
  // where it has one of its size, else on its own.
  HeldBytes read(const std::string &normal, const BeneathFile &file, const std::string &path,
                  WriteNotices &notices) {
    auto slot = slots_.find(normal);
    if (slot != slots_.end()) {
      const uint64_t offset = slot->second.offset, size = slot->second.size;
      if (read_opened_into(file, path, base_ + offset, size, &notices)) {
        HeldBytes into;
        into.owner = py::object(
            readonly_[py::slice(static_cast<py::ssize_t>(offset), static_cast<py::ssize_t>(offset + size), 1)]);
        into.bytes = std::string_view(base_ + offset, size);
        return into;
      }
    }
    return viewed(read_opened(file, path, &notices));
  }

 private:
  struct Slot {
    uint64_t offset, size;
  };
  std::unordered_map<std::string, Slot> slots_;  // by file, relative to the folder
  char *base_ = nullptr;
  py::object readonly_;
};

// Reads every variable's data into the graph, as the parser's own loader
// would, once its file has been checked. A label names a file inside the
// model's folder (`folder`; an archive's member where `archive` is given).
// The files read are added to `files` (each once: two variables of one
// label share its data).
void load_variables(const py::object &graph, const std::string &directory, const ModelDirectory *folder,
                    ModelFiles &files, const py::dict *archive, WriteNotices &notices) {
  py::module_ nnef = py::module_::import("nnef");
  const py::object tensor_type = nnef.attr("Tensor");
  py::object tensors = graph.attr("tensors");
  const py::object operations = graph.attr("operations");
  std::optional<TensorStore> store;  // (a folder's files; an archive's members are in memory)
  if (!archive) store.emplace(operations, *folder);
  std::unordered_map<std::string, HeldBytes> read;  // the files read, by path
  for (py::handle op : operations) {
    if (text_of(op.attr("name")) != "variable") continue;
    const std::string tensor = text_of(item(op.attr("outputs"), "output"));
    py::object attribs = op.attr("attribs");
    const std::string label = text_of(item(attribs, "label"));
    const std::string normal = label_file(label);
    if (is_outside(normal))
      raise_value_error("NNEF variable " + quoted_name(tensor) + " has the label '" + label +
                        "', which names a file outside the model directory");
    const std::string file = joined(directory, normal);
    auto done = read.find(file);
    if (done == read.end()) {
      if (archive) {
        done = read.emplace(file, archive_member(*archive, normal, file, "NNEF variable " + quoted_name(tensor))).first;
      } else {
        const BeneathFile opened = open_tensor_file(*folder, normal, tensor);
        done = read.emplace(file, store->read(normal, opened, file, notices)).first;
        files.bytes += done->second.bytes.size();
      }
    }
    const HeldBytes &content = done->second;
    const TensorHeader header = check_tensor_file(content.bytes, file, tensor, to_dims(item(attribs, "shape")));
    const Dims &shape = header.shape;
    const bool codes = header.item_type == kQuint || header.item_type == kQint;
    py::object data;
    if (header.item_type == kBool) {
      // Logicals, one bit each: unpacked by NNEF's own reader.
      py::object stream = py::module_::import("kestrava_bxn.utils").attr("BytesReader")(content.owner);
      data = nnef.attr("read_tensor")(stream);
    } else {
      // The array is a read-only view of the file's data.
      data = steps::np()
                 .attr("frombuffer")(content.owner, py::arg("dtype") = item_dtype(header),
                                     py::arg("offset") = kHeaderBytes)
                 .attr("reshape")(int_list(shape));
    }
    py::object old = item(tensors, tensor.c_str());
    data = tensor_values(old, data, codes, "NNEF variable " + quoted_name(tensor) + " (file '" + file + "')");
    tensors[py::str(tensor)] =
        tensor_type(old.attr("name"), old.attr("dtype"), int_list(shape), data, old.attr("quantization"));
  }
}

}  // namespace

bool is_compressed_model(const std::string &path) {
  constexpr std::string_view kSuffix = ".tgz";  // (in any case, as the front end tells formats)
  if (path.size() <= kSuffix.size()) return false;
  for (size_t i = 0; i < kSuffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(path[path.size() - kSuffix.size() + i])) != kSuffix[i]) return false;
  return true;
}

py::object load_checked_graph(const std::string &path, bool directory, bool variables,
                              Origins *operations_made_of, ModelFiles *files,
                              WriteNotices *notices) {
  ModelFiles unkept;
  ModelFiles &read = files ? *files : unkept;
  WriteNotices own;  // (of writes to the files while they are read)
  WriteNotices &watch = notices ? *notices : own;
  // A compressed model folder (.tgz) is read as the folder, from its
  // members in memory; messages name its files as "model.tgz/graph.nnef".
  py::dict archive;
  const bool compressed = !directory && is_compressed_model(path);
  if (compressed) {
    const py::bytes data = read_model_bytes(path, &watch);
    read.bytes += static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr()));
    archive = py::module_::import("kestrava_bxn.nnef_archive").attr("members")(data, to_pystr(shown_path(path)));
  }
  const bool folder = directory || compressed;
  const std::string graph_file = folder ? joined(path, "graph.nnef") : path;
  const std::string quant_file = joined(path, "graph.quant");
  // Messages name the files as shown_path shows them.
  const std::string graph_shown = shown_path(graph_file), quant_shown = shown_path(quant_file);
  // (a member's text is held by the reader alone: its archive lets it go)
  auto member = [&](const char *name) {
    HeldBytes text = viewed(archive[name]);
    archive.attr("pop")(name);
    return text;
  };
  // A folder's files are opened beneath it.
  std::optional<ModelDirectory> opened_folder;
  if (directory) opened_folder.emplace(path);
  HeldBytes text;
  std::optional<HeldBytes> quant_text;
  if (compressed) {
    text = member("graph.nnef");
    if (archive.contains("graph.quant")) quant_text = member("graph.quant");
  } else if (directory) {
    text = *read_folder_text(*opened_folder, "graph.nnef", &watch, false);
    // A graph.quant that is there is read, or refused by what it is (a FIFO,
    // a dangling link ...): never passed over.
    quant_text = read_folder_text(*opened_folder, "graph.quant", &watch, true);
  } else {
    text = read_file(graph_file, &watch);
  }
  const std::string_view *quantization = quant_text ? &quant_text->bytes : nullptr;
  if (!compressed) read.bytes += text.bytes.size() + (quant_text ? quant_text->bytes.size() : 0);
  auto let_texts_go = [&] {
    let_go(text);
    if (quant_text) let_go(*quant_text);
  };
  py::object graph;
  try {
    graph = parse_graph(text.bytes, quantization, graph_shown, quant_shown, operations_made_of);
  } catch (...) {
    let_texts_go();  // (a handler's exception, raised meanwhile, comes in its place)
    throw;
  }
  let_texts_go();
  if (folder && variables)
    load_variables(graph, path, opened_folder ? &*opened_folder : nullptr, read, compressed ? &archive : nullptr,
                   watch);
  return graph;
}

}  // namespace kestrava::dulmark
