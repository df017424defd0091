#!/usr/bin/env python3
"""Drives a series rule on the gateway page in headless Chromium.

usage: record_series_browser.py BASE_URL SCREENSHOT.png

For a gateway of one box with one tuner whose guide shows "Harbour Lights"
on 9.1 three times from two hours on (the third a repeat), and recording 1
of 3.1 over the first showing: opens the first showing's card, records the
series with its button, and sees the note count two showings and name the
one the tuner cannot take, the rule listed with its clash and the pick's
row marked; cancels recording 1 and sees the clash go; ends the rule and
sees its picks go. Saves a screenshot with the clash (SCREENSHOT). Exits 0
when all holds, 77 when no browser can be started here, 1 on a failed
check.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import run_in_browser, wait_for  # noqa: E402


def rows(d, body):
    return d.script(
        "return [...document.querySelectorAll('#%s tr')].map(r =>"
        " [r.dataset.id, [...r.cells].map(c => c.textContent), r.className])" % body)


def check(d, base, shot):
    d.window(1100, 1600)
    d.go(base + "/")

    def showing():
        d.script("refreshGuide()")
        return d.script(
            "const c = guide && guide.channels.find(c => c.key === '9.1');"
            "return c ? c.events.filter(e => e.title === 'Harbour Lights').length : 0")
    wait_for("the guide's showings", lambda: showing() >= 2, 60)
    wait_for("recording 1 listed", lambda: rows(d, "recordings"), 10)
    d.script(
        "const c = guide.channels.find(c => c.key === '9.1');"
        "showEvent(c, c.events.find(e => e.title === 'Harbour Lights'))")
    assert d.script("return !document.getElementById('event-series').hidden")
    d.click(d.find_all("#event-series")[0])

    wait_for("the rule's note", lambda: "Series rule" in d.text(d.find_all("#rec-note")[0]), 10)
    note = d.text(d.find_all("#rec-note")[0])
    assert "Harbour Lights" in note and "on 9.1" in note, note
    assert "2 showings picked" in note, note
    assert "clashes with #1" in note, note
    wait_for("the rule listed", lambda: rows(d, "series"), 10)
    rule = rows(d, "series")[0]
    assert rule[1][1] == "Harbour Lights" and rule[1][2] == "9.1", rule
    assert rule[1][3] == "new only", rule
    assert rule[1][4].startswith("2") and "1 clash" in rule[1][4], rule
    assert "clash" in rule[2], rule
    picks = [r for r in rows(d, "recordings") if "series rule" in r[1][2]]
    assert len(picks) == 2, rows(d, "recordings")
    marked = [r for r in picks if "clash" in r[2]]
    assert len(marked) == 1 and "clashes with #1" in marked[0][1][4], picks
    d.script("document.getElementById('recordings-section').scrollIntoView()")
    d.screenshot(shot)
    # On a phone the lists stay inside their card, and the page is no wider
    # than the window.
    d.window(390, 1600)
    fit = d.script(
        "const s = document.getElementById('recordings-section').getBoundingClientRect();"
        "const cancel = [...document.querySelectorAll('#recordings-section button.cancel')]"
        ".map(b => b.getBoundingClientRect()).filter(b => b.width > 0);"
        "return [cancel.length, cancel.every(b => b.right <= s.right),"
        " document.documentElement.scrollWidth <= window.innerWidth]")
    assert fit[0] == 4 and fit[1] and fit[2], ("the lists pass their card on a phone", fit)
    d.script("document.getElementById('recordings-section').scrollIntoView()")
    d.screenshot(shot[:-4] + "-phone.png")
    d.window(1100, 1600)

    # With recording 1 gone the pick has its tuner.
    d.script("document.querySelector('#recordings tr[data-id=\"1\"] button.cancel').click()")
    wait_for("the clash gone", lambda: not [
        r for r in rows(d, "recordings") if "clash" in r[2]], 15)
    assert "clash" not in rows(d, "series")[0][2], rows(d, "series")

    d.script("document.querySelector('#series button.cancel').click()")
    wait_for("the rule and its picks gone", lambda: not rows(d, "series") and not [
        r for r in rows(d, "recordings") if "series rule" in r[1][2]], 15)
    assert d.script("return document.getElementById('series-part').hidden")


def main():
    return run_in_browser(check)


if __name__ == "__main__":
    sys.exit(main())
