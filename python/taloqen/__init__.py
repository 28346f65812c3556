"""taloqen: diffusion-MRI models on the `_taloqen` engine, from NIfTI files to results."""
from _taloqen import version as _engine_version

from .io import Dwi, InputError, fsl_to_world, load_dwi, load_mask, read_bvals, read_bvecs, read_mrtrix_grad
from .pipelines import dti_pipeline, qc_pipeline, response_pipeline, shore_pipeline, ss3t_pipeline

__version__ = _engine_version()

__all__ = [
    "Dwi", "InputError", "fsl_to_world", "load_dwi", "load_mask", "read_bvals", "read_bvecs", "read_mrtrix_grad",
    "dti_pipeline", "qc_pipeline", "response_pipeline", "shore_pipeline", "ss3t_pipeline",
]
