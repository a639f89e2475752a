"""report.html of the hand-made runs, opened in headless Chromium."""

import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from rpleval import analysis, report, summary

PLOTS = ["delivery", "latency", "recovery", "control", "duty", "dodag"]


def _find(env: str, names: list[str]) -> str:
    path = os.environ.get(env) or next((p for p in map(shutil.which, names) if p), None)
    if not path:
        pytest.fail(f"{names[0]} not found: install it (scripts/setup.sh) or set {env}")
    return path


@pytest.fixture(scope="module")
def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = _find("RPL_EVAL_CHROMIUM", ["chromium", "chromium-browser"])
    profile = tempfile.mkdtemp(prefix="rpl-eval-chromium-")
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")     # Chromium refuses to run as root inside its sandbox
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(_find("RPL_EVAL_CHROMEDRIVER", ["chromedriver"])), options=opts)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def _open(browser, run_dir):
    a = analysis.analyze(run_dir, analysis.Options(scenario=str(run_dir / "scenario.toml")
                                                  if (run_dir / "scenario.toml").exists() else None))
    s = summary.write(a)
    path = report.write(a, s, run_dir)
    browser.get_log("browser")                # drop what earlier pages logged
    browser.get(path.resolve().as_uri())
    errors = [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []
    images = browser.execute_script(
        "return Array.from(document.images).map(i => [i.closest('figure').id, i.complete, i.naturalWidth,"
        " i.getAttribute('src').slice(0, 22)])")
    for fig, complete, width, src in images:
        assert complete and width > 100, fig
        assert src == "data:image/png;base64,", fig
    assert browser.find_elements(By.CSS_SELECTOR, "script[src], link[href], iframe") == []
    return s, {fig for fig, *_ in images}


def _rows(browser, cls):
    return browser.find_elements(By.CSS_SELECTOR, f"table.{cls} tbody tr")


def test_report_shows_every_plot_and_table(browser, run_copy):
    s, figs = _open(browser, run_copy("current"))
    assert figs == {f"fig-{p}" for p in PLOTS}
    for sid in ["summary", "nodes", *PLOTS, "problems"]:
        assert browser.find_element(By.ID, sid).is_displayed()
    assert len(_rows(browser, "nodes")) == 4
    assert len(_rows(browser, "reboots")) == 2
    summary_text = browser.find_element(By.CSS_SELECTOR, "table.summary").text
    assert "10 / 5 / 5" in summary_text
    assert "never: m3-4" in summary_text


@pytest.mark.parametrize("name,absent", [
    ("testbed", {"duty"}),
    ("legacy", {"latency", "control"}),
])
def test_report_says_what_it_could_not_plot(browser, run_copy, name, absent):
    s, figs = _open(browser, run_copy(name))
    assert figs == {f"fig-{p}" for p in PLOTS if p not in absent}
    problems = browser.find_element(By.ID, "problems").text
    for m in s["not_computed"]:
        assert m["figure"] in problems
    for p in absent:
        assert browser.find_element(By.ID, p).find_elements(By.CSS_SELECTOR, "p.note")
