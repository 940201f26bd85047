"""Transaction: the context manager, its buffer, its errors and the gate it
holds on its index."""

import gc
import inspect
import re
import sys
import threading

import pytest

from kest import _kest

NOT_ACTIVE = "transaction is not active \u2014 use 'with index.transaction() as txn'"
SAME_THREAD = (
    "cannot use index.add() while a transaction is active on this thread "
    "\u2014 use txn.add() instead"
)


class Unconvertible:
    pass


def total(index):
    return index.count({"match_all": {}})


def test_clean_exit_commits_everything_once(index):
    txn = index.transaction()
    assert type(txn) is _kest.Transaction
    with txn as entered:
        assert entered is txn
        txn.add({"_id": "a", "title": "one"})
        txn.add({"_id": "b", "title": "two"})
        # Kept in the object: not buffered in the writer, not searchable.
        assert index.buffered_doc_count() == 0
        assert total(index) == 0
    assert total(index) == 2
    assert index.buffered_doc_count() == 0


def test_exception_in_the_block_discards_and_propagates(index):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with index.transaction() as txn:
            txn.add({"_id": "a"})
            raise Boom
    assert total(index) == 0
    index.add({"_id": "b"})  # the gate was released
    assert total(index) == 1


def test_exit_returns_false_and_the_object_can_be_entered_again(index):
    txn = index.transaction()
    txn.__enter__()
    txn.add({"_id": "a"})
    assert txn.__exit__(None, None, None) is False
    with txn:
        txn.add({"_id": "b"})  # the buffer started empty: "a" is not added twice
    assert total(index) == 2


def test_refused_document_raises_at_exit_commits_nothing_and_opens_the_gate(index):
    with pytest.raises(ValueError, match="^invalid query: document must be a JSON object$"):
        with index.transaction() as txn:
            txn.add({"_id": "a"})
            txn.add(["not", "a", "document"])
            txn.add({"_id": "c"})
    assert total(index) == 0
    # The documents handed over before the refused one were discarded too, so
    # the next write does not commit half a transaction.
    index.add({"_id": "d"})
    assert total(index) == 1
    assert index.get("a") is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda txn: txn.add({"_id": "a"}), RuntimeError, NOT_ACTIVE),
        (lambda txn: txn.add(Unconvertible()), RuntimeError, NOT_ACTIVE),
        (lambda txn: txn.__exit__(None, None, None), RuntimeError, NOT_ACTIVE),
        (lambda txn: txn.__exit__(ValueError, ValueError(), None), RuntimeError, NOT_ACTIVE),
        (lambda txn: txn.__exit__(None, None), TypeError,
         "Transaction.__exit__() missing 1 required positional argument: '_exc_tb'"),
        (lambda txn: txn.__enter__(1), TypeError, "takes no arguments (1 given)"),
        (lambda txn: txn.add(), TypeError,
         "Transaction.add() missing 1 required positional argument: 'doc'"),
    ],
    ids=["add", "add-unconvertible", "exit", "exit-with-exception", "exit-args", "enter-args",
         "add-missing"],
)
def test_use_outside_the_active_state(index, call, error, message):
    txn = index.transaction()
    with pytest.raises(BaseException) as info:
        call(txn)
    assert type(info.value) is error
    assert message in str(info.value)


def test_exit_of_an_inactive_transaction_leaves_an_active_one_alone(index):
    stale = index.transaction()
    with stale:
        pass
    with index.transaction() as txn:
        txn.add({"_id": "a"})
        with pytest.raises(RuntimeError, match=re.escape(NOT_ACTIVE)):
            stale.__exit__(ValueError, None, None)
    assert total(index) == 1


def test_unconvertible_document_keeps_the_earlier_ones(index):
    with index.transaction() as txn:
        txn.add({"_id": "a"})
        with pytest.raises(ValueError, match=r"^Python to JSON: unsupported type Unconvertible at \$\.x$"):
            txn.add({"x": Unconvertible()})
    assert total(index) == 1


def refusal(call, instead):
    return f"cannot use {call} while a transaction is active on this thread \u2014 {instead}"


FINISH_FIRST = "finish the transaction first"

# Each refusal names the call that was made; delete, update and
# delete_by_query report every engine error as ValueError.
OWN_THREAD_WRITES = [
    ("add", lambda ix: ix.add({"_id": "z"}), RuntimeError, SAME_THREAD),
    ("bulk", lambda ix: ix.bulk([{"_id": "z"}]), RuntimeError,
     refusal("index.bulk()", "use txn.add() for each document instead")),
    ("second-transaction", lambda ix: ix.transaction().__enter__(), RuntimeError,
     refusal("a second index.transaction()",
             "add to the active one with txn.add(), or finish it first")),
    ("delete", lambda ix: ix.delete("old"), ValueError, refusal("index.delete()", FINISH_FIRST)),
    ("update", lambda ix: ix.update("old", {"title": "new"}), ValueError,
     refusal("index.update()", FINISH_FIRST)),
    ("delete-by-query", lambda ix: ix.delete_by_query({"match_all": {}}), ValueError,
     refusal("index.delete_by_query()", FINISH_FIRST)),
]


@pytest.mark.parametrize(
    "write, error, message",
    [case[1:] for case in OWN_THREAD_WRITES],
    ids=[case[0] for case in OWN_THREAD_WRITES],
)
def test_writes_on_the_owning_thread_are_refused_not_deadlocked(index, write, error, message):
    index.add({"_id": "old", "title": "old"})
    with index.transaction() as txn:
        txn.add({"_id": "a"})
        with pytest.raises(BaseException) as info:
            write(index)
        assert type(info.value) is error
        assert str(info.value) == message
    # The refused call wrote nothing; the transaction committed its own.
    assert total(index) == 2
    assert index.get("old")["_source"]["title"] == "old"
    assert index.get("z") is None


def test_freeing_an_active_transaction_rolls_back_and_opens_the_gate(index):
    txn = index.transaction()
    txn.__enter__()
    txn.add({"_id": "a"})
    del txn
    gc.collect()
    index.add({"_id": "b"})  # would wait forever on a gate nobody holds
    assert total(index) == 1


def test_active_transaction_dropped_on_another_thread_is_reported_and_ended(index):
    txn = index.transaction()
    txn.__enter__()
    txn.add({"_id": "a"})
    reported = []
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: reported.append(str(info.exc_value))
    try:
        box = [txn]
        del txn
        worker = threading.Thread(target=box.clear)
        worker.start()
        worker.join()
    finally:
        sys.unraisablehook = saved_hook
    assert reported == ["kest::Transaction is unsendable, but is being dropped on another thread"]
    index.add({"_id": "b"})  # the gate was released
    assert total(index) == 1


def test_transaction_keeps_its_index_alive(path):
    index = _kest.Index.create(path)
    txn = index.transaction()
    del index
    gc.collect()
    with txn:
        txn.add({"_id": "a"})


def test_use_from_another_thread_is_refused_and_leaves_it_usable(index):
    txn = index.transaction()
    txn.__enter__()
    errors = []

    def other():
        for call in (lambda: txn.add({"_id": "x"}), lambda: txn.__exit__(None, None, None)):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))

    worker = threading.Thread(target=other)
    worker.start()
    worker.join()
    assert errors == ["kest::Transaction is unsendable, but sent to another thread"] * 2
    txn.add({"_id": "a"})
    txn.__exit__(None, None, None)
    assert total(index) == 1


def test_signatures_and_docstring():
    cls = _kest.Transaction
    assert cls.add.__text_signature__ == "($self, doc)"
    assert cls.__enter__.__text_signature__ == "($self)"
    assert cls.__exit__.__text_signature__ == "($self, exc_type, _exc_val, _exc_tb)"
    assert str(inspect.signature(cls.__exit__)) == "(self, /, exc_type, _exc_val, _exc_tb)"
    assert "context manager" in cls.__doc__
    assert not hasattr(cls, "__aenter__")
