#!/usr/bin/python3
# Drives headless Chromium against a rendered web map: serves OUTDIR on a free loopback port, writes and
# moves a player in players.json, and checks that every request succeeds, that the tiles show, that the
# player's marker appears where the player is and follows it, that the pointer shows world coordinates and
# that the sector grid can be switched on. Saves a screenshot. Exit status: 0 passed, 1 failed, 3 a
# package is missing.
#
#   webmap_browser.py OUTDIR SCREENSHOT NAME X,Z X2,Z2
#   webmap_browser.py --url URL MOVEFILE SCREENSHOT NAME X,Z X2,Z2
#
# With --url the page is the one a running server serves at URL, with its own players.json: the script
# creates MOVEFILE once the marker stands at X,Z, and the caller then moves the player to X2,Z2.
import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

DEADLINE_S = 20  # for each thing waited for


def missing(what):
    print("missing: %s" % what)
    sys.exit(3)


def fail(what):
    print("FAILED: %s" % what)
    sys.exit(1)


served_url = None
if sys.argv[1] == "--url":
    served_url, move_file = sys.argv[2:4]
    screenshot, name, first, second = sys.argv[4:8]
    outdir = None
else:
    outdir, screenshot, name, first, second = sys.argv[1:6]
first = [float(v) for v in first.split(",")]
second = [float(v) for v in second.split(",")]

chromium = shutil.which("chromium")
if not chromium:
    missing("chromium (install Debian's chromium package)")
chromedriver = shutil.which("chromedriver")
if not chromedriver:
    missing("chromedriver (install Debian's chromium-driver package)")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError:
    missing("selenium (install Debian's python3-selenium package)")

failed = []  # requests answered with an error


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def send_response(self, code, message=None):
        if code >= 400:
            failed.append("%d %s" % (code, self.path))
        super().send_response(code, message)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def write_players(x, z):
    data = json.dumps({"players": [{"name": name, "x": x, "y": 3.0, "z": z}]})
    tmp = os.path.join(outdir, ".players.json.tmp")
    with open(tmp, "w") as f:
        f.write(data)
    os.replace(tmp, os.path.join(outdir, "players.json"))


def wait_for(what, script):
    end = time.monotonic() + DEADLINE_S
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        if time.monotonic() > end:
            fail("%s (waited %d s)" % (what, DEADLINE_S))
        time.sleep(0.1)


def move_player(x, z):
    if served_url:
        open(move_file, "w").close()
    else:
        write_players(x, z)


server = None
if served_url:
    url = served_url
else:
    write_players(first[0], first[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=outdir))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/index.html" % server.server_address[1]

profile = tempfile.mkdtemp(prefix="cubeyard-chromium-")
options = webdriver.ChromeOptions()
options.binary_location = chromium
for arg in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--window-size=900,700",
            "--user-data-dir=" + profile]:
    options.add_argument(arg)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
try:
    driver.set_page_load_timeout(DEADLINE_S)
    driver.set_script_timeout(DEADLINE_S)
    driver.get(url)

    # Every tile asked for is loaded and shown.
    wait_for("the tiles to load", """
        var s = window.cubeyardMap;
        if (!s || !s.map) return null;
        var imgs = document.querySelectorAll('img.leaflet-tile');
        if (imgs.length === 0) return null;
        for (var i = 0; i < imgs.length; i++)
            if (!imgs[i].complete || imgs[i].naturalWidth !== 256) return null;
        return imgs.length;""")

    marker_at = """
        var m = window.cubeyardMap.markers[arguments[0]];
        if (!m) return null;
        var ll = m.getLatLng();
        var label = m.getTooltip() && m.getTooltip().getElement();
        if (!label || label.textContent !== arguments[0]) return null;
        // On the player's node column: lng X..X+1, lat Z..Z+1, and drawn at that place of the map.
        if (Math.floor(ll.lng) !== Math.floor(arguments[1] + 0.5) ||
            Math.floor(ll.lat) !== Math.floor(arguments[2] + 0.5)) return null;
        var p = window.cubeyardMap.map.latLngToContainerPoint(ll);
        var box = m.getElement().getBoundingClientRect();
        var mapBox = document.getElementById('map').getBoundingClientRect();
        var cx = box.left + box.width / 2 - mapBox.left, cy = box.top + box.height / 2 - mapBox.top;
        return Math.abs(cx - p.x) < 2 && Math.abs(cy - p.y) < 2 ? [ll.lng, ll.lat] : null;"""
    wait_for("the marker at %s" % first, "return (function(){" + marker_at + "}).apply(null, arguments)"
             .replace("arguments)", "[%s, %f, %f])" % (json.dumps(name), first[0], first[1])))

    # The player moves: the marker follows.
    move_player(second[0], second[1])
    wait_for("the marker to move to %s" % second, "return (function(){" + marker_at + "}).apply(null, arguments)"
             .replace("arguments)", "[%s, %f, %f])" % (json.dumps(name), second[0], second[1])))

    # World coordinates under the pointer.
    map_element = driver.find_element(By.ID, "map")
    ActionChains(driver).move_to_element_with_offset(map_element, 37, 23).perform()
    expected = driver.execute_script("""
        var r = document.getElementById('map').getBoundingClientRect();
        var ll = window.cubeyardMap.map.containerPointToLatLng(
            [r.width / 2 + 37, r.height / 2 + 23]);
        return 'X ' + Math.floor(ll.lng) + '  Z ' + Math.floor(ll.lat);""")
    shown = wait_for("the pointer's coordinates", "return document.getElementById('pointer').textContent")
    if shown != expected:
        fail("the pointer shows %r, expected %r" % (shown, expected))

    # The sector grid, off at first, is switched on by its box in the layer control.
    if driver.execute_script("return document.querySelectorAll('canvas').length") != 0:
        fail("the sector grid is on before it is asked for")
    driver.find_element(By.CSS_SELECTOR, ".leaflet-control-layers-overlays input").click()
    wait_for("the sector grid", "return document.querySelectorAll('.leaflet-layer canvas').length")

    driver.save_screenshot(screenshot)
    errors = driver.execute_script("return window.cubeyardMap.tileErrors")
    if served_url:
        # Whatever the server answered with an error shows in the browser's own record of its requests.
        failed = driver.execute_script("""
            return performance.getEntriesByType('resource').filter(function(e) {
                return e.responseStatus !== undefined && e.responseStatus >= 400;
            }).map(function(e) { return e.responseStatus + ' ' + e.name; });""")
    if failed or errors:
        fail("failed requests: %s; tile errors: %s" % (failed, errors))
    print("ok: tiles loaded, marker at %s moved to %s, pointer %r" % (first, second, shown))
finally:
    driver.quit()
    if server:
        server.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
