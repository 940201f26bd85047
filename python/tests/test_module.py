"""The module object, its attributes and set_num_threads."""

import importlib
import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kest
from kest import _kest

CLASS_NAMES = ("Index", "IndexAdmin", "Transaction", "SearchResults", "SearchHit", "Highlight")
POOL_EXISTS = (
    "invalid query: failed to set thread pool: the worker pool is already running and its "
    "size cannot change; call set_num_threads once, before the first search or write"
)


def run_python(code):
    """Runs code in a fresh interpreter (the worker pool and the module's
    owner interpreter are per process) and returns its standard output."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def built_classes():
    return [name for name in CLASS_NAMES if hasattr(_kest, name)]


def test_importing_again_gives_the_same_module():
    assert importlib.import_module("kest._kest") is _kest


def test_importing_after_removal_from_sys_modules_gives_the_same_module_and_classes():
    saved = sys.modules.pop("kest._kest")
    try:
        again = importlib.import_module("kest._kest")
    finally:
        sys.modules["kest._kest"] = saved
    assert again is saved
    assert again.set_num_threads is saved.set_num_threads


def test_public_attributes_are_the_classes_then_set_num_threads():
    public = [name for name in vars(_kest) if not name.startswith("_")]
    assert public == built_classes() + ["set_num_threads"]
    assert kest.__all__ == public
    assert all(getattr(kest, name) is getattr(_kest, name) for name in public)


def test_module_registers_no_exception_class():
    assert not [
        name
        for name, value in vars(_kest).items()
        if isinstance(value, type) and issubclass(value, BaseException)
    ]


def test_module_docstring():
    assert _kest.__doc__ == "Python module initialization."


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_instantiated(name):
    cls = getattr(_kest, name)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


def test_module_file_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", "--extern-only", _kest.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit__kest"]


def test_sub_interpreter_import_is_refused():
    out = run_python(
        """
        import sys
        import kest
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(
                interpreter, "import sys; sys.path[:0] = %r; import kest._kest" % (sys.path,))
        except interpreters.RunFailedError as error:
            print(error)
        interpreters.destroy(interpreter)
        print(kest.set_num_threads.__name__)
        """
    )
    refusal, still_usable = out.splitlines()
    assert refusal.startswith("<class 'ImportError'>: ")
    assert "does not support sub-interpreters" in refusal
    assert still_usable == "set_num_threads"


def test_set_num_threads_signature_and_docstring():
    assert str(inspect.signature(kest.set_num_threads)) == "(num_threads)"
    assert kest.set_num_threads.__doc__.startswith("Size the process-wide worker pool")


@pytest.mark.parametrize("first", [0, 2], ids=["default-size", "two-workers"])
def test_set_num_threads_builds_the_pool_once(first):
    out = run_python(
        f"""
        import kest
        print(kest.set_num_threads({first}))
        try:
            kest.set_num_threads(num_threads=4)
        except ValueError as error:
            print(error)
        """
    )
    assert out.splitlines() == ["None", POOL_EXISTS]


@pytest.mark.skipif(not hasattr(_kest, "_test_pool_threads"), reason="needs the test hooks")
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("asked", [None, 0, 3], ids=["first-use", "zero", "three"])
def test_pool_size_follows_the_cpu_affinity_unless_given(asked):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two CPUs to narrow the affinity to")
    # Pinned to every other CPU it may run on, as taskset or a container's
    # cpuset leaves a process.
    narrowed = allowed[::2]
    out = run_python(
        f"""
        import os
        from kest import _kest
        os.sched_setaffinity(0, {narrowed!r})
        if {asked!r} is not None:
            _kest.set_num_threads({asked!r})
        print(_kest._test_pool_threads())
        """
    )
    assert int(out) == (len(narrowed) if not asked else asked)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((-1,), {}, OverflowError,
         "argument 'num_threads': must be an integer from 0 to 18446744073709551615, got -1"),
        ((2**64,), {}, OverflowError, None),
        (("4",), {}, TypeError,
         "argument 'num_threads': 'str' object cannot be interpreted as an integer"),
        ((None,), {}, TypeError,
         "argument 'num_threads': 'NoneType' object cannot be interpreted as an integer"),
        ((2.0,), {}, TypeError,
         "argument 'num_threads': 'float' object cannot be interpreted as an integer"),
        ((), {}, TypeError,
         "set_num_threads() missing 1 required positional argument: 'num_threads'"),
        ((1, 2), {}, TypeError,
         "set_num_threads() takes 1 positional argument but 2 were given"),
        ((), {"threads": 1}, TypeError,
         "set_num_threads() got an unexpected keyword argument 'threads'"),
        ((1,), {"num_threads": 1}, TypeError,
         "set_num_threads() got multiple values for argument 'num_threads'"),
    ],
    ids=["negative", "too-large", "str", "none", "float", "missing", "too-many",
         "unknown-keyword", "given-twice"],
)
def test_set_num_threads_argument_errors(args, kwargs, error, message):
    with pytest.raises(BaseException) as info:
        kest.set_num_threads(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
