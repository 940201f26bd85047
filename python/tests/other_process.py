"""Other processes with an index file open, for tests of what they do to this
process's writes (a commit waits until every other process has closed the
file, holding the write lock while it waits) and to what it still reads.

Tests wait for these processes to reach a state, never for time: a process
says when it has the file open, and a lock probe (another process, which
holds no lock of its own) tells when a commit waits for the others."""

import os
import subprocess
import sys
import threading

import kest

JOIN_TIMEOUT = 60

# Where the locks lie in the index file.
PENDING_BYTE = 49
RESERVED_BYTE = 50
SHARED_FIRST, SHARED_LENGTH = 51, 510

# Prints 1 once another process holds the pending byte for writing (a commit
# waiting for the other processes to close the file), or 0 when none did
# within the time given. The engine's locks belong to open file
# descriptions, which the lock query names no process for.
PROBE = f"""
import fcntl, os, struct, sys, time
path, deadline = sys.argv[1], time.monotonic() + float(sys.argv[2])
fd = os.open(path, os.O_RDWR)
layout = "hhqqi4x"  # struct flock
while True:
    asked = struct.pack(layout, fcntl.F_RDLCK, os.SEEK_SET, {PENDING_BYTE}, 1, 0)
    kind = struct.unpack(layout, fcntl.fcntl(fd, fcntl.F_OFD_GETLK, asked))[0]
    if kind == fcntl.F_WRLCK or time.monotonic() > deadline:
        print(1 if kind == fcntl.F_WRLCK else 0, flush=True)
        break
    time.sleep(0.001)
"""


def write_lock_owners(path, first_byte):
    """The ids of the processes (of those this one may inspect) that hold a
    write lock starting at first_byte on the file, from the locks that
    /proc/<pid>/fdinfo lists with each descriptor: "lock: 1: OFDLCK
    ADVISORY WRITE -1 <major:minor:inode> <first> <last>"."""
    inode = f":{os.stat(path).st_ino}"
    owners = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            descriptors = os.listdir(f"/proc/{pid}/fdinfo")
        except OSError:
            continue
        for fd in descriptors:
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    lines = info.read().splitlines()
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                if (fields[:1] == ["lock:"] and len(fields) >= 8 and fields[4] == "WRITE"
                        and fields[6].endswith(inode) and fields[7] == str(first_byte)):
                    owners.add(int(pid))
    return owners


def kest_env():
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env


def start(lines, ready="open"):
    """A Python process running the lines, returned once it printed `ready`."""
    proc = subprocess.Popen([sys.executable, "-c", "\n".join(lines)], env=kest_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == ready, proc.stderr.read()
    return proc


def run(lines):
    """Runs the lines in another Python process to their end."""
    proc = subprocess.run([sys.executable, "-c", "\n".join(lines)], env=kest_env(),
                          capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    assert proc.returncode == 0, proc.stderr


def read_line(proc, timeout=JOIN_TIMEOUT):
    """The next line the process writes, without its end; fails when none
    comes within the time (the process is then killed)."""
    got = []
    reader = threading.Thread(target=lambda: got.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        proc.kill()
        reader.join()
    assert got and got[0], f"no line within {timeout} s: {proc.communicate()[1]}"
    return got[0].strip()


def committing_process(path, timeout=JOIN_TIMEOUT):
    """Waits until a process's commit waits for the others to close the file
    and returns that process's id."""
    probe = subprocess.run([sys.executable, "-c", PROBE, path, str(timeout)],
                           capture_output=True, text=True, timeout=timeout + JOIN_TIMEOUT)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.strip() == "1", "no commit waited for the other processes"
    # It waits until this process closes the file, so it holds the byte still.
    owners = write_lock_owners(path, PENDING_BYTE)
    assert len(owners) == 1, owners
    return owners.pop()


def keep_file_open(path):
    """A process with the index open until its stdin closes."""
    return start([
        "import select, sys, kest",
        f"index = kest.Index.open({path!r})",
        'print("open", flush=True)',
        f"select.select([sys.stdin], [], [], {JOIN_TIMEOUT})",
    ])


def hold_write_lock(path, seconds=JOIN_TIMEOUT):
    """A process whose add holds the write lock while its commit waits, up to
    `seconds`, for this process to close the file; returned once the commit
    waits. It then gives up, having committed nothing (finish_holder), or
    commits once this process closed the file (it prints "committed")."""
    proc = start([
        "import kest",
        f"index = kest.Index.open({path!r})",
        f"index.set_write_timeout({seconds})",
        'print("open", flush=True)',
        "try:",
        '    index.add({"_id": "from-other-process"})',
        "except RuntimeError as e:",
        '    assert "another process has the index open" in str(e), e',
        "else:",
        '    print("committed", flush=True)',
    ])
    assert committing_process(path) == proc.pid
    return proc


def hold_reserved_byte(path):
    """A process that holds the write lock without committing, as a writer
    does while it builds segments: its shared lock and the reserved byte,
    until its stdin closes."""
    return start([
        "import fcntl, os, select, sys",
        f"fd = os.open({path!r}, os.O_RDWR)",
        f"fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, {SHARED_LENGTH}, {SHARED_FIRST})",
        f"fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, {RESERVED_BYTE})",
        'print("held", flush=True)',
        f"select.select([sys.stdin], [], [], {JOIN_TIMEOUT})",
    ], ready="held")


def finish_holder(proc):
    out, err = proc.communicate(input="", timeout=JOIN_TIMEOUT)
    assert proc.returncode == 0, err
    return out


def stop(proc):
    """Ends a holder at once (its locks go with it)."""
    proc.kill()
    proc.communicate(timeout=JOIN_TIMEOUT)


# Another process in the middle of a write (holding the write lock), and
# another process whose commit waits for this one to close the file: how to
# start and stop each, and the start of the message of a write refused
# meanwhile, which comes after the write timeout for the first and at once
# for the second.
WRITE_LOCK_HOLDERS = {
    "writing": (hold_reserved_byte, finish_holder, "another writer holds the lock"),
    "committing": (hold_write_lock, stop,
                   "I/O error: another process waits for this one to close the index file: "),
}
