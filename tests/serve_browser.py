#!/usr/bin/env python3
"""Drives the gateway's page in headless Chromium through chromedriver.

usage: serve_browser.py BASE_URL SCREENSHOT.png

Loads the page, checks that both boxes and their tuners show, starts a
scan with the button, waits for the progress bar to reach the end and the
line-up to fill, and saves a screenshot. Exits 0 when all holds, 77 when
no browser can be started here, 1 on a failed check.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read()[:300]))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def start(self, chromium):
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=420,1800", "--no-first-run"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses root otherwise
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find_all(self, css):
        return [list(e.values())[0] for e in
                self.call("POST", self.s("/elements"),
                          {"using": "css selector", "value": css})]

    def text(self, element):
        return self.call("GET", self.s("/element/%s/text" % element))

    def click(self, element):
        self.call("POST", self.s("/element/%s/click" % element), {})

    def script(self, source):
        return self.call("POST", self.s("/execute/sync"),
                         {"script": source, "args": []})

    def window(self, width, height):
        self.call("POST", self.s("/window/rect"), {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def play(url, seconds):
    """Reads a stream for a while, as a player would."""
    end = time.time() + seconds
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            while time.time() < end and r.read(65536):
                pass
    except OSError:
        pass


def wait_for(what, check, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def run_in_browser(check):
    """Runs check(driver, BASE_URL, SCREENSHOT) from the command line's two
    arguments in headless Chromium through chromedriver, and gives the exit
    code: 0 when it holds (printing what it returns, or "ok"), SKIP when no
    browser can be started here, 1 when a check fails (after a screenshot
    of the page as it was, to SCREENSHOT)."""
    base, shot = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("skip: chromium and chromedriver are not installed")
        return SKIP
    port = free_port()
    proc = subprocess.Popen([chromedriver, "--port=%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    try:
        try:
            def up():
                try:
                    return d.call("GET", "/status") is not None
                except OSError:
                    return False
            wait_for("chromedriver", up, 60)
            d.start(chromium)
        except Exception as e:
            print("skip: the browser does not start here: %s" % e)
            return SKIP
        print(check(d, base, shot) or "ok")
        return 0
    except AssertionError as e:
        try:
            d.screenshot(shot)
        except Exception:
            pass
        print("FAIL: %s" % e)
        return 1
    finally:
        d.quit()
        proc.terminate()
        proc.wait()


def check_page(d, base, shot):
    d.go(base + "/")
    boxes = wait_for("two boxes", lambda: len(d.find_all(".box:not(.silent)")) == 2
                     and d.find_all(".box:not(.silent)"), 60)
    silent = d.find_all(".box.silent")
    assert len(silent) == 1 and "127.77.1.9" in d.text(silent[0]), \
        "the --box that does not answer is named"
    assert "1 address not answering" in d.text(d.find_all("#summary")[0])
    tuners = d.find_all(".box .tuner")
    assert len(tuners) == 4, "tuners shown: %d" % len(tuners)
    assert "tuner 0" in d.text(tuners[0]), d.text(tuners[0])
    ids = sorted(d.script("return [...document.querySelectorAll('.box:not(.silent)')]"
                          ".map(b => b.dataset.id)"))
    assert len(ids) == 2 and all(len(i) == 8 for i in ids), ids
    meters = d.find_all(".box .meter .fill")
    assert len(meters) == 12, "meters: %d" % len(meters)
    assert d.find_all("#lineup tr") == [], "line-up empty before the scan"

    d.click(d.find_all("#scan-button")[0])
    wait_for("the scan to start", lambda: d.script(
        "return +document.getElementById('scan-bar').dataset.total > 0"), 60)
    seen = set()

    def finished():
        done, total, width = d.script(
            "const b = document.getElementById('scan-bar');"
            "return [+b.dataset.done, +b.dataset.total, b.style.width]")
        seen.add(done)
        return done == total and width == "100%" and \
            not d.script("return document.getElementById('scan-button').disabled")
    wait_for("the progress bar to reach the end", finished, 180)
    assert len(seen) >= 2, "the bar moved: %s" % sorted(seen)
    rows = wait_for("the line-up to fill",
                    lambda: d.find_all("#lineup tr") or None, 60)
    # In channel order: 3.1 before 9.1 before 11.1, the cable programs
    # without a virtual channel after them.
    keys = d.script("return [...document.querySelectorAll('#lineup tr')]"
                    ".map(r => r.cells[0].textContent)")
    assert keys[:3] == ["3.1", "3.2", "3.3"], keys
    assert keys.index("9.1") < keys.index("11.1"), keys
    first = d.text(rows[0])
    assert "KBOX-HD" in first, first
    links = d.script("return [...document.querySelectorAll('#lineup a.play')]"
                     ".map(a => a.getAttribute('href'))")
    assert "/play/9.1.m3u" in links, links
    streams = d.script("return [...document.querySelectorAll('#lineup a.play')]"
                       ".map(a => a.dataset.stream)")
    assert "/stream/9.1" in streams, streams
    copies = d.script("return [...document.querySelectorAll('#lineup button.copy')]"
                      ".map(b => b.title)")
    assert any(c.endswith("/stream/9.1") for c in copies), copies
    assert "done" in d.text(d.find_all("#scan-text")[0]).lower()
    # Play 9.1 from the page's link; its tuner then shows a lock, its
    # meters fill and its constellation is drawn.
    player = threading.Thread(target=play, args=(base + "/stream/9.1", 12))
    player.start()
    busy = wait_for("a tuner streaming 9.1", lambda: d.script(
        "return [...document.querySelectorAll('.tuner .what')]"
        ".map(e => e.textContent).find(t => t.includes('stream 9.1')"
        " && t.includes('lock 8vsb'))"), 60)
    option = d.script(
        "const b = [...document.querySelectorAll('.tuner')]"
        ".find(t => t.textContent.includes('stream 9.1'));"
        "const v = b.closest('.box').dataset.id + '/' + b.dataset.tuner;"
        "const s = document.getElementById('plot-tuner'); s.value = v;"
        "s.dispatchEvent(new Event('change')); return v")

    def drawn():
        return d.script(
            "const c = document.getElementById('plot');"
            "const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 0; i < p.length; i += 4) n += p[i + 2] > 200;"
            "return n") > 50
    wait_for("the constellation of " + option, drawn, 60)
    # ss and snq show at once; seq climbs from 0 after the lock.
    wait_for("the meters of the streaming tuner (%s)" % busy, lambda: d.script(
        "return [...document.querySelectorAll('.meter .fill')]"
        ".filter(f => parseFloat(f.style.width) > 0).length") >= 3, 60)
    words = d.script("return [...document.querySelectorAll('.meter')]"
                     ".map(m => m.textContent).join('|')")
    assert "signal" in words and "symbol quality" in words, words
    assert "not graded" in words or "no lock" in words, words
    d.script("window.scrollTo(0, 0)")
    d.screenshot(shot)
    d.window(1280, 1000)
    d.screenshot(shot.replace(".png", "-desktop.png"))
    player.join()
    return "ok: %d programs, screenshot %s" % (len(rows), shot)


def main():
    return run_in_browser(check_page)


if __name__ == "__main__":
    sys.exit(main())
