#!/usr/bin/env python3
"""Drives the gateway page's recordings in headless Chromium.

usage: record_browser.py BASE_URL SCREENSHOT.png

For a gateway of one box with one tuner and a line-up of 9.1 and 9.2 (one
multiplex), 3.1 and 5.1 (two others): records 9.1 with its row's button and sees
it listed and then recording; asks for 3.1, which the one tuner cannot
take, and sees the refusal name recording 1 and the row marked; records
9.2, which shares the tuner; once the guide of the recorded multiplex is
in, records a coming event of 9.2 from its card; stops recording 1 with
its button and sees it partial. Saves screenshots of the list with the
clash (SCREENSHOT) and after the stop (SCREENSHOT-stopped.png). Exits 0
when all holds, 77 when no browser can be started here, 1 on a failed
check.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import run_in_browser, wait_for  # noqa: E402


def rows(d):
    return d.script(
        "return [...document.querySelectorAll('#recordings tr')].map(r =>"
        " [r.dataset.id, r.cells[1].textContent, r.cells[2].textContent,"
        "  r.querySelector('.state').textContent, r.className,"
        "  (r.querySelector('.why') || {}).textContent || ''])")


def state_of(d, rid):
    for r in rows(d):
        if r[0] == str(rid):
            return r[3]
    return None


def click_record(d, key):
    d.script("document.querySelector('#lineup button.record[data-key=\"%s\"]')"
             ".click()" % key)


def check(d, base, shot):
    d.window(1100, 1400)
    d.go(base + "/")
    wait_for("the line-up's record buttons", lambda: len(
        d.find_all("#lineup button.record")) == 4, 60)
    assert not d.find_all("#recordings tr")
    assert d.script("return !document.getElementById('rec-empty').hidden")

    click_record(d, "9.1")
    wait_for("recording 1 listed", lambda: state_of(d, 1), 10)
    note = d.text(d.find_all("#rec-note")[0])
    assert note.startswith("Scheduled #1: 9.1"), note
    wait_for("recording 1 recording", lambda: state_of(d, 1) == "recording", 30)

    click_record(d, "3.1")
    wait_for("the refusal", lambda: "Not scheduled" in d.text(d.find_all("#rec-note")[0]), 10)
    note = d.text(d.find_all("#rec-note")[0])
    assert "#1 9.1" in note and "tuners" in note, note
    assert d.script("return document.getElementById('rec-note').className") == "refused"
    wait_for("recording 1 marked", lambda: [r for r in rows(d)
                                             if r[0] == "1" and "clash" in r[4]], 10)
    assert len(rows(d)) == 1, rows(d)
    d.script("document.getElementById('recordings-section').scrollIntoView()")
    d.screenshot(shot)

    click_record(d, "9.2")
    wait_for("recording 2, sharing the tuner", lambda: state_of(d, 2), 10)

    # The recorded multiplex's guide comes in with its stream.
    def coming():
        d.script("refreshGuide()")
        return d.script(
            "const now = Date.now() / 1000;"
            "const g = guide && guide.channels.find(c => c.key === '9.2');"
            "return g && g.events.find(e => e.start > now + 600) ? 1 : 0")
    wait_for("9.2's guide", coming, 90)
    title = d.script(
        "const now = Date.now() / 1000;"
        "const c = guide.channels.find(c => c.key === '9.2');"
        "const e = c.events.find(e => e.start > now + 600);"
        "showEvent(c, e); return e.title")
    assert d.find_all("#event-actions #event-record"), "no record button on the card"
    d.click(d.find_all("#event-record")[0])
    wait_for("the event's recording", lambda: [r for r in rows(d) if r[2] == title], 10)
    assert d.script("return document.getElementById('event-popup').hidden")
    event_row = [r for r in rows(d) if r[2] == title][0]
    assert event_row[1] == "9.2" and event_row[3] == "scheduled", event_row

    d.script("document.querySelector('#recordings tr[data-id=\"1\"] button.cancel').click()")
    wait_for("recording 1 stopped", lambda: state_of(d, 1) == "partial", 20)
    why = [r for r in rows(d) if r[0] == "1"][0][5]
    assert "cancelled" in why, why
    links = d.script("return [...document.querySelectorAll("
                     "'#recordings tr[data-id=\"1\"] a')].map(a => a.getAttribute('href'))")
    assert links == ["/recordings/1.ts"], links
    d.script("document.getElementById('recordings-section').scrollIntoView()")
    d.screenshot(shot[:-4] + "-stopped.png")


def main():
    return run_in_browser(check)


if __name__ == "__main__":
    sys.exit(main())
