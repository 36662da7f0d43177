"""VectorDB - High-performance vector database for Vovedu"""

# The compiled core registers every class and function; this package shows
# them under the name `zuziz`, in the core's registration order, so that
# pure-Python modules (zuziz.encoders and the like) can live beside it. The
# processor is checked first: the core is compiled for AVX2 and FMA.
from . import _cpu
_cpu.check_processor()
del _cpu
from . import _core  # noqa: E402

__version__ = _core.__version__
globals().update({name: value for name, value in vars(_core).items()
                  if not name.startswith("_")})
del _core

# Beside the core's names: the client of `zuziz serve` (standard library only) and
# the answer to a question with its sources (zuziz.answer).
from .client import Client  # noqa: E402
from .answer import ask  # noqa: E402
