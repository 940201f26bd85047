"""Other processes with an index file open, for tests of what they do to this
process's writes (a commit waits until every other process has closed the
file, holding the write lock while it waits) and to what it still reads."""

import os
import subprocess
import sys

import kest

JOIN_TIMEOUT = 60


def kest_env():
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env


def start(lines):
    """A Python process running the lines, returned once it printed "open"."""
    proc = subprocess.Popen([sys.executable, "-c", "\n".join(lines)], env=kest_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "open", proc.stderr.read()
    return proc


def run(lines):
    """Runs the lines in another Python process to their end."""
    proc = subprocess.run([sys.executable, "-c", "\n".join(lines)], env=kest_env(),
                          capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr


def keep_file_open(path):
    """A process with the index open until its stdin closes."""
    return start([
        "import select, sys, kest",
        f"index = kest.Index.open({path!r})",
        'print("open", flush=True)',
        f"select.select([sys.stdin], [], [], {JOIN_TIMEOUT})",
    ])


def hold_write_lock(path, seconds):
    """A process whose add holds the write lock for about `seconds` while its
    commit waits for this process to close the file, then gives up having
    committed nothing. Finish it with finish_holder()."""
    return start([
        "import kest",
        f"index = kest.Index.open({path!r})",
        f"index.set_write_timeout({seconds})",
        'print("open", flush=True)',
        "try:",
        '    index.add({"_id": "from-other-process"})',
        "except RuntimeError as e:",
        '    assert "another process has the index open" in str(e), e',
        "else:",
        '    raise SystemExit("committed while another process had the file open")',
    ])


def finish_holder(proc):
    _, err = proc.communicate(timeout=JOIN_TIMEOUT)
    assert proc.returncode == 0, err
