"""The UID exchange when the node was off long enough for its child's state
to move on (the child lost its parent meanwhile): the child's answer
contradicts what was recorded, so nothing is rebuilt and the node starts as
after a fresh start: a DAG only from DIOs."""

import pytest

from conftest import run_line

NODE, PARENT, CHILD = 3, 2, 4
OFF_AT, OFF_S = 120.0, 60.0
ACTIONS = f"""
[[action]]
at = {OFF_AT}
node = {NODE}
type = "power_cycle"
off_s = {OFF_S}
restore = true
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return run_line(tmp_path_factory.mktemp("uid-cancel"), "uid", ACTIONS, 220)


def test_both_neighbours_answer_and_nothing_is_rebuilt(run):
    boot = OFF_AT + OFF_S
    assert run.boots(NODE)[1:] == [boot]
    assert len(run.said(PARENT, "UID", boot)) == 1 and len(run.said(CHILD, "UID", boot)) == 1
    first_dio = min(run.said(PARENT, "DIO", boot) + run.said(CHILD, "DIO", boot))
    with_parents = [r for r in run.reports(NODE, boot) if r.texts("PARENT")]
    assert with_parents and with_parents[0].t > first_dio
