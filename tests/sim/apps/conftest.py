import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
RPL_SIM = Path(os.environ.get("RPL_SIM", ROOT / "build/host/sim/rpl-sim"))
IMAGES = Path(os.environ.get("RPL_SIM_IMAGES", ROOT / "build/host/images"))
sys.path.insert(0, str(HERE))


def run_sim(scenario: Path, out: Path, *args: str) -> Path:
    """Runs rpl-sim as a user would; the output directory."""
    if not RPL_SIM.exists():
        pytest.fail(f"build the simulator and the images first (make build): {RPL_SIM}")
    res = subprocess.run([str(RPL_SIM), "run", str(scenario), "--out", str(out), "--images", str(IMAGES),
                          "--quiet", *args], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr + res.stdout
    return out
