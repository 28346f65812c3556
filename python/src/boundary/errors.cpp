#include "python/src/boundary/errors.hpp"

#include <new>
#include <stdexcept>

#include "core/error.hpp"

namespace tqpy {

namespace {
PyObject* g_internal_error = nullptr;  // private BaseException subclass, not a module attribute
}  // namespace

bool init_errors() {
  if (!g_internal_error) g_internal_error = PyErr_NewException("_taloqen.InternalError", PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

void set_error(PyObject* type, std::string_view text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return;  // the decoding error stays set
  PyErr_SetObject(type, message.p);
}

void raise(PyObject* type, std::string_view text) {
  set_error(type, text);
  throw PyErrSet{};
}

void set_python_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator lost");
  } catch (const taloqen::TaloqenError& err) {
    set_error(PyExc_ValueError, err.text());
  } catch (const kvf::KvfError& err) {
    set_error(PyExc_ValueError, err.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A size beyond what any container can hold: the request was too large, not a fault.
    PyErr_NoMemory();
  } catch (const kvf::InternalError& err) {
    set_error(g_internal_error, err.what());
  } catch (const std::exception& err) {
    set_error(g_internal_error, err.what());
  } catch (...) {
    set_error(g_internal_error, "unknown internal failure");
  }
}

}  // namespace tqpy
