"""How far a percentile estimate lies from the rank it stands for: the
measure of the t-digest's documented error bound."""

import bisect


def rank_error(ordered, p, estimate):
    """How far the estimate's rank lies from the one p asks for, as a share
    of the values (ties give the estimate a range of ranks)."""
    want = p / 100 * (len(ordered) - 1)
    below = bisect.bisect_left(ordered, estimate)
    at_most = bisect.bisect_right(ordered, estimate)
    return max(0.0, want - at_most, below - 1 - want) / len(ordered)
