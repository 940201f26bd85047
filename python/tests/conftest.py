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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "spread: each case may run in its own process under `make test`")


def pytest_collection_modifyitems(config, items):
    # `make test` spreads the tests over processes by group (pytest-xdist's
    # loadgroup): a file's tests form one group, so that the module fixtures
    # a file builds once (several take a minute) are not built again in each
    # process, while the cases of a test marked `spread`, each long and
    # cheap to set up, run wherever a process is free.
    for item in items:
        if item.get_closest_marker("spread") is None:
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.kest")


@pytest.fixture
def index(path):
    return _kest.Index.create(path, mapping=MAPPING)

