import shutil
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(HERE))

DATA = HERE / "data"


@pytest.fixture
def run_copy(tmp_path):
    """A writable copy of one of the hand-made runs under data/."""
    def copy(name: str) -> Path:
        dst = tmp_path / name
        shutil.copytree(DATA / name, dst)
        return dst
    return copy
