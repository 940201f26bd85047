"""The set-up keeps every Python package in a virtual environment.

Debian's own python3 refuses `pip install`, so `make` runs pip, the build,
the demo and the tests on the interpreter of a virtual environment: the one
PYTHON names when it is an environment's, else the checkout's .venv made
from PYTHON. These checks read what make would run (`make -n`) and run
.ci/install-deps.sh's Python side over the environment the tests run in,
so they install nothing.
"""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IN_VENV = sys.prefix != sys.base_prefix
BASE = getattr(sys, "_base_executable", sys.executable) if IN_VENV else sys.executable

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="no make")


def clean_env(**extra):
    """The environment without the outer make's flags and variables (this
    file may run under `make test`)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON", "KEST_ENV")}
    env.update(extra)
    return env


def dry_run(target, python):
    proc = subprocess.run(["make", "-n", "--no-print-directory", "-C", ROOT, target,
                           f"PYTHON={python}"],
                          env=clean_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def other_venv(tmp_path_factory):
    """A virtual environment apart from the checkout (without pip: only its
    interpreter is needed)."""
    path = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run([BASE, "-m", "venv", "--without-pip", str(path)], check=True, timeout=120)
    return path


def test_a_plain_interpreter_gets_the_checkouts_environment():
    venv_python = os.path.join(ROOT, ".venv", "bin", "python")
    out = dry_run("demo", BASE)
    assert f"KEST_ENV={os.path.join(ROOT, '.venv')} bash .ci/install-deps.sh" in out
    assert f"{venv_python} -m pip install --no-build-isolation" in out
    assert f"{BASE} -m pip" not in out
    assert f"{venv_python} .ci/check_layers.py" in dry_run("check-layers", BASE)


def test_an_environments_interpreter_is_used_as_it_is(other_venv):
    python = str(other_venv / "bin" / "python")
    out = dry_run("demo", python)
    assert f"{python} -m pip install --no-build-isolation" in out
    assert ".venv" not in out
    assert f"{python} .ci/check_layers.py" in dry_run("check-layers", python)


@pytest.mark.skipif(not IN_VENV, reason="the tests do not run in a virtual environment")
def test_install_deps_runs_no_pip_on_the_interpreter_it_is_given(tmp_path):
    # A stand-in for the base interpreter that notes how it is called and,
    # like Debian's own, finds none of the packages the tests need (-S: no
    # site-packages). The environment the tests run in was made from it and
    # holds every package, so the script must reuse it and install nothing.
    calls = tmp_path / "calls"
    shim = tmp_path / "python3"
    shim.write_text(f'#!/bin/sh\necho "$*" >> {calls}\nexec {BASE} -S "$@"\n')
    shim.chmod(0o755)
    proc = subprocess.run(
        ["bash", os.path.join(ROOT, ".ci", "install-deps.sh"), "python"],
        env=clean_env(PYTHON=str(shim), KEST_ENV=sys.prefix,
                      PATH=os.path.join(sys.prefix, "bin") + os.pathsep + os.environ["PATH"]),
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == ""
    assert not any(" pip" in line or "venv" in line for line in calls.read_text().splitlines())
    assert os.path.exists(sys.executable)
    assert not (tmp_path / ".venv").exists()
