"""A source rebooted with the restore marker on the line of four, in every
configuration: the restore builds rebuild its neighbours and DAG at boot
(uid: once two neighbours have confirmed them) and its datagrams go on
through a parent; a reboot without the marker starts fresh; the sink never
rebuilds; the baseline and legacy builds leave the flash alone."""

import pytest

from conftest import SINK, run_line

NODE, PARENT, CHILD = 3, 2, 4
RESTORED_AT, PLAIN_AT, SINK_AT = 120.0, 200.0, 240.0
ACTIONS = f"""
[[action]]
at = {RESTORED_AT}
node = {NODE}
type = "reboot"
restore = true

[[action]]
at = {PLAIN_AT}
node = {NODE}
type = "reboot"

[[action]]
at = {SINK_AT}
node = {SINK}
type = "reboot"
restore = true
"""
RESTORING = ("uid", "restore")
# From a reset to the application's first status report: the platform's
# start-up (about 1.7 s) and one reporting period.
FIRST_REPORT_S = 3.0


@pytest.fixture(scope="module", params=["uid", "restore", "baseline", "legacy"])
def run(request, tmp_path_factory):
    return run_line(tmp_path_factory.mktemp(request.param), request.param, ACTIONS, 280)


def first_report(run, node, after):
    reports = run.reports(node, after)
    assert reports, f"m3-{node} printed no status report after {after} s"
    return reports[0]


def preferred(report):
    """The address of the preferred parent a report names, or None."""
    for text in report.texts("PARENT"):
        fields = text.split(";")
        if fields[7] == "1":
            return fields[1]
    return None


def test_the_actions_reset_the_nodes_and_write_the_marker(run):
    assert run.boots(NODE)[1:] == [RESTORED_AT, PLAIN_AT]
    assert run.boots(SINK)[1:] == [SINK_AT]
    marked = [(float(t), n) for t, n, what in run.events if what == "flash written from outside at offset 0"]
    assert marked == [(RESTORED_AT, f"m3-{NODE}"), (SINK_AT, f"m3-{SINK}")]


def test_a_restored_source_has_its_neighbours_and_dag_before_any_dio(run):
    if run.config not in RESTORING:
        pytest.skip("no restore in this configuration")
    report = next(r for r in run.reports(NODE, RESTORED_AT) if r.texts("PARENT"))
    assert report.t < RESTORED_AT + FIRST_REPORT_S
    parents = {text.split(";")[1] for text in report.texts("PARENT")}
    assert parents == {"fe80::2", "fe80::4"}, report.records
    assert preferred(report) == "fe80::2"
    assert report.texts("DEFAULT")[0].startswith("DEFAULT;fe80::2;")
    # Nobody around sent a DIO since the reboot: the state came from the store.
    for node in (PARENT, CHILD):
        assert run.said(node, "DIO", RESTORED_AT, report.t) == [], node
    if run.config == "uid":
        # ... after both neighbours answered the node's UID request.
        answers = run.said(PARENT, "UID", RESTORED_AT, report.t) + run.said(CHILD, "UID", RESTORED_AT, report.t)
        assert len(answers) == 2


def test_without_a_restore_the_source_starts_with_nothing(run):
    if run.config in RESTORING:
        pytest.skip("restores in this configuration")
    report = first_report(run, NODE, RESTORED_AT)
    assert report.texts("PARENT") == []
    assert [k for k, _ in report.records if k == "DAG"] == []


def test_the_restored_sources_datagrams_reach_the_sink_through_a_parent(run):
    if run.style != "current":
        pytest.skip("the legacy sink logs no sender")
    with_parent = next(r for r in run.reports(NODE, RESTORED_AT) if preferred(r) is not None)
    sent = [(line.t, line.text.split(";")[3]) for line in run.lines[NODE]
            if with_parent.t <= line.t < PLAIN_AT - 2 and line.text.startswith("DATA;send;")]
    received = {line.text.split(";")[3] for line in run.lines[SINK]
                if line.text.startswith("DATA;recv;fd00::3;")}
    # Once the node has a parent, and its parent the routes, every datagram arrives ...
    settled = [seq for t, seq in sent if t >= with_parent.t + 10]
    assert len(settled) > 50 and all(seq in received for seq in settled)
    if run.config in RESTORING:
        # ... and a restored node has its parent at once, and its very first datagrams arrive.
        assert with_parent.t < RESTORED_AT + FIRST_REPORT_S
        assert all(seq in received for _, seq in sent[:3]), sent[:3]


def test_a_reboot_without_the_marker_starts_fresh(run):
    report = first_report(run, NODE, PLAIN_AT)
    assert report.texts("PARENT") == []
    assert report.texts("DEFAULT") == ["DEFAULT;0;0;0" if run.style == "current" else "ROUTE,default,0"]


def test_the_sink_never_rebuilds(run):
    if run.config not in RESTORING:
        pytest.skip("no restore in this configuration")
    report = first_report(run, SINK, SINK_AT)
    assert report.texts("NEIGHBOR") == [] and report.texts("PARENT") == []
    # It asked nobody for a UID.
    assert run.said(PARENT, "UID", SINK_AT) == []


def test_only_the_restore_builds_touch_the_flash(run):
    for node, row in run.flash.items():
        programmed = int(row["bytes_programmed"])
        erased = int(row["sectors_erased"]) + int(row["subsectors_erased"]) + int(row["bulk_erases"])
        if run.config in RESTORING:
            # Every node records; the boots after the first find the store in use and erase.
            assert programmed > 0, node
            assert (erased > 0) == (node in (f"m3-{NODE}", f"m3-{SINK}")), node
            # Only the store's sectors: the marker's and those of the shared areas and eight slots.
            for r in row["programmed_ranges"].split():
                begin, end = (int(x, 16) for x in r.split("-"))
                assert end <= 0x90000, (node, r)
        else:
            assert programmed == 0 and erased == 0, node
