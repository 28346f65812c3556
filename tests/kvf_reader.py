"""A small reader of KVF datasets (a directory or a ZIP archive) that relies on the layout
alone: every array file is named ``{name}.{dtype}`` or ``{name}.{ncols}.{dtype}`` and holds
raw little-endian rows; ``header.json`` holds the header.

``load(path)`` returns a dict with ``header`` (the parsed JSON), ``mask`` (bool, X×Y×Z),
``offsets``, ``directions`` (NB_PEAKS × 3), ``sphere`` ({"vertices", "faces"} when present),
the maps ``odf``, ``sh``, ``dpv``, ``dpf``, ``groups`` (name → array) and ``dpg``
(group → name → array). One-column arrays are 1-D, others (rows, ncols). Quantised arrays are
decoded to float32 with their slope and intercept unless ``raw=True``.
"""
import json
import os
import zipfile

import numpy as np

DTYPES = {
    "float16": "<f2", "float32": "<f4", "float64": "<f8",
    "int8": "i1", "int16": "<i2", "int32": "<i4", "int64": "<i8",
    "uint8": "u1", "uint16": "<u2", "uint32": "<u4", "uint64": "<u8",
}
MAPS = ("odf", "sh", "dpv", "dpf", "groups")


def parse_filename(filename):
    """(name, ncols, dtype name) of an array file name."""
    stem, _, dtype = filename.rpartition(".")
    if dtype not in DTYPES or not stem:
        raise ValueError(f"not an array file: {filename}")
    name, _, cols = stem.rpartition(".")
    if name and cols.isdigit():
        return name, int(cols), dtype
    return stem, 1, dtype


def decode(filename, data):
    name, ncols, dtype = parse_filename(filename)
    arr = np.frombuffer(data, dtype=DTYPES[dtype])
    if ncols != 1:
        rows = arr.size // ncols if ncols else 0
        arr = arr[: rows * ncols].reshape(rows, ncols)
    return name, arr


def _files(path):
    """{relative posix path: bytes} of a dataset directory or archive."""
    if os.path.isdir(path):
        out = {}
        for root, _, names in os.walk(path):
            for n in names:
                full = os.path.join(root, n)
                rel = os.path.relpath(full, path).replace(os.sep, "/")
                with open(full, "rb") as f:
                    out[rel] = f.read()
        return out
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist()}


def load(path, raw=False):
    files = _files(path)
    header = json.loads(files["header.json"])
    quant = header.get("ARRAY_QUANTIZATION", {})
    out = {"header": header, "sphere": {}, "dpg": {}}
    for m in MAPS:
        out[m] = {}
    dims = tuple(header["DIMENSIONS"])
    out["mask"] = np.frombuffer(files["mask.uint8"], np.uint8).reshape(dims) != 0
    out["offsets"] = np.frombuffer(files["offsets.uint32"], "<u4")
    out["directions"] = np.frombuffer(files["directions.3.float32"], "<f4").reshape(-1, 3)
    for rel, data in files.items():
        parts = rel.split("/")
        if len(parts) == 2 and parts[0] == "sphere":
            name, arr = decode(parts[1], data)
            out["sphere"][name] = arr
        elif len(parts) == 2 and parts[0] in MAPS:
            name, arr = decode(parts[1], data)
            out[parts[0]][name] = _dequantize(arr, quant.get(f"{parts[0]}/{name}"), raw)
        elif len(parts) == 3 and parts[0] == "dpg":
            name, arr = decode(parts[2], data)
            group = out["dpg"].setdefault(parts[1], {})
            group[name] = _dequantize(arr, quant.get(f"dpg/{parts[1]}/{name}"), raw)
    return out


def _dequantize(arr, spec, raw):
    if spec is None or raw:
        return arr
    return (arr.astype(np.float32) * np.float32(spec["slope"]) + np.float32(spec["intercept"])).astype(np.float32)
