// `_kvf_testing`: a test-only extension that lets the Python suite drive the container
// library with NumPy/nibabel/dipy as oracles. Arrays travel as raw little-endian bytes; the
// Python side (tests/kvf_testing.py) turns them into NumPy arrays. Not part of `_taloqen`.
#include <Python.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <new>
#include <string>
#include <vector>

#include <hdf5.h>
#include <nlohmann/json.hpp>

#include "kvf/container/builder.hpp"
#include "kvf/io/directory.hpp"
#include "kvf/io/zip.hpp"
#include "kvf/formats/dsistudio.hpp"
#include "kvf/formats/mrtrix.hpp"
#include "kvf/formats/pam5.hpp"
#include "kvf/sphere/dipy_sh.hpp"
#include "kvf/sphere/fmls.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/orientation.hpp"
#include "kvf/sphere/peaks.hpp"

namespace {

// Thrown only after a Python exception has been set, so guarded returns null without replacing
// that exception.
struct PyFailure {};  // a Python exception is already set

// Owns one acquired Py_buffer and releases it on scope exit, including when an exception unwinds
// through the caller.
struct Buffer {
  Py_buffer view{};
  // Set only after PyObject_GetBuffer succeeds, so the destructor never releases a view that was
  // never filled.
  bool held = false;
  Buffer() = default;
  // Copying is disabled so that each acquired view is released exactly once.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
  // Views the exporter's memory without copying, so the span is valid only while this Buffer is
  // alive.
  std::span<const std::byte> bytes() const {
    return {static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)};
  }
};

// PyBUF_SIMPLE asks for one contiguous block of bytes; objects that cannot provide it fail here
// with the Python error already set.
void get_buffer(PyObject* obj, Buffer& b) {
  if (PyObject_GetBuffer(obj, &b.view, PyBUF_SIMPLE) != 0) throw PyFailure{};
  b.held = true;
}

// Copies the UTF-8 text out of the str object, whose cached buffer it does not own; the explicit
// length keeps embedded NUL characters.
std::string str_of(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw PyFailure{};
  return std::string(s, static_cast<std::size_t>(n));
}

// Reinterprets raw bytes as whole elements of T; integer division drops trailing bytes, so 14
// bytes read as uint32 give 3 elements and the last 2 bytes are ignored.
template <class T>
std::vector<T> vector_of(std::span<const std::byte> b) {
  std::vector<T> v(b.size() / sizeof(T));
  // Skipped for an empty result so memcpy is never handed a possibly null data pointer.
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Returns a new bytes object, or null with MemoryError set if allocation fails.
PyObject* bytes_of(const void* data, std::size_t n) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
}

// Runs a wrapper body and turns each C++ exception into a Python exception plus a null return, so
// no exception crosses into the interpreter.
template <class F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (const PyFailure&) {
    return nullptr;
  } catch (const kvf::KvfError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const kvf::InternalError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// save_dataset(path, form, quantize, min_elements, spec_json, arrays)
//   form: "dir", "zip" or "zip-stored"; spec_json: {"affine": [16], "dims": [3], optional header
//   values, "extra": {...}}; arrays: [(map, name, ncols, dtype, bytes)] where map is one of
//   mask/offsets/directions/vertices/faces/odf/sh/dpv/dpf/groups/"dpg/<group>".
kvf::KvfDataset dataset_of(PyObject* spec_obj, PyObject* arrays) {
    // Parse errors and missing "affine" or "dims" keys raise nlohmann exceptions, which guarded
    // reports as RuntimeError.
    const auto spec = nlohmann::json::parse(str_of(spec_obj));
    std::array<double, 16> affine{};
    for (std::size_t i = 0; i < 16; ++i) affine[i] = spec.at("affine").at(i).get<double>();
    std::array<std::uint64_t, 3> dims{};
    for (std::size_t i = 0; i < 3; ++i) dims[i] = spec.at("dims").at(i).get<std::uint64_t>();

    // Each entry holds its own copy of the bytes, so the Python buffer can be released as soon as
    // the entry is read.
    struct Item {
      std::string map, name;
      std::uint64_t ncols;
      kvf::DType dtype;
      std::vector<std::byte> bytes;
    };
    std::vector<Item> items;
    // Returns -1 with a Python error set when `arrays` is not a list.
    const Py_ssize_t n = PyList_Size(arrays);
    if (n < 0) throw PyFailure{};
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A borrowed reference into the list, valid as long as the list is.
      PyObject* t = PyList_GetItem(arrays, i);
      PyObject *map, *name, *data;
      unsigned long long ncols;
      PyObject* dtype;
      // Each tuple is (map str, name str, ncols unsigned long long, dtype str, buffer object).
      if (!PyArg_ParseTuple(t, "UUKUO", &map, &name, &ncols, &dtype, &data)) throw PyFailure{};
      // Released at the end of each iteration, after the bytes have been copied into the Item.
      Buffer b;
      get_buffer(data, b);
      // An unrecognised dtype name yields an empty result and is reported as ValueError.
      const auto dt = kvf::dtype_from_name(str_of(dtype));
      if (!dt) {
        PyErr_SetString(PyExc_ValueError, "unknown dtype");
        throw PyFailure{};
      }
      items.push_back({str_of(map), str_of(name), ncols, *dt, {b.bytes().begin(), b.bytes().end()}});
    }

    // The mask is collected in a separate first pass because the builder constructor needs it; if
    // several mask entries are given, the last one wins.
    std::vector<std::uint8_t> mask;
    for (auto& it : items) {
      if (it.map == "mask") mask = vector_of<std::uint8_t>(it.bytes);
    }
    kvf::KvfBuilder b(affine, dims, std::move(mask));
    // Pointers into `items` stay valid because the vector is not resized after this point.
    std::vector<Item*> later;
    for (auto& it : items) {
      if (it.map == "mask") continue;
      // Per-voxel, per-fixel and dense maps go into the builder; anything else ("groups", "dpg/…",
      // or an unknown name) is deferred until after finalize.
      if (it.map == "offsets") b.offsets = vector_of<std::uint32_t>(it.bytes);
      else if (it.map == "directions") b.directions = vector_of<std::array<float, 3>>(it.bytes);
      else if (it.map == "vertices") b.vertices = vector_of<std::array<float, 3>>(it.bytes);
      else if (it.map == "faces") b.faces = vector_of<std::array<std::uint32_t, 3>>(it.bytes);
      else if (it.map == "odf") b.odf[it.name] = kvf::DataArray{kvf::MmapBacking::copy_of(it.bytes), it.ncols, it.dtype};
      else if (it.map == "sh") b.set_sh_data(it.name, it.bytes, it.ncols, it.dtype);
      else if (it.map == "dpv") b.set_dpv_data(it.name, it.bytes, it.ncols, it.dtype);
      else if (it.map == "dpf") b.set_dpf_data(it.name, it.bytes, it.ncols, it.dtype);
      else later.push_back(&it);
    }
    // Each optional header value overrides the builder's default only when its key is present in
    // the spec.
    if (spec.contains("sh_order")) b.sh_order = spec["sh_order"].get<std::uint64_t>();
    if (spec.contains("sh_basis")) b.sh_basis = spec["sh_basis"].get<std::string>();
    if (spec.contains("sh_full_basis")) b.sh_full_basis = spec["sh_full_basis"].get<bool>();
    if (spec.contains("sh_legacy")) b.sh_legacy = spec["sh_legacy"].get<bool>();
    if (spec.contains("sphere_id")) b.sphere_id = spec["sphere_id"].get<std::string>();
    if (spec.contains("odf_sample_domain")) b.odf_sample_domain = spec["odf_sample_domain"].get<std::string>();
    // Any value other than the string "sh" selects the Odf representation.
    if (spec.contains("canonical")) {
      b.canonical_dense_representation =
          spec["canonical"] == "sh" ? kvf::CanonicalRepresentation::Sh : kvf::CanonicalRepresentation::Odf;
    }
    // Fields missing from the "pam" object keep PamMetadata's defaults.
    if (spec.contains("pam")) {
      kvf::PamMetadata p;
      const auto& j = spec["pam"];
      if (j.contains("total_weight")) p.total_weight = j["total_weight"].get<double>();
      if (j.contains("ang_thr")) p.ang_thr = j["ang_thr"].get<double>();
      if (j.contains("basis_assumed")) p.basis_assumed = j["basis_assumed"].get<std::string>();
      b.pam_metadata = p;
    }
    // Every key/value pair under "extra" is passed through as stored JSON.
    if (spec.contains("extra")) {
      for (auto it = spec["extra"].begin(); it != spec["extra"].end(); ++it) b.set_extra_value(it.key(), it.value());
    }
    // finalize consumes the builder, so it must come after every builder field has been set.
    kvf::KvfDataset d = std::move(b).finalize();
    // Groups and dpg arrays are attached to the finalized dataset directly, bypassing the builder.
    for (Item* it : later) {
      kvf::DataArray a{kvf::MmapBacking::copy_of(it->bytes), it->ncols, it->dtype};
      // The prefix "dpg/" is four characters long, so "dpg/left" files the array under group
      // "left".
      if (it->map == "groups") d.groups[it->name] = std::move(a);
      else if (it->map.rfind("dpg/", 0) == 0) d.dpg[it->map.substr(4)][it->name] = std::move(a);
      else {
        // Any deferred map that is neither "groups" nor "dpg/…" fails the whole call, even though
        // the dataset has already been finalized.
        PyErr_SetString(PyExc_ValueError, ("unknown map " + it->map).c_str());
        throw PyFailure{};
      }
    }
    return d;
}

// Builds the dataset while holding the GIL, because dataset_of uses the Python API, and then
// writes it with the GIL released.
PyObject* save_dataset(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *path_obj, *form_obj, *spec_obj, *arrays;
    int quantize = 0;
    unsigned long long min_elements = 0;
    // "p" accepts any object and uses its truth value; "K" takes min_elements without overflow
    // checking.
    if (!PyArg_ParseTuple(args, "UUpKUO", &path_obj, &form_obj, &quantize, &min_elements, &spec_obj, &arrays)) {
      return nullptr;
    }
    const std::string path = str_of(path_obj), form = str_of(form_obj);
    const kvf::KvfDataset d = dataset_of(spec_obj, arrays);
    // Only plain C++ code runs between here and Py_END_ALLOW_THREADS, so other Python threads can
    // run during the write.
    Py_BEGIN_ALLOW_THREADS;
    try {
      // Any form other than "dir" or "zip" (for example "zip-stored") is written as an archive
      // with Stored compression.
      if (form == "dir") kvf::save_directory(d, path, min_elements, quantize != 0);
      else
        kvf::save_archive_with(d, path, form == "zip" ? kvf::CompressionMethod::Deflate : kvf::CompressionMethod::Stored,
                               min_elements, quantize != 0);
    } catch (...) {
      // Takes the GIL back before rethrowing, so guarded can set the Python exception while
      // holding it; the throw skips Py_END_ALLOW_THREADS.
      Py_BLOCK_THREADS;
      throw;
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
  });
}

// write_foreign(kind, path, options_json, spec_json, arrays) -> (the path written, seconds in the writer)
//   kind: "fib" (options fz), "mrtrix-sh" (field_name, gzip, container "mif"/"nii1"/"nii2"),
//   "mrtrix-fixels" (container "mif"/"nii", write_dpf, write_dpv), "pam5" (non_legacy_sh).
PyObject* write_foreign(PyObject*, PyObject* args) {
  // Follows the same parse, build and release-GIL pattern as save_dataset, but dispatches to a
  // foreign-format writer and measures its run time.
  return guarded([&]() -> PyObject* {
    PyObject *kind_obj, *path_obj, *opt_obj, *spec_obj, *arrays;
    if (!PyArg_ParseTuple(args, "UUUUO", &kind_obj, &path_obj, &opt_obj, &spec_obj, &arrays)) return nullptr;
    const std::string kind = str_of(kind_obj);
    std::filesystem::path path = str_of(path_obj);
    const auto opt = nlohmann::json::parse(str_of(opt_obj));
    const kvf::KvfDataset d = dataset_of(spec_obj, arrays);
    // Maps the "container" option; "nii" is treated like "nii2", and an absent or unrecognised
    // value uses the caller's fallback.
    const auto container = [&](kvf::MrtrixContainer fallback) {
      const std::string c = opt.value("container", std::string());
      if (c == "mif") return kvf::MrtrixContainer::Mif;
      if (c == "nii1") return kvf::MrtrixContainer::Nifti1;
      if (c == "nii2" || c == "nii") return kvf::MrtrixContainer::Nifti2;
      return fallback;
    };
    // An unknown kind is recorded here rather than raised, because no Python error can be set
    // while the GIL is released.
    std::string error;
    double seconds = 0.0;
    Py_BEGIN_ALLOW_THREADS;
    // Timing starts after the GIL is released and after the dataset is built, so only the writer
    // call is measured.
    const auto start = std::chrono::steady_clock::now();
    try {
      if (kind == "fib") {
        kvf::save_dsistudio_from_kvf(d, path, kvf::DsiStudioOptions{opt.value("fz", false)});
      } else if (kind == "mrtrix-sh") {
        kvf::MrtrixShOptions o;
        o.field_name = opt.value("field_name", std::string("coefficients"));
        o.gzip = opt.value("gzip", false);
        o.container = container(kvf::MrtrixContainer::Mif);
        // The MRtrix SH writer returns the path it actually wrote, which replaces the requested
        // one in the result.
        path = kvf::save_mrtrix_sh(d, path, o);
      } else if (kind == "mrtrix-fixels") {
        kvf::MrtrixFixelOptions o;
        o.container = container(kvf::MrtrixContainer::Mif);
        // Both fixel outputs are on unless the options turn them off.
        o.write_dpf = opt.value("write_dpf", true);
        o.write_dpv = opt.value("write_dpv", true);
        kvf::save_mrtrix_fixels(d, path, o);
      } else if (kind == "pam5") {
        kvf::save_pam5(d, path, kvf::PamOptions{opt.value("non_legacy_sh", false)});
      } else {
        error = "unknown writer " + kind;
      }
    } catch (...) {
      // Reacquires the GIL before rethrowing, for the same reason as in save_dataset.
      Py_BLOCK_THREADS;
      throw;
    }
    // Elapsed wall time in seconds, measured on the monotonic steady clock.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Py_END_ALLOW_THREADS;
    // Raised only now, after Py_END_ALLOW_THREADS has restored the GIL.
    if (!error.empty()) {
      PyErr_SetString(PyExc_ValueError, error.c_str());
      return nullptr;
    }
    return Py_BuildValue("(sd)", path.c_str(), seconds);
  });
}

// pam_builtin_sphere() -> bytes of 362 × 3 float32
PyObject* pam_builtin_sphere(PyObject*, PyObject*) {
  // Copies the library's sphere into a new bytes object; element size times count gives the byte
  // length.
  return guarded([&]() -> PyObject* {
    const auto& v = kvf::pam_builtin_sphere();
    return bytes_of(v.data(), v.size() * sizeof(v[0]));
  });
}

// hdf5_listing(path) -> (root "version" attribute text, [(object path, dtype char, dims)])
//   dtype char: "f" float, "i" integer, "s" string, "g" group.
PyObject* hdf5_listing(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* path_obj;
    if (!PyArg_ParseTuple(args, "U", &path_obj)) return nullptr;
    const std::string path = str_of(path_obj);
    // Holds the library's own recursive HDF5 lock, so these raw HDF5 calls never overlap with the
    // library's own HDF5 use.
    std::lock_guard<std::recursive_mutex> lock(kvf::hdf5_mutex());
    // A negative id means the open failed; this is reported as RuntimeError through guarded.
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) throw std::runtime_error("cannot open " + path);
    std::string version;
    // The version text is read only when the attribute is a variable-length UTF-8 string; in every
    // other case it stays empty.
    if (H5Aexists(f, "version") > 0) {
      const hid_t a = H5Aopen(f, "version", H5P_DEFAULT);
      const hid_t t = H5Aget_type(a);
      char* text = nullptr;
      if (H5Tis_variable_str(t) > 0 && H5Tget_cset(t) == H5T_CSET_UTF8 && H5Aread(a, t, &text) >= 0 && text) {
        version = text;
        // The string was allocated by HDF5 during the read, so it is freed with HDF5's own
        // allocator.
        H5free_memory(text);
      }
      H5Tclose(t);
      H5Aclose(a);
    }
    struct Entry {
      std::string name;
      char kind;
      std::vector<unsigned long long> dims;
    };
    std::vector<Entry> entries;
    // Recursively visits every object reachable from the root, passing each one's path relative to
    // the file.
    H5Ovisit(
        f, H5_INDEX_NAME, H5_ITER_NATIVE,
        [](hid_t root, const char* name, const H5O_info_t* info, void* data) -> herr_t {
          auto* out = static_cast<std::vector<Entry>*>(data);
          // The root group itself is reported as "." and left out of the listing.
          if (std::string(name) == ".") return 0;
          if (info->type == H5O_TYPE_GROUP) {
            out->push_back({name, 'g', {}});
          } else if (info->type == H5O_TYPE_DATASET) {
            const hid_t ds = H5Dopen2(root, name, H5P_DEFAULT);
            const hid_t sp = H5Dget_space(ds), t = H5Dget_type(ds);
            // The vector is sized from the dataspace rank, so a scalar dataset yields an empty
            // dims tuple.
            std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(sp)));
            H5Sget_simple_extent_dims(sp, dims.data(), nullptr);
            const H5T_class_t c = H5Tget_class(t);
            // Every class other than float or integer, such as string or compound, is reported as
            // 's'.
            char kind = c == H5T_FLOAT ? 'f' : c == H5T_INTEGER ? 'i' : 's';
            // Eight-byte floats are reported as 'd', so 'f' marks every other float size.
            if (c == H5T_FLOAT && H5Tget_size(t) == 8) kind = 'd';
            out->push_back({name, kind, {dims.begin(), dims.end()}});
            H5Tclose(t);
            H5Sclose(sp);
            H5Dclose(ds);
          }
          return 0;
        },
        &entries);
    // The file is closed before any Python objects are built; only the copied entries are used
    // afterwards.
    H5Fclose(f);
    PyObject* list = PyList_New(0);
    for (const auto& e : entries) {
      PyObject* dims = PyTuple_New(static_cast<Py_ssize_t>(e.dims.size()));
      for (std::size_t i = 0; i < e.dims.size(); ++i) {
        PyTuple_SetItem(dims, static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(e.dims[i]));
      }
      // "N" hands the dims tuple's reference to the new item; PyList_Append adds its own
      // reference, so the local reference is dropped.
      PyObject* item = Py_BuildValue("(sCN)", e.name.c_str(), e.kind, dims);
      PyList_Append(list, item);
      Py_DECREF(item);
    }
    // "N" passes ownership of the list to the returned tuple.
    return Py_BuildValue("(sN)", version.c_str(), list);
  });
}

// Requires exactly 16 × 8 = 128 bytes, to be read as sixteen float64 values.
kvf::Affine4 affine_of(PyObject* obj) {
  Buffer b;
  get_buffer(obj, b);
  if (b.bytes().size() != 16 * sizeof(double)) {
    PyErr_SetString(PyExc_ValueError, "affine must be 16 float64");
    throw PyFailure{};
  }
  kvf::Affine4 a;
  std::memcpy(a.data(), b.bytes().data(), sizeof a);
  return a;
}

// Accepts only a tuple; each item must be a non-negative int that fits in size_t.
std::vector<std::size_t> shape_of(PyObject* tuple) {
  std::vector<std::size_t> shape;
  const Py_ssize_t n = PyTuple_Size(tuple);
  if (n < 0) throw PyFailure{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    // On failure this returns (size_t)-1, so PyErr_Occurred is what tells an error apart from a
    // real value.
    const size_t v = PyLong_AsSize_t(PyTuple_GetItem(tuple, i));
    if (PyErr_Occurred()) throw PyFailure{};
    shape.push_back(v);
  }
  return shape;
}

// PyTuple_SetItem takes over each new int reference, so there is no separate decref.
PyObject* tuple_of(const std::vector<std::size_t>& shape) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  for (std::size_t i = 0; i < shape.size(); ++i) PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), PyLong_FromSize_t(shape[i]));
  return t;
}

// io_orientation(affine_bytes) -> (o0, s0, o1, s1, o2, s2)
PyObject* io_orientation(PyObject*, PyObject* arg) {
  // METH_O passes the single argument directly; the six ints are returned in the order the
  // library's orientation array holds them.
  return guarded([&]() -> PyObject* {
    const auto o = kvf::nibabel_io_orientation(affine_of(arg));
    return Py_BuildValue("(iiiiii)", o[0], o[1], o[2], o[3], o[4], o[5]);
  });
}

// canon_apply(data_bytes, shape, itemsize, affine_bytes) -> (bytes, shape, affine_bytes):
// the canonical transform of the affine applied to the volume.
PyObject* canon_apply(PyObject*, PyObject* args) {
  // Reorients a C-order volume of the given shape and item size to the canonical frame derived
  // from its affine, and returns the new bytes, shape and affine.
  return guarded([&]() -> PyObject* {
    PyObject *data, *shape_obj, *affine_obj;
    Py_ssize_t itemsize;
    if (!PyArg_ParseTuple(args, "OOnO", &data, &shape_obj, &itemsize, &affine_obj)) return nullptr;
    const auto shape = shape_of(shape_obj);
    const auto affine = affine_of(affine_obj);
    Buffer b;
    get_buffer(data, b);
    // The transform comes from the nibabel-style orientation of the input affine.
    const auto t = kvf::CanonTransform::from_io_orientation(kvf::nibabel_io_orientation(affine));
    // Reorientation moves elements without changing their count, so the output buffer is the same
    // size as the input.
    std::vector<std::byte> out(b.bytes().size());
    t.reorient_bytes(shape, static_cast<std::size_t>(itemsize), b.bytes().data(), out.data());
    // When the transform is the identity the affine is returned unchanged; otherwise it is
    // composed with the inverse orientation affine computed for the original shape.
    const auto new_affine =
        t.is_identity() ? affine : kvf::compose_affines(affine, kvf::nibabel_inv_ornt_aff(t.ornt, shape));
    // "NNN" passes all three new objects into the tuple without an extra reference.
    return Py_BuildValue("(NNN)", bytes_of(out.data(), out.size()), tuple_of(kvf::reoriented_dims(shape, t.ornt)),
                         bytes_of(new_affine.data(), sizeof new_affine));
  });
}

// Copies the buffer into whole Direction values; trailing bytes that do not fill a whole value are
// dropped.
std::vector<kvf::Direction> directions_of(PyObject* obj) {
  Buffer b;
  get_buffer(obj, b);
  return vector_of<kvf::Direction>(b.bytes());
}

// b_matrix(dirs_f32_bytes, L, basis, full) -> bytes of D × count float32
PyObject* b_matrix(PyObject*, PyObject* args) {
  // The "s" argument is a borrowed UTF-8 pointer, valid only while `args` is alive, which covers
  // this call.
  return guarded([&]() -> PyObject* {
    PyObject* dirs;
    unsigned int L;
    const char* basis;
    int full;
    // "I" converts L without overflow checking, and "p" takes the truth value of `full`.
    if (!PyArg_ParseTuple(args, "OIsp", &dirs, &L, &basis, &full)) return nullptr;
    const auto d = directions_of(dirs);
    const auto A = kvf::compute_b_matrix(d, L, basis, full != 0);
    return bytes_of(A.values.data(), A.values.size() * sizeof(float));
  });
}

// sh_reorient(L, source, target, full, R_f64_bytes(9)) -> bytes of n × n float64
PyObject* sh_reorient(PyObject*, PyObject* args) {
  // Builds the conversion matrix from the source to the target basis under rotation R and returns
  // it as float64 bytes.
  return guarded([&]() -> PyObject* {
    unsigned int L;
    const char *src, *tgt;
    int full;
    PyObject* r;
    if (!PyArg_ParseTuple(args, "IsspO", &L, &src, &tgt, &full, &r)) return nullptr;
    Buffer b;
    get_buffer(r, b);
    kvf::Matrix3 R{};
    // The buffer must match the byte size of Matrix3 exactly; any other length raises ValueError.
    if (b.bytes().size() != sizeof R) {
      PyErr_SetString(PyExc_ValueError, "R must be 9 float64");
      throw PyFailure{};
    }
    std::memcpy(R.data(), b.bytes().data(), sizeof R);
    const auto T = kvf::sh_reorient_matrix(L, src, tgt, full != 0, R);
    return bytes_of(T.data(), T.size() * sizeof(double));
  });
}

// peaks_and_lobes(coeffs_f32_bytes, n_rows, lmax, detail) -> per row ([(amp, x, y, z)],
// [(integral, peak_value, x, y, z)]) when `detail`, else (total peaks, total lobes). Each row of
// Tournier coefficients is sampled on the ODF8 hemisphere (one product with the 321 × R
// matrix), its peaks found and refined against the series, and its lobes segmented, on the
// calling thread alone.
PyObject* peaks_and_lobes(PyObject*, PyObject* args) {
  // Validates the coefficient buffer, then does all of the per-row work with the GIL released, and
  // builds Python results only after taking the GIL back.
  return guarded([&]() -> PyObject* {
    PyObject* coeffs;
    Py_ssize_t rows;
    unsigned int lmax;
    int detail;
    if (!PyArg_ParseTuple(args, "OnIp", &coeffs, &rows, &lmax, &detail)) return nullptr;
    Buffer b;
    get_buffer(coeffs, b);
    // R is the coefficient count for lmax, so each row spans R consecutive floats in the buffer.
    const std::size_t R = kvf::sh_count(lmax);
    const auto c = vector_of<float>(b.bytes());
    // For example, rows = 10 requires exactly 10·R floats (40·R bytes); any other length raises
    // ValueError.
    if (c.size() != static_cast<std::size_t>(rows) * R) {
      PyErr_SetString(PyExc_ValueError, "coefficient buffer does not hold rows × R floats");
      throw PyFailure{};
    }
    struct Row {
      std::vector<kvf::Peak> peaks;
      std::vector<kvf::Lobe> lobes;
    };
    // Per-row results are stored only in detail mode; otherwise only the two totals are kept.
    std::vector<Row> out(detail ? static_cast<std::size_t>(rows) : 0);
    std::size_t total_peaks = 0, total_lobes = 0;
    Py_BEGIN_ALLOW_THREADS;
    const auto& finder = kvf::SpherePeakFinder::shared_dsistudio_odf8();
    // A function-local static, built once on first use and reused by later calls; C++ makes that
    // first initialization thread-safe even without the GIL.
    static const kvf::IntegrationWeights weights = kvf::IntegrationWeights::dsistudio_odf8_hemisphere();
    const auto basis = kvf::ShBasisKind::tournier(lmax);
    const auto B = kvf::sh2amp_cart(kvf::odf8::hemisphere(), lmax);
    kvf::Fmls fmls(kvf::odf8::hemisphere(), kvf::hemisphere_adjacency(kvf::odf8::VERTICES_RAS(), kvf::odf8::FACES()),
                   weights, {0.0f, 0.0f, 1.0f});
    kvf::SpherePeakFinder::Workspace ws;
    std::vector<kvf::Peak> peaks;
    // The ODF, workspace and peak buffers are reused for every row to avoid allocating per row.
    std::vector<float> odf(B.rows);
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
      const std::span<const float> row(c.data() + r * R, R);
      // Computes the matrix-vector product B · row, giving one amplitude per hemisphere direction.
      for (std::size_t d = 0; d < B.rows; ++d) {
        const float* a = B.row(d);
        float s = 0.0f;
        for (std::size_t k = 0; k < R; ++k) s += a[k] * row[k];
        odf[d] = s;
      }
      // Refills `peaks` on each row, using the sampled amplitudes together with the SH row itself.
      finder.find_peaks_with_sh_into(odf, row, basis, ws, peaks);
      auto lobes = fmls.segment(odf);
      total_peaks += peaks.size();
      total_lobes += lobes.size();
      // `peaks` is copied because its buffer is reused for the next row, while `lobes` is freshly
      // made each row and can be moved.
      if (detail) out[r] = {peaks, std::move(lobes)};
    }
    Py_END_ALLOW_THREADS;
    // "n" returns the totals as Py_ssize_t ints.
    if (!detail) return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(total_peaks), static_cast<Py_ssize_t>(total_lobes));
    PyObject* list = PyList_New(0);
    for (const Row& row : out) {
      PyObject* pl = PyList_New(0);
      for (const auto& p : row.peaks) {
        PyObject* t = Py_BuildValue("(dddd)", p.amplitude, p.direction[0], p.direction[1], p.direction[2]);
        PyList_Append(pl, t);
        Py_DECREF(t);
      }
      PyObject* ll = PyList_New(0);
      for (const auto& l : row.lobes) {
        PyObject* t = Py_BuildValue("(ddddd)", l.integral, l.peak_value, l.mean_direction[0], l.mean_direction[1],
                                    l.mean_direction[2]);
        PyList_Append(ll, t);
        Py_DECREF(t);
      }
      // "N" moves both lists into the pair; the local pair reference is dropped after it is
      // appended.
      PyObject* pair = Py_BuildValue("(NN)", pl, ll);
      PyList_Append(list, pair);
      Py_DECREF(pair);
    }
    return list;
  });
}

// odf8_vertices() -> bytes of 642 × 3 float32 (the first 321 the hemisphere)
PyObject* odf8_vertices(PyObject*, PyObject*) {
  // Returns the full vertex set, both hemispheres, as raw float32 bytes.
  return guarded([&]() -> PyObject* {
    const auto& v = kvf::odf8::VERTICES_RAS();
    return bytes_of(v.data(), v.size() * sizeof(kvf::Direction));
  });
}

// The table ends with the all-null sentinel entry that CPython uses to find the end of the list.
PyMethodDef kMethods[] = {
    {"odf8_vertices", odf8_vertices, METH_NOARGS, "The ODF8 sphere's vertices."},
    {"peaks_and_lobes", peaks_and_lobes, METH_VARARGS, "SH-refined peaks and FMLS lobes of Tournier SH rows."},
    {"b_matrix", b_matrix, METH_VARARGS, "Amplitude matrix of a named SH basis."},
    {"sh_reorient", sh_reorient, METH_VARARGS, "SH basis/frame conversion matrix."},
    {"io_orientation", io_orientation, METH_O, "nibabel-convention orientation of a 4x4 affine."},
    {"canon_apply", canon_apply, METH_VARARGS, "Reorient a C-order volume to canonical RAS+."},
    {"save_dataset", save_dataset, METH_VARARGS, "Build a dataset from raw arrays and write it."},
    {"write_foreign", write_foreign, METH_VARARGS, "Build a dataset and write it with a foreign-format writer."},
    {"hdf5_listing", hdf5_listing, METH_VARARGS, "Root version attribute and every object of an HDF5 file."},
    {"pam_builtin_sphere", pam_builtin_sphere, METH_NOARGS, "The built-in PAM5 sphere as float32 bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// The name must match the suffix of PyInit__kvf_testing; an m_size of -1 declares no per-module
// state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_kvf_testing", "Test-only access to the container library.", -1,
                       kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// CPython finds this entry point by the name "PyInit_" followed by the module name "_kvf_testing".
PyMODINIT_FUNC PyInit__kvf_testing(void) { return PyModule_Create(&kModule); }
