#!/usr/bin/env python3
"""Drives the gateway page's guide in headless Chromium through chromedriver.

usage: serve_guide_browser.py BASE_URL SCREENSHOT.png

For a gateway whose store holds a guide on 9.1, 9.2 and 3.1 (events of
half an hour titled "NAME #i") and none on its other channels: at a
phone's width and a desktop's, checks the line-up's now and next, the
grid's rows and the current time's mark, that the grid scrolls across
inside its own box while the page does not, and that a tap on an event
shows its description with a place for its actions, and when each
multiplex was last read. Saves a screenshot
of each width (SCREENSHOT, SCREENSHOT-desktop.png), of the event's
card (SCREENSHOT-event.png) and of the line-up at the top of the desktop
page (SCREENSHOT-lineup.png). Exits 0 when all holds, 77 when no browser
can be started here, 1 on a failed check.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import run_in_browser, wait_for  # noqa: E402


def check_width(d, base, width, height):
    d.window(width, height)
    d.go(base + "/")
    wait_for("the line-up", lambda: len(d.find_all("#lineup tr")) == 5, 60)
    wait_for("now and next on 9.1", lambda: d.script(
        "const r = document.querySelector('#lineup tr[data-key=\"9.1\"] .nownext');"
        "return r && r.querySelector('b.now') && r.querySelector('b.next')"), 60)
    nn = d.script("return [...document.querySelectorAll('#lineup tr')]"
                  ".map(r => [r.dataset.key, r.querySelector('.nownext').textContent])")
    by_key = dict(nn)
    assert by_key["9.1"].startswith("now RIVERTV #") and "next " in by_key["9.1"], nn
    assert "until" in by_key["3.1"] and "KBOX-HD #" in by_key["3.1"], nn
    assert by_key["11.1"] == "no guide", nn
    # The event on now is the one whose start is the last half hour's.
    now_title = d.script(
        "return document.querySelector('#lineup tr[data-key=\"9.1\"] b.now').textContent")
    rows = d.script("return [...document.querySelectorAll('#guide-grid .g-row[data-key]')]"
                    ".map(r => [r.dataset.key, r.querySelectorAll('.g-event').length,"
                    " r.querySelector('.g-none') ? r.querySelector('.g-none').textContent : ''])")
    assert [r[0] for r in rows] == ["3.1", "9.1", "9.2", "11.1", "605000000-4"], rows
    for key, events, none in rows:
        if key in ("3.1", "9.1", "9.2"):
            assert events >= 12, rows   # seven hours of half-hour events
        else:
            assert events == 0 and none == "no guide for this channel", rows
    # The current time's mark lies inside the 9.1 event shown as on now.
    geo = d.script(
        "const line = document.getElementById('guide-now').getBoundingClientRect();"
        "const on = [...document.querySelectorAll('.g-row[data-key=\"9.1\"] .g-event.on-now')];"
        "const r = on.length ? on[0].getBoundingClientRect() : null;"
        "return [line.left, r && r.left, r && r.right, on.length,"
        " on.length ? on[0].querySelector('.g-title').textContent : '',"
        " document.getElementById('guide-now').hidden]")
    line, left, right, count, title, hidden = geo
    assert not hidden and count == 1, geo
    # An event's box stops 2 px short of its end, which the line reaches
    # in an event's last half minute.
    assert left - 1 <= line <= right + 3, geo
    assert title == now_title, (title, now_title)
    # The grid scrolls across in its own box; the page itself does not.
    sizes = d.script(
        "const s = document.getElementById('guide-scroll');"
        "return [s.scrollWidth, s.clientWidth, document.documentElement.scrollWidth,"
        " window.innerWidth]")
    assert sizes[0] > sizes[1], sizes
    assert sizes[2] <= sizes[3], "the page is wider than the window: %s" % sizes
    # Scrolled so that the current time is in view.
    seen = d.script(
        "const s = document.getElementById('guide-scroll').getBoundingClientRect();"
        "const l = document.getElementById('guide-now').getBoundingClientRect();"
        "return l.left >= s.left && l.left <= s.right")
    assert seen, "the current time is scrolled out of view"
    # A channel's "no guide" stays in view, clear of the channels' column,
    # however far the grid is scrolled.
    was = d.script("return document.getElementById('guide-scroll').scrollLeft")
    for left in (0, 10 ** 6):
        d.script("document.getElementById('guide-scroll').scrollLeft = %d" % left)
        box = d.script(
            "const s = document.getElementById('guide-scroll').getBoundingClientRect();"
            "const c = document.querySelector('.g-row[data-key=\"11.1\"] .g-chan')"
            ".getBoundingClientRect();"
            "const n = document.querySelector('.g-row[data-key=\"11.1\"] .g-none')"
            ".getBoundingClientRect();"
            "return [n.left >= c.right && n.left < s.right && n.width > 0, n.left, c.right, s.right]")
        assert box[0], ("'no guide' out of view", left, box)
    # An event begun left of the view keeps its title in view, beside the
    # channels' column, while it lasts.
    label = d.script(
        "const s = document.getElementById('guide-scroll');"
        "const ev = [...document.querySelectorAll('.g-row[data-key=\"9.1\"] .g-event')]"
        ".find(e => e.offsetLeft > 0 && e.offsetWidth > 100);"
        "s.scrollLeft = ev.offsetLeft + 30;"
        "const c = document.querySelector('.g-row[data-key=\"9.1\"] .g-chan')"
        ".getBoundingClientRect();"
        "const e = ev.getBoundingClientRect();"
        "const l = ev.querySelector('.g-title').getBoundingClientRect();"
        "return [e.left < c.right, l.left >= c.right - 1, l.right <= e.right + 1,"
        " l.width > 0, l.left, c.right, e.left, e.right]")
    assert label[0], ("the event does not begin left of the view", label)
    assert label[1] and label[2] and label[3], ("its title is out of view", label)
    # The events that begin in view have their titles where they begin.
    starts = d.script(
        "const c = document.querySelector('.g-row[data-key=\"9.1\"] .g-chan')"
        ".getBoundingClientRect();"
        "return [...document.querySelectorAll('.g-row[data-key=\"9.1\"] .g-event')]"
        ".map(e => [e.getBoundingClientRect().left,"
        " e.querySelector('.g-title').getBoundingClientRect().left])"
        ".filter(([e, t]) => e > c.right + 10)")
    assert starts, "no event begins in view"
    for begins, title in starts:
        assert 0 <= title - begins <= 10, ("a title away from its event's start", starts)
    d.script("document.getElementById('guide-scroll').scrollLeft = %d" % was)
    # When each multiplex was last read: the two the store has, whole, and
    # the line-up's others not yet.
    wait_for("the multiplexes' status", lambda: len(d.find_all("#guide-status li")) == 4, 30)
    status = dict(d.script("return [...document.querySelectorAll('#guide-status li')]"
                           ".map(li => [li.dataset.frequency, li.textContent])"))
    assert status["189000000"].startswith("189 MHz read ") and \
        "whole · 2 ch, 48 events" in status["189000000"], status
    assert "whole · 1 ch, 24 events" in status["491000000"], status
    assert status["551000000"] == "551 MHz not read yet", status
    assert status["605000000"] == "605 MHz not read yet", status
    d.script("document.getElementById('guide-section').scrollIntoView()")


def check_popup(d):
    ev = d.find_all(".g-row[data-key=\"9.2\"] .g-event.on-now")
    assert ev, "no event on now on 9.2"
    # In the middle of the grid's box, clear of the channels' column.
    d.script("document.querySelector('.g-row[data-key=\"9.2\"] .g-event.on-now')"
             ".scrollIntoView({block: 'center', inline: 'center'})")
    d.click(ev[0])
    wait_for("the event's card", lambda: d.script(
        "return !document.getElementById('event-popup').hidden"), 10)
    card = d.script(
        "const p = document.getElementById('event-popup');"
        "return [document.getElementById('event-title').textContent,"
        " document.getElementById('event-desc').textContent,"
        " document.getElementById('event-when').textContent,"
        " p.dataset.key, p.dataset.channel,"
        " !!document.querySelector('#event-actions #event-close')]")
    title, desc, when, key, channel, close = card
    assert title.startswith("RIVER-2 #"), card
    assert desc == "Episode %s of RIVER-2" % title.split("#")[1], card
    assert "9.2 RIVER-2" in when, card
    assert key == "9.2" and channel == "0A0B0C0D-9.2" and close, card


def check_page(d, base, shot):
    check_width(d, base, 390, 844)   # a phone
    d.screenshot(shot)
    check_popup(d)
    d.screenshot(shot.replace(".png", "-event.png"))
    d.script("document.getElementById('event-close').click()")
    assert d.script("return document.getElementById('event-popup').hidden")
    check_width(d, base, 1280, 1000)
    # This gateway's guide is from its store, with no box answering: the
    # constellation says why it is empty.
    wait_for("the constellation's caption", lambda: d.script(
        "return document.getElementById('plot-note').textContent") ==
        "no tuner to show: no box answers", 10)
    d.screenshot(shot.replace(".png", "-desktop.png"))
    d.script("window.scrollTo(0, 0)")
    d.screenshot(shot.replace(".png", "-lineup.png"))
    return "ok: screenshots %s, -event, -desktop, -lineup" % shot


def main():
    return run_in_browser(check_page)


if __name__ == "__main__":
    sys.exit(main())
