"""The index file as Index.open and the writes meet it: files that are not
an index, a damaged last commit, and another process keeping the file open
while a write waits to commit."""

import os
import struct
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import kest
from kest import _kest

HEADER_SIZE = 4096
COPY_OFFSET = 3584
BLOCK_SIZE = 262144
NOT_AN_INDEX = "index corrupted: invalid magic bytes \u2014 not a Kest index file"
FELL_BACK = "the last commit's metadata failed its checksum and the previous commit was loaded"
KEPT_OPEN = "another process has the index open"
JOIN_TIMEOUT = 60


def fresh_header_prefix(tmp_path, length):
    real = str(tmp_path / "real.kest")
    _kest.Index.create(real)
    with open(real, "rb") as f:
        return f.read(length)


@pytest.mark.parametrize("name, content, message", [
    ("empty", lambda tmp: b"", NOT_AN_INDEX),
    ("part of the magic", lambda tmp: b"KES", NOT_AN_INDEX),
    ("short text", lambda tmp: b"hello, world\n", NOT_AN_INDEX),
    ("long text", lambda tmp: b"x" * 10000, NOT_AN_INDEX),
    ("truncated header", lambda tmp: fresh_header_prefix(tmp, 100),
     "index corrupted: file header truncated: need 4096 bytes, got 100"),
])
def test_open_of_a_file_that_is_not_an_index_says_so(tmp_path, name, content, message):
    path = str(tmp_path / f"{name}.kest")
    with open(path, "wb") as f:
        f.write(content(tmp_path))
    with pytest.raises(ValueError) as error:
        _kest.Index.open(path)
    assert str(error.value) == message


def test_open_of_a_missing_file_is_an_io_error(tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        _kest.Index.open(str(tmp_path / "missing.kest"))


def damage_last_commit(path):
    """Flips a byte in the metadata block the header's active slot names."""
    with open(path, "r+b") as f:
        header = f.read(HEADER_SIZE)
        block_a, _, block_b, _, active = struct.unpack_from("<QQQQB", header, 16)
        offset = HEADER_SIZE + (block_b if active else block_a) * BLOCK_SIZE + 30
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))


def two_commits(path):
    index = _kest.Index.create(path)
    index.add({"_id": "first"})
    index.add({"_id": "second"})
    del index


def test_open_that_falls_back_to_the_previous_commit_warns_once(path):
    two_commits(path)
    damage_last_commit(path)
    with pytest.warns(RuntimeWarning, match=FELL_BACK) as caught:
        index = _kest.Index.open(path)
    assert len(caught) == 1 and path in str(caught[0].message)
    assert index.get("first") is not None
    assert index.get("second") is None
    index.add({"_id": "third"})
    del index
    # The open repaired the header: later opens load the previous commit's
    # successor plainly.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        index = _kest.Index.open(path)
    assert index.get("third") is not None and index.get("second") is None


def test_fallback_warning_raised_as_an_error_fails_the_open_and_closes_the_file(path):
    two_commits(path)
    damage_last_commit(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=FELL_BACK):
            _kest.Index.open(path)
    # No handle was left holding the file: another open writes at once.
    index = _kest.Index.open(path, write_timeout=0.0)
    index.add({"_id": "after"})
    assert index.get("first") is not None


def headers_around_the_last_commit(path):
    """Two commits; the header as it was before the second and after it."""
    index = _kest.Index.create(path)
    index.add({"_id": "first"})
    with open(path, "rb") as f:
        before = f.read(HEADER_SIZE)
    index.add({"_id": "second"})
    del index
    with open(path, "rb") as f:
        after = f.read(HEADER_SIZE)
    return before, after


def torn_in_the_first_sector(before, after):
    """The new root pointer landed; the active byte and the copy did not."""
    at = 16 + 16 * after[48]
    return before[:at] + after[at:at + 16] + before[at + 16:]


def active_bit_flipped_beside_an_older_copy(before, after):
    return after[:48] + bytes([after[48] ^ 1]) + after[49:COPY_OFFSET] + before[COPY_OFFSET:]


# The newest commit was loaded: a warning that it was lost would send the
# user to a backup over good data.
@pytest.mark.parametrize("tear", [torn_in_the_first_sector,
                                  active_bit_flipped_beside_an_older_copy])
def test_open_of_a_torn_or_damaged_header_that_loads_the_newest_commit_does_not_warn(path, tear):
    before, after = headers_around_the_last_commit(path)
    with open(path, "r+b") as f:
        f.write(tear(before, after))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        index = _kest.Index.open(path)
    assert index.get("first") is not None and index.get("second") is not None


def start_holder(path):
    """A process that keeps the index open until its stdin closes."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(kest.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import select
            import sys
            import kest
            index = kest.Index.open({path!r})
            print("open", flush=True)
            select.select([sys.stdin], [], [], {JOIN_TIMEOUT})
            """)],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "open", holder.stderr.read()
    return holder


def test_commit_gives_up_at_the_write_timeout_while_another_process_has_the_file_open(path):
    index = _kest.Index.create(path, mapping={"properties": {"title": {"type": "text"}}})
    holder = start_holder(path)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as error:
            index.add({"_id": "doc", "title": "hello"}, write_timeout=1.0)
        waited = time.monotonic() - started
        assert str(error.value).startswith(f"I/O error: {KEPT_OPEN}: the commit waited 1 s")
        assert 1.0 <= waited < 3.0
        assert index.count({"match_all": {}}) == 0
    finally:
        holder.communicate(input="", timeout=JOIN_TIMEOUT)
    # The same call again, once the other process is gone: one document.
    index.add({"_id": "doc", "title": "hello"}, write_timeout=1.0)
    assert index.count({"match_all": {}}) == 1
    del index
    assert _kest.Index.open(path).count({"match": {"title": "hello"}}) == 1


@pytest.mark.parametrize("give_up", [
    lambda index: index.add({"_id": "x"}),
    lambda index: index.admin.force_merge(),
], ids=["add", "merge"])
def test_commit_given_up_at_the_write_timeout_leaves_nothing_staged(path, give_up):
    index = _kest.Index.create(path)
    for name in ("a", "b", "c"):
        index.add({"_id": name})
    index.delete("b")
    holder = start_holder(path)
    try:
        index.set_write_timeout(0.5)
        with pytest.raises(RuntimeError, match=f"^I/O error: {KEPT_OPEN}: "):
            give_up(index)
    finally:
        holder.communicate(input="", timeout=JOIN_TIMEOUT)
    # The failed commit left nothing staged that a later one could carry:
    # the next commits, through another handle of the process (which shares
    # the writer) and through this one, store only their own documents and
    # the field the other one added.
    other = _kest.Index.open(path)
    other.add({"_id": "e", "extra": 5})
    index.add({"_id": "d"})
    del index, other
    reopened = _kest.Index.open(path)
    reopened.admin.force_merge()
    assert reopened.count({"match_all": {}}) == 4
    assert [reopened.get(name) is not None for name in "abcdex"] == [
        True, False, True, True, True, False]
    assert "extra" in reopened.mapping()["mappings"]["properties"]
