"""Small statistics over figures: descriptions and Student's t intervals."""

from __future__ import annotations

import math

import numpy as np
from scipy import stats


def describe(values) -> dict:
    v = np.asarray([x for x in values if x is not None], dtype=float)
    if v.size == 0:
        return {"n": 0, "mean": None, "median": None, "p95": None, "min": None, "max": None}
    return {
        "n": int(v.size),
        "mean": _round(v.mean()),
        "median": _round(np.median(v)),
        "p95": _round(np.percentile(v, 95)),
        "min": _round(v.min()),
        "max": _round(v.max()),
    }


def _round(x) -> float:
    # Sums of log time stamps carry binary noise far below their microseconds.
    return round(float(x), 9)


def t_interval(values, level: float = 0.95) -> dict:
    """Mean and its two-sided Student's t confidence interval (None where undefined)."""
    v = np.asarray([x for x in values if x is not None], dtype=float)
    out = {"n": int(v.size), "mean": None, "ci_low": None, "ci_high": None, "sd": None}
    if v.size == 0:
        return out
    mean = float(v.mean())
    out["mean"] = mean
    if v.size < 2:
        return out
    sd = float(v.std(ddof=1))
    out["sd"] = sd
    half = float(stats.t.ppf(0.5 + level / 2, v.size - 1)) * sd / math.sqrt(v.size)
    out["ci_low"] = mean - half
    out["ci_high"] = mean + half
    return out


def ratio(num: int, den: int) -> float | None:
    return num / den if den else None
