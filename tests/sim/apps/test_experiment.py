"""The experiment's grid (scenarios/grid.toml) for a few virtual minutes in
the baseline and the legacy configuration, through the analysis: every
datagram sent is received or counted as lost, and the placement gives the
default builds several hops and the legacy builds one."""

import json
import subprocess
import sys

import pytest

import consolelog
from conftest import ROOT, run_sim

GRID = ROOT / "scenarios/grid.toml"
MINUTES = 3
SINK = consolelog.SINK


@pytest.fixture(scope="module", params=["baseline", "legacy"])
def grid(request, tmp_path_factory):
    out = run_sim(GRID, tmp_path_factory.mktemp(request.param) / "run", "--config", request.param,
                  "--duration", str(MINUTES * 60))
    res = subprocess.run([sys.executable, str(ROOT / "tools/rpl-eval"), "analyze", str(out)],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr + res.stdout
    return request.param, out, json.loads((out / "summary.json").read_text())


def sends(out, style):
    lines = consolelog.read(out)
    return sum(1 for node, ls in lines.items() if node != SINK
               for line in ls if consolelog.kind(style, line.text) == "SEND")


def test_every_datagram_sent_is_received_or_lost(grid):
    config, out, summary = grid
    delivery = summary["network"]["delivery"]
    assert summary["run"]["config"] == config
    if config == "baseline":
        # Matched by source and sequence number; those sent within the
        # horizon of the end are left out of the ratio.
        assert delivery["sent"] + delivery["tail_excluded"] == sends(out, "current")
        assert delivery["received"] + delivery["lost"] == delivery["sent"]
        assert delivery["unmatched_receptions"] == 0 and delivery["duplicates"] == 0
    else:
        # The legacy sink logs a count: received never exceeds sent.
        assert delivery["sent"] == sends(out, "legacy")
        assert 0 < delivery["received"] <= delivery["sent"]
    assert 0 < delivery["delivery_ratio"] <= 1
    print(f"{config}: delivery {delivery['received']}/{delivery['sent']} = {delivery['delivery_ratio']:.3f}")


def test_the_default_builds_route_over_several_hops_the_legacy_builds_over_one(grid):
    config, out, _ = grid
    style = "current" if config == "baseline" else "legacy"
    parents = consolelog.preferred_parents(out, style)
    assert len(parents) == 24, "every source joined"
    if config == "baseline":
        # Parents taken from each node's last report with one need not form
        # one consistent tree; the chains that reach the sink suffice.
        depth = [d for d in consolelog.hop_counts(parents).values() if d is not None]
        assert max(depth) >= 3
        assert parents[25] != SINK, "the far corner (11.3 m away) is out of the sink's reach"
    else:
        assert all(p == SINK for p in parents.values())
