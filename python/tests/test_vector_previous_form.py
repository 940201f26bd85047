"""A file whose vector field was written by the previous version (a base that
stands alone) takes every kind of write as its first, then a merge:
afterwards, and after a reopen, knn finds exactly the live documents that
hold a vector, and a vector can still be added. A merge that meets the
field not read yet reads it and writes it in the new form, as no delta may
follow a base of the previous form."""

import pytest

import kest
from test_vector_chain import PREVIOUS_LIVE, knn_ids, previous_form_file, vec

# Each first write, and the live documents with a vector it leaves.
FIRST_WRITES = [
    pytest.param(lambda index: None, PREVIOUS_LIVE, id="none"),
    # Deletes a quarter of the documents, which merges the segments itself.
    pytest.param(lambda index: index.delete_by_query({"range": {"n": {"lt": 10}}}),
                 [d for d in PREVIOUS_LIVE if int(d[1:]) >= 10], id="delete_by_query"),
    pytest.param(lambda index: index.delete("d7"), [d for d in PREVIOUS_LIVE if d != "d7"],
                 id="delete"),
    pytest.param(lambda index: index.add({"_id": "p2", "n": 1}), PREVIOUS_LIVE,
                 id="add_without_vector"),
    # Enough one-document commits that the writer merges them itself.
    pytest.param(lambda index: [index.add({"_id": f"p{i}", "n": i}) for i in range(2, 14)],
                 PREVIOUS_LIVE, id="adds_without_vector_merged_automatically"),
    pytest.param(lambda index: index.add({"_id": "new", "n": 41, "v": vec(41)}),
                 sorted(PREVIOUS_LIVE + ["new"]), id="add_with_vector"),
]


@pytest.mark.parametrize("write, live", FIRST_WRITES)
def test_any_first_write_then_a_merge_keeps_knn_exact(tmp_path, write, live):
    path = previous_form_file(tmp_path)
    index = kest.Index.open(path)
    write(index)
    index.admin.force_merge(1)
    assert sorted(knn_ids(index, 50)) == live
    del index
    index = kest.Index.open(path)
    assert sorted(knn_ids(index, 50)) == live
    index.add({"_id": "after", "n": 42, "v": vec(42)})
    assert sorted(knn_ids(index, 50)) == sorted(live + ["after"])
