"""kest: embedded full-text, structured, vector and geo search in one file.

The classes and functions live in the compiled module ``kest._kest`` and are
re-exported here.
"""

from . import _kest
from ._kest import *  # noqa: F401,F403

# The public names, in the module's registration order; a class not built
# into this version of the module is simply absent.
_PUBLIC_NAMES = (
    "Index",
    "IndexAdmin",
    "Transaction",
    "SearchResults",
    "SearchHit",
    "Highlight",
    "set_num_threads",
)

__all__ = [name for name in _PUBLIC_NAMES if hasattr(_kest, name)]
