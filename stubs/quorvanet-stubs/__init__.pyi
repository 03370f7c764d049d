# Type information for the extension module quorvanet, which has no Python
# source of its own. A type checker finds it as the stub package
# quorvanet-stubs, installed beside the module.
from typing import Literal, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = ["CompressionOptions", "compress_signal", "decompress_signal"]

_Method = Literal["cdf53", "cdf97", "db4", "sym4"]
_Cutoff = Literal["low", "medium", "high"]
_Coder = Literal["auto", "deflate", "arans", "cmodel"]

@final
class CompressionOptions:
    # Settings fixed at construction, with no readable attributes. scale is
    # checked to be 6 to 12; quant_multiplier is used when greater than zero
    # and finite with a finite reciprocal, else 2 ** scale. The multiplier a
    # container records can be lower: it is lowered so that no coefficient
    # is clamped to 16 bits.
    def __new__(
        cls,
        method: _Method = "cdf97",
        scale: SupportsIndex = 11,
        cutoff: _Cutoff = "low",
        coder: _Coder | None = None,
        quant_multiplier: SupportsFloat | SupportsIndex | None = None,
    ) -> CompressionOptions: ...

def compress_signal(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    options: CompressionOptions | None = None,
) -> bytes: ...
def decompress_signal(data: bytes) -> npt.NDArray[np.float32]: ...
