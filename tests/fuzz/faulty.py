"""A stand-in module with one planted fault per property the harness checks, and one sound
function, so the harness's own test shows that it catches each fault and blames no one else."""
import ctypes as _ctypes
import time as _time

import numpy as _np


class _InternalError(BaseException):
    pass


def _is_int(v):
    return type(v) is int


def crashes(data, mask, *, radial_order=6):
    if _is_int(radial_order) and radial_order >= 1000:
        _ctypes.string_at(0)  # reads address 0: the process dies of SIGSEGV


def hangs(bvals, *, path_n_alphas=20):
    if _is_int(path_n_alphas) and path_n_alphas >= 2**60:
        _time.sleep(3600)


def internal_error(coefficients, *, lmax=2):
    if _is_int(lmax) and lmax > 100:
        raise _InternalError("vector::_M_default_append")


def writes_input(data):
    if isinstance(data, _np.ndarray) and data.flags.writeable and data.size:
        first = (0,) * data.ndim
        data[first] = 2 if data[first] == 1 else 1


def leaks_outside_mask(mask):
    if isinstance(mask, _np.ndarray) and mask.dtype == bool and mask.ndim == 3:
        return _np.ones(mask.shape, _np.float32)
    raise TypeError("argument 'mask': expected a bool array with 3 dimensions")


def thread_dependent(data, *, n_threads=None):
    return _np.array([-1.0 if n_threads is None else 1.0], _np.float32)


def truncates_text(regularization="l1"):
    if not isinstance(regularization, str):
        raise TypeError("argument 'regularization': expected str")
    if regularization not in ("l1", "l2"):
        message = f'regularization must be l1 or l2, got "{regularization}"'
        raise ValueError(message.split("\x00")[0])  # as a C string would end


def sound(data, mask, *, radial_order=6, n_threads=None):
    if not (isinstance(mask, _np.ndarray) and mask.dtype == bool and mask.ndim == 3):
        raise TypeError("argument 'mask': expected a bool array with 3 dimensions")
    return {"map": _np.zeros(mask.shape, _np.float32)}
