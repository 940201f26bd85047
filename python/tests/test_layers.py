"""The layer check (.ci/check_layers.py) that `make test` runs before building.

It must pass on the repository and fail on a planted upward include; the small
fixture trees below pin down each of its other rules.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, ".ci", "check_layers.py")

spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


def run_script(root):
    return subprocess.run(
        [sys.executable, SCRIPT, "--root", str(root)], capture_output=True, text=True, timeout=60
    )


def test_repository_is_in_layer_order():
    proc = run_script(ROOT)
    assert proc.returncode == 0, proc.stderr


def test_planted_upward_include_fails(tmp_path):
    # A copy of the real engine with core including the top module.
    shutil.copytree(os.path.join(ROOT, "engine", "src"), tmp_path / "engine" / "src")
    shutil.copy(os.path.join(ROOT, "engine", "CMakeLists.txt"), tmp_path / "engine")
    shutil.copytree(os.path.join(ROOT, ".ci"), tmp_path / ".ci")
    assert run_script(tmp_path).returncode == 0

    error_cpp = tmp_path / "engine" / "src" / "core" / "error.cpp"
    error_cpp.write_text('#include "index/index.h"\n' + error_cpp.read_text())
    proc = run_script(tmp_path)
    assert proc.returncode == 1
    assert "include core/error.cpp -> index/index.h" in proc.stderr


# A small tree: order `low mid mid/sub top`, each module's sources and DEPS
# given per case. Files are {path under engine/src: text}.
BASE_FILES = {
    "low/a.h": "#pragma once\n",
    "low/CMakeLists.txt": "kest_module(low SOURCES a.cpp)\n",
    "mid/b.h": '#include "low/a.h"\n',
    "mid/CMakeLists.txt": "kest_module(mid SOURCES b.cpp DEPS kest_low)\n",
    "mid/sub/c.h": '#include "mid/b.h"\n#include "low/a.h"\n',
    "mid/sub/CMakeLists.txt": "kest_module(mid_sub SOURCES c.cpp DEPS kest_mid kest_low)\n",
    "top/d.cpp": '#include "mid/sub/c.h"\n#include "d.h"\n#include <vector>\n',
    "top/d.h": '#include "libstemmer.h"\n',
    "top/CMakeLists.txt": "kest_module(top SOURCES d.cpp\n  DEPS kest_mid_sub # kest_low\n  LIBS x)\n",
}

CASES = [
    ("clean", {}, "", []),
    ("upward_include", {"low/a.h": '#include "top/d.h"\n'}, "", ["include low/a.h -> top/d.h"]),
    # A sub-folder module is later than its parent folder's module.
    ("parent_includes_sub", {"mid/b.h": '#include "mid/sub/c.h"\n'}, "",
     ["include mid/b.h -> mid/sub/c.h"]),
    ("upward_dep", {"low/CMakeLists.txt": "kest_module(low SOURCES a.cpp DEPS kest_mid)\n"}, "",
     ["deps-upward low kest_mid"]),
    ("self_dep", {"low/CMakeLists.txt": "kest_module(low SOURCES a.cpp DEPS kest_low)\n"}, "",
     ["deps-upward low kest_low"]),
    ("missing_dep", {"top/d.h": '#include "low/a.h"\n'}, "", ["deps-missing top kest_low"]),
    ("unknown_dep", {"mid/CMakeLists.txt": "kest_module(mid SOURCES b.cpp DEPS kest_low kest_x)\n"},
     "", ["deps-unknown mid kest_x"]),
    ("wrong_target_name", {"mid/sub/CMakeLists.txt": "kest_module(sub DEPS kest_mid kest_low)\n"},
     "", ["target-name mid/sub/CMakeLists.txt kest_sub != kest_mid_sub"]),
    ("file_outside_order", {"stray/e.h": "\n"}, "", ["outside-order stray/e.h"]),
    ("allowed", {"low/a.h": '#include "top/d.h"\n'}, "# waits for a move\ninclude low/a.h -> top/d.h\n",
     []),
]


@pytest.mark.parametrize("changes,allowlist,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rules(tmp_path, changes, allowlist, expected):
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "CMakeLists.txt").write_text(
        "# modules\nset(KEST_MODULE_ORDER\n  low  # the base\n  mid mid/sub\n  top)\n"
    )
    for rel, text in {**BASE_FILES, **changes}.items():
        path = tmp_path / "engine" / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    allow = tmp_path / "allow.txt"
    allow.write_text(allowlist)
    violations, stale = check_layers.check(str(tmp_path), str(allow))
    assert violations == expected
    assert stale == []


def test_stale_allowlist_entry_fails(tmp_path):
    (tmp_path / "engine" / "src" / "low").mkdir(parents=True)
    (tmp_path / "engine" / "CMakeLists.txt").write_text("set(KEST_MODULE_ORDER low)\n")
    (tmp_path / "engine" / "src" / "low" / "a.h").write_text("\n")
    allow = tmp_path / "allow.txt"
    allow.write_text("include low/a.h -> top/d.h  # fixed since\n")
    assert check_layers.check(str(tmp_path), str(allow)) == ([], ["include low/a.h -> top/d.h"])


def test_readme_lists_the_modules_in_layer_order():
    # The README's layout section tells which module may include which by
    # their order, so it must be the order the check enforces.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    layout = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^- `([a-z_/]+)`:", layout, re.MULTILINE)
    order = check_layers.read_module_order(os.path.join(ROOT, "engine", "CMakeLists.txt"))
    assert listed == order
