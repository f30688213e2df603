# Type stubs of the scalon package.
import os
from typing import Any, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
__all__: List[str]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_F32 = npt.NDArray[np.float32]
_K = Union[int, float]

class ChannelAxisWarning(UserWarning): ...

def dct(image: npt.ArrayLike, sigma: float, *, channel_axis: Optional[int] = ...,
        out: Optional[_F32] = ..., threads: int = ..., progress: Any = ...) -> _F32: ...
def dft(image: npt.ArrayLike, sigma: float, *, channel_axis: Optional[int] = ...,
        out: Optional[_F32] = ..., threads: int = ..., progress: Any = ...) -> _F32: ...
def sampled_kernel(image: npt.ArrayLike, sigma: float, k: _K = ..., *,
                   channel_axis: Optional[int] = ..., out: Optional[_F32] = ...,
                   threads: int = ..., progress: Any = ...) -> _F32: ...
def lindeberg(image: npt.ArrayLike, sigma: float, gamma: float = ..., *,
              channel_axis: Optional[int] = ..., out: Optional[_F32] = ...,
              threads: int = ..., progress: Any = ...) -> _F32: ...
def sampled_kernel_radius(sigma: float, k: _K = ...) -> int: ...
def lindeberg_steps(sigma: float, gamma: float = ...) -> Tuple[int, float]: ...
def read_png(path: _Path) -> _F32: ...
def read_png_levels(path: _Path) -> npt.NDArray[np.uint8]: ...
def write_png(path: _Path, plane: npt.ArrayLike, *, rescale: bool = ...) -> None: ...
def linear_conversion(plane: npt.ArrayLike, *, out: Optional[_F32] = ...) -> _F32: ...

class Semigroup(NamedTuple):
    direct: _F32
    iterated: _F32
    difference: _F32
    rmse: float

def semigroup(method: str, image: npt.ArrayLike, sigma: float, n: _K, *,
              k: _K = ..., gamma: float = ...,
              threads: int = ..., progress: Any = ...) -> Semigroup: ...
