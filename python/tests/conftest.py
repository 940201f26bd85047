"""Fixtures shared by the tests of the Index, Transaction and result classes."""

import pytest

from kest import _kest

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

