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
    """Settings for compress_signal, fixed at construction, with no readable
    attributes.

    Compression normalises the signal to its value range (max - min) and
    removes its mean, applies a multi-level wavelet transform, multiplies
    every coefficient by the quantiser multiplier and rounds it to a 16-bit
    integer, zeroes small detail coefficients (the dead zone) and
    entropy-codes the integers.

    method: the wavelet: "cdf53" or "cdf97" (CDF 5/3 and 9/7 lifting
        wavelets), "db4" or "sym4" (the 8-tap Daubechies-4 and Symlet-4
        filters).
    scale: 6 to 12. The multiplier is 2 ** scale, so each step up halves
        the rounding step, about range / 2 ** scale in the signal's units:
        more detail kept, a larger container. The scale also sets the
        dead-zone threshold.
    cutoff: the dead zone, "low", "medium" or "high". A detail coefficient
        whose integer magnitude is below T becomes 0; T is 0, 0, 1, 1, 2,
        2, 3 for the scales 6 to 12, times 1 for "low", 3 for "medium" and
        7 for "high" (at scales 6 and 7 the cutoff changes nothing). The
        coarsest approximation is never zeroed. A higher cutoff gives a
        smaller container and a larger error, mostly in fine detail.
    coder: the entropy coder: None or "auto" (both pick "cmodel", which
        the container records), "cmodel", "arans" (an adaptive byte coder)
        or "deflate" (raw DEFLATE, the fastest to decode). It changes the
        container's size and speed, never the restored samples.
    quant_multiplier: replaces 2 ** scale as the multiplier when greater
        than zero and finite with a finite reciprocal, so the rounding step
        becomes range / quant_multiplier. Ignored (2 ** scale is used) when
        None, zero, negative, infinite, NaN or below about 2.9e-39. The
        scale still sets the dead zone.

    The multiplier a container records can be lower than 2 ** scale or the
    given quant_multiplier: where it would push a coefficient past the
    16-bit range, the compressor lowers it just enough that none is
    clamped. The dead zone stays that of the scale asked for, so for such
    a signal a higher scale can give a larger error than the one below it.

    Raises ValueError for a value out of its set (a scale other than 6 to
    12, an unknown method, cutoff or coder), TypeError for an argument of
    the wrong type and OverflowError for a scale below 0 or above 255 or an
    int quant_multiplier too large for a float; the TypeError and
    OverflowError carry the note "while processing '<name>'".
    """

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
) -> bytes:
    """Compress a 1-D float32 or float64 NumPy array into one
    self-describing bytes container; options=None means CompressionOptions().

    float64 input is rounded to float32 first; decompress_signal always
    returns float32. NaN becomes 0.0, +infinity 1.0 and -infinity 0.0
    before anything else. At most 2147483647 samples (with coder="arans",
    about 268 million).

    Raises:
        TypeError: wrong arguments; options neither None nor a
            CompressionOptions (note "while processing 'options'"); data
            not contiguous or misaligned.
        ValueError: data not a 1-D NumPy array of native float32 or
            float64; data empty or too long; a finite float64 value beyond
            the float32 range; a value range (max - min) beyond float32;
            options not made by the CompressionOptions constructor.
        quorvanet.InternalFault: a fault in the module, not in the input.
            It derives from BaseException, so except Exception does not
            catch it.
    """

def decompress_signal(data: bytes) -> npt.NDArray[np.float32]:
    """Decompress a container made by compress_signal into a new 1-D
    float32 array of the length compressed (at most 2147483647 samples).

    Bytes after the container are ignored. A container carries no
    checksum: a damaged one can decode to wrong samples without an error.

    Raises:
        TypeError: wrong arguments; data not bytes (note "while processing
            'data'").
        ValueError: a malformed or truncated container.
        quorvanet.InternalFault: a fault in the module, not in the input.
            It derives from BaseException, so except Exception does not
            catch it.
    """
