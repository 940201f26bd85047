"""Fixtures shared by the tests of the Index, Transaction and result classes."""

import pytest

from kest import _kest

# The private hooks some tests reach the engine through are compiled only
# into a test build (KEST_PYTHON_TEST_HOOKS=ON, as `make test` builds it); a
# plain `pip install .` has none, and those tests skip there.
HAS_TEST_HOOKS = hasattr(_kest, "_test_roundtrip")
needs_test_hooks = pytest.mark.skipif(
    not HAS_TEST_HOOKS,
    reason="needs the module's test hooks (a build with KEST_PYTHON_TEST_HOOKS=ON)")

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
    }
}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.kest")


@pytest.fixture
def index(path):
    return _kest.Index.create(path, mapping=MAPPING)

