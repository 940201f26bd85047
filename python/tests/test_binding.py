"""The binding layer every class and function of the module is built on:
argument matching and conversion, internal failures, the interpreter lock
around waits, the allocator, and the class machinery (no constructor,
thread affinity, borrows, cycle collection), through the private _test hooks
and the test-only class they create."""

import gc
import inspect
import sys
import threading
import time
import weakref

import pytest

import engine_calls
from kest import _kest

pytestmark = pytest.mark.skipif(
    not hasattr(_kest, "_test_roundtrip"), reason="module built without test hooks"
)

UNSENDABLE = "kest::testing::TestObject"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "_test_raise_error() missing 2 required positional arguments: 'variant' and 'texts'"),
        ((6,), {}, "_test_raise_error() missing 1 required positional argument: 'texts'"),
        ((6, [], 0, 1), {},
         "_test_raise_error() takes from 2 to 3 positional arguments but 4 were given"),
        ((6, []), {"bogus": 1}, "_test_raise_error() got an unexpected keyword argument 'bogus'"),
        ((6, []), {"variant": 6}, "_test_raise_error() got multiple values for argument 'variant'"),
        ((6, [], 0, 1), {"bogus": 1},
         "_test_raise_error() got an unexpected keyword argument 'bogus'"),
    ],
    ids=["none-given", "one-missing", "too-many", "unknown-keyword", "given-twice",
         "keyword-checked-before-count"],
)
def test_argument_matching_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _kest._test_raise_error(*args, **kwargs)
    assert str(info.value) == message


def test_arguments_match_by_keyword_in_any_order():
    with pytest.raises(ValueError, match="^invalid query: by keyword$"):
        _kest._test_raise_error(texts=["by keyword"], variant=6)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _kest._test_json_to_py(3), TypeError,
         "argument 'text': 'int' object cannot be converted to 'str'"),
        (lambda: _kest._test_nested_json_to_py("3"), TypeError,
         "argument 'levels': 'str' object cannot be interpreted as an integer"),
        (lambda: _kest._test_nested_json_to_py(-1), OverflowError,
         "argument 'levels': must be an integer from 0 to 18446744073709551615, got -1"),
        (lambda: _kest._test_wait_for_flag("soon"), TypeError,
         "argument 'timeout_secs': must be real number, not str"),
        (lambda: _kest._test_wait_for_flag(None), TypeError,
         "argument 'timeout_secs': must be real number, not NoneType"),
    ],
    ids=["str-from-int", "u64-from-str", "u64-negative", "f64-from-str", "f64-from-none"],
)
def test_argument_conversion_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


def test_str_argument_that_is_not_valid_unicode_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        _kest._test_json_to_py('"\ud800"')


def test_text_signatures():
    assert str(inspect.signature(_kest._test_raise_error)) == "(variant, texts, os_error=0)"
    obj = _kest._test_new_object()
    assert str(inspect.signature(obj.hold)) == "(value)"
    assert str(inspect.signature(type(obj).hold)) == "(self, /, value)"
    assert str(inspect.signature(obj.touch)) == "()"
    assert obj.hold.__doc__ == "Keeps a reference to value (an exclusive borrow)."


@pytest.mark.parametrize(
    "kind, message",
    [
        ("check", "internal error: check failed: "),
        ("std", "library failure"),
        ("unknown", "internal error: unknown C++ exception"),
    ],
    ids=["kest-check", "std-exception", "other-throw"],
)
def test_internal_failure_is_a_base_exception_and_the_process_goes_on(kind, message):
    with pytest.raises(BaseException) as info:
        try:
            _kest._test_internal_failure(kind)
        except Exception:
            pytest.fail("an internal failure was caught as an Exception")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value).startswith(message)
    assert _kest._test_roundtrip([1]) == [1]


def test_allocation_failure_is_a_memory_error_and_the_process_goes_on():
    # Memory running out is no bug: it is the MemoryError a handler for
    # Exception (a server's "out of memory" answer) sees.
    with pytest.raises(MemoryError, match="^out of memory: a memory allocation failed$"):
        _kest._test_internal_failure("bad_alloc")
    assert _kest._test_roundtrip([1]) == [1]


def test_waits_release_the_interpreter_lock():
    # This thread sees the waiter inside its call, and sets the flag then,
    # only if the wait let go of the interpreter lock; otherwise the wait
    # times out first and returns False.
    results = []
    inside, _ = engine_calls.counts()
    waiter = threading.Thread(target=lambda: results.append(_kest._test_wait_for_flag(10.0)))
    started = time.monotonic()
    waiter.start()
    engine_calls.wait_for(inside + 1)
    _kest._test_set_flag()
    waiter.join()
    assert results == [True]
    assert time.monotonic() - started < 10.0


def test_allocator_keeps_foreign_blocks_apart():
    # The module's own string comes from mimalloc. Strings that libstdc++
    # (std::error_code::message) and Boost.JSON (serialize) build in their own
    # compiled code come from the system allocator, so mimalloc's exported
    # operator new did not take over those libraries, and the module then
    # freed them without crashing. A request over 1 GiB is served outside
    # mimalloc, and so is a large one (64 MiB), whose pages leave the process
    # as soon as it is freed rather than after mimalloc's delay.
    assert _kest._test_allocator() == {
        "own_from_mimalloc": True,
        "os_message": "No such file or directory",
        "os_message_from_mimalloc": False,
        "serialized_from_mimalloc": False,
        "huge_from_mimalloc": False,
        "large_from_mimalloc": False,
        "large_released": True,
    }


def test_class_has_no_constructor_and_cannot_be_changed():
    obj = _kest._test_new_object()
    cls = type(obj)
    with pytest.raises(TypeError, match="^No constructor defined for _TestObject$"):
        cls()
    with pytest.raises(TypeError):
        cls.touch = None
    with pytest.raises(TypeError):
        cls.touch(42)
    assert cls.__module__ == "kest"
    assert repr(obj) == "_TestObject(touches=0)"


def test_downcast_of_a_foreign_object():
    with pytest.raises(TypeError, match="^'int' object cannot be converted to '_TestObject'$"):
        _kest._test_downcast(42)
    obj = _kest._test_new_object()
    assert _kest._test_downcast(obj) is obj


@pytest.mark.parametrize(
    "use",
    [lambda obj: obj.touch(), lambda obj: obj.touches, lambda obj: obj.hold(1), repr],
    ids=["method", "property", "method-with-arguments", "slot"],
)
def test_thread_bound_object_refuses_other_threads(use):
    obj = _kest._test_new_object()
    errors = []

    def use_elsewhere():
        try:
            use(obj)
        except RuntimeError as error:
            errors.append(str(error))

    thread = threading.Thread(target=use_elsewhere)
    thread.start()
    thread.join()
    assert errors == [f"{UNSENDABLE} is unsendable, but sent to another thread"]
    assert obj.touches == 0  # the refused call did not touch it
    assert obj.touch() == 1


def test_thread_bound_object_dropped_on_another_thread_is_reported(monkeypatch):
    seen = []
    monkeypatch.setattr(
        sys, "unraisablehook", lambda hook: seen.append((hook.exc_type, str(hook.exc_value)))
    )
    box = [_kest._test_new_object()]
    thread = threading.Thread(target=box.clear)  # drops the last reference there
    thread.start()
    thread.join()
    assert seen == [
        (RuntimeError, f"{UNSENDABLE} is unsendable, but is being dropped on another thread")
    ]


@pytest.mark.parametrize(
    "reenter, message",
    [
        (lambda obj: obj.touch(), "Already mutably borrowed"),
        (lambda obj: obj.hold(None), "Already borrowed"),
    ],
    ids=["shared-during-exclusive", "exclusive-during-exclusive"],
)
def test_reentrant_call_conflicting_with_a_borrow_is_refused(reenter, message):
    obj = _kest._test_new_object()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        obj.call_while_borrowed(lambda: reenter(obj))
    assert obj.touch() == 1  # the borrow ended with the call


def test_reference_cycle_through_an_object_is_collected():
    class Marker:
        pass

    obj = _kest._test_new_object()
    marker = Marker()
    obj.hold([obj, marker])
    alive = weakref.ref(marker)
    del obj, marker
    gc.collect()
    assert alive() is None
