#!/usr/bin/python3
"""End-to-end scenarios: the real tomekeep executable on a private X server (Xvfb), driven
through the accessibility tree (AT-SPI) and xdotool, checked by what the window shows, the
files it writes and the files on the SMB share and the stand-in Kobo.

Runs inside tools/with-test-peers.sh and tools/with-keyring.sh (ctest does that), with its
own HOME, APPDATA, XDG folders and TMPDIR. A screenshot of each scenario stays in --out.
    usage: e2e.py --exe build/app/tomekeep --maker build/tools/tomekeep-make-library --out DIR
                  --version MAJOR.MINOR.PATCH   (the project's version, as CMake knows it)
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HOSTILE = '<b>Bold</b> & "Q" $(touch pwned)'
BIG_TITLE = "The Long Voyage"
BIG_BYTES = 5_000_000
# Big enough that its copy takes many seconds here: quitting must not wait for it.
HUGE_TITLE = "An Ocean Crossing"
HUGE_BYTES = 20_000_000
QUIT_LIMIT_SECS = 10
# Waits for what the window shows: long, since CI runs this beside a full parallel test run;
# a wait ends as soon as the state is there.
WAIT_SECS = 45.0
# How long an input may go without a visible effect before it counts as lost (and only while
# the application answers meanwhile); the input is then sent again.
INPUT_PATIENCE_SECS = 15.0
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def log(*parts):
    print("[e2e]", *parts, flush=True)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, probe, timeout=WAIT_SECS, interval=0.1):
    """Polls probe() until it returns something truthy; that value is the answer."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the tree changes under our feet while the window works
            last_error = e
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


# ---------------------------------------------------------------- the peers' state

def snapshot(folder, into):
    """Copies the regular files, folders and links of a peer's folder, to put it back after
    the run: the device and the share are shared with other tests."""
    def copy(src, dst):
        if os.path.isfile(src) and not os.path.islink(src):
            shutil.copy2(src, dst)
    shutil.copytree(folder, into, symlinks=True, copy_function=copy)


def restore(folder, saved):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)
    for name in os.listdir(saved):
        src, dst = os.path.join(saved, name), os.path.join(folder, name)
        if os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, dst, symlinks=True)
        else:
            shutil.copy2(src, dst, follow_symlinks=False)


# ---------------------------------------------------------------- the X server and a11y bus

class Display:
    def __init__(self, scratch):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        check(number.strip(), "Xvfb reported no display")
        self.name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.name
        # The accessibility bus is started by the session bus, which has to know the display.
        subprocess.run(["dbus-update-activation-environment", f"DISPLAY={self.name}"], check=False)
        log("display", self.name)

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait(10)


def registry():
    import pyatspi  # imported late: it connects to the session bus on import
    return pyatspi


class A11y:
    """The window's accessibility tree, read again on every query."""

    def __init__(self):
        self.pyatspi = registry()
        # Started before the application, so Qt finds the accessibility bus at once.
        self.pyatspi.Registry.getDesktop(0).childCount

    def app(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == "Orvane Tomekeep":
                return child
        return None

    def all(self, root=None, role=None, name=None, showing=True):
        root = root or self.app()
        if root is None:
            return []
        found = []
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            try:
                states = node.getState()
                if showing and node is not root and not states.contains(self.pyatspi.STATE_SHOWING):
                    continue
                roles = (role,) if isinstance(role, str) else role
                if (role is None or node.getRoleName() in roles) and (name is None or node.name == name):
                    found.append(node)
                stack.extend(reversed([node.getChildAtIndex(i) for i in range(node.childCount)]))
            except Exception:
                continue
        return found

    def one(self, role=None, name=None, root=None, timeout=WAIT_SECS):
        return wait_for(f"{role} {name!r}", lambda: (self.all(root, role, name) or [None])[0], timeout)

    def texts(self, root=None, role="label"):
        return [n.name for n in self.all(root, role)]

    def window(self, title, timeout=WAIT_SECS):
        return wait_for(f"window {title!r}", lambda: self.find_window(title), timeout)

    def find_window(self, title):
        for node in self.all(None, None, title):
            if node.getRoleName() in ("dialog", "alert", "frame", "window", "file chooser"):
                return node
        return None

    def windows(self, title):
        return [n for n in self.all(None, None, title)
                if n.getRoleName() in ("dialog", "alert", "frame", "window")]

    def press(self, node):
        action = node.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("Press", "press", "click", "Toggle", "toggle"):
                action.doAction(i)
                return
        action.doAction(0)

    def click(self, node):
        """A real mouse click: a tool button's accessible press runs its action, and with it
        any dialog, before it answers."""
        x, y = self.centre(node)
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.2)  # the widget sees the pointer enter before the press
        xdotool("click", "1")

    def answers(self, node):
        """Whether the application's window thread answers a question now: extents are never
        cached on this side of the bus."""
        try:
            node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
            return True
        except Exception:
            return False

    def until(self, what, act, probe, frame, timeout=WAIT_SECS * 2):
        """Acts, then waits for probe() to see the effect. The act is repeated only when it
        demonstrably got lost: no effect after INPUT_PATIENCE_SECS although the window answered
        the accessibility bus (which it serves in the thread that handles input) after that
        time. A busy window is only waited for. The actions used here are safe to repeat: a
        second click on a blocked window or on a pending request does nothing."""
        deadline = time.monotonic() + timeout
        attempt = 1
        act()
        while True:
            try:
                return wait_for(what, probe, min(INPUT_PATIENCE_SECS, max(0.1, deadline - time.monotonic())))
            except Failure:
                if time.monotonic() >= deadline:
                    raise
            if not self.answers(frame):
                continue  # busy (or blocked): the input may still be queued
            try:
                value = probe()
            except Exception:
                value = None
            if value:
                return value
            attempt += 1
            log(f"no effect of the input for {what} after {INPUT_PATIENCE_SECS:.0f} s; attempt {attempt}")
            act()

    def choose(self, what, opener, entry, effect, frame):
        """Clicks opener() (a menu title, a combo box) until its popup shows entry(), then that
        entry until effect() holds, and returns effect()'s value."""
        def act():
            if not entry():
                self.click(opener())
                try:
                    wait_for(f"the popup holding {what}", entry, INPUT_PATIENCE_SECS)
                except Failure:
                    return  # the next attempt opens it again
            self.click(entry()[0])
        return self.until(what, act, effect, frame)

    def set_text(self, node, text):
        node.queryEditableText().setTextContents(text)

    def screen(self):
        """What the application shows, for a failure: its open windows by title, with the texts
        of any box or dialog among them, and the status line."""
        try:
            app = self.app()
        except Exception as e:
            return f"the accessibility tree did not answer ({e})"
        if app is None:
            return "no window of the application"
        shown = []
        for i in range(app.childCount):
            try:
                window = app.getChildAtIndex(i)
                if window is None or not window.getState().contains(self.pyatspi.STATE_SHOWING):
                    continue
                role = window.getRoleName()
                line = f"{role} {window.name!r}"
                if role in ("dialog", "alert"):
                    line += ": " + " | ".join(t for t in self.texts(window) if t)
                shown.append(line)
            except Exception:  # a window closing while it is read
                continue
        for bar in self.all(None, "status bar"):
            shown.append("status line: " + " | ".join(self.texts(bar)))
        return "; ".join(shown) or "no window showing"

    def centre(self, node):
        ext = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return ext.x + ext.width // 2, ext.y + ext.height // 2


def xdotool(*args, timeout=WAIT_SECS):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout).stdout.strip()


# ---------------------------------------------------------------- the application

class App:
    def __init__(self, exe, env, a11y):
        self.a11y = a11y
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.frame = a11y.window("Orvane Tomekeep", WAIT_SECS * 2)

    def status(self):
        labels = [n for n in self.a11y.all(None, "status bar")]
        for bar in labels:
            for label in self.a11y.all(bar, "label"):
                return label.name
        return None

    def menu(self, top, item, window):
        """Opens a menu entry with the mouse and returns the window it opens: the entry's action
        runs a dialog, and a press through the accessibility bus would wait for it to close."""
        self.focus()
        return self.a11y.choose(f"{top} → {item} → window {window!r}",
                                lambda: self.a11y.one("menu item", top),
                                lambda: self.a11y.all(None, "menu item", item),
                                lambda: self.a11y.find_window(window), self.frame)

    def click_for_window(self, node_fn, window, button="1"):
        """Clicks the node node_fn() finds until the window titled `window` opens; returns it."""
        def act():
            x, y = self.a11y.centre(node_fn())
            self.focus()
            xdotool("mousemove", str(x), str(y))
            time.sleep(0.2)  # the widget sees the pointer enter before the press
            xdotool("click", button)
        return self.a11y.until(f"window {window!r}", act, lambda: self.a11y.find_window(window), self.frame)

    def window_ids(self):
        """The application's visible X windows (a popup menu is one of its own)."""
        out = xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid))
        return set(out.split())

    def focus(self):
        """Gives the main window the keyboard (there is no window manager to do it)."""
        for wid in xdotool("search", "--onlyvisible", "--name", "^Orvane Tomekeep$").split():
            try:
                xdotool("windowfocus", "--sync", wid, timeout=INPUT_PATIENCE_SECS)
            except subprocess.TimeoutExpired:
                log("the main window did not take the focus")

    def exit(self):
        items = self.a11y.all(None, "menu item", "Exit", showing=False)
        check(items, "no File → Exit")
        self.a11y.press(items[0])
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("the application did not end after File → Exit")
        out = self.proc.stdout.read().decode(errors="replace")
        return self.proc.returncode, out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


# ---------------------------------------------------------------- the scenarios

class Scenarios:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        shutil.rmtree(self.out, ignore_errors=True)  # only this run's pictures
        os.makedirs(self.out)
        self.scratch = tempfile.mkdtemp(prefix="tomekeep-e2e-")
        self.env = dict(os.environ)
        for key in ("HOME", "APPDATA", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"):
            path = os.path.join(self.scratch, key.lower())
            os.makedirs(path, mode=0o700)
            self.env[key] = path
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self.env.pop("QT_ACCESSIBILITY", None)
        self.saved_peers = {}
        for key in ("TEST_KOBO_ONBOARD", "TEST_KOBO_TMP"):
            into = os.path.join(self.scratch, "peer-" + key.lower())
            snapshot(os.environ[key], into)
            self.saved_peers[os.environ[key]] = into
        self.version_file = os.path.join(os.environ["TEST_SITE_DIR"], "tomekeep", "version.txt")
        self.reset_site()
        self.settings_dir = os.path.join(self.env["APPDATA"], "com.orvane.Tomekeep")
        self.errors_log = os.path.join(self.settings_dir, "errors.log")
        self.display = Display(self.scratch)
        self.env["DISPLAY"] = self.display.name
        self.a11y = A11y()
        self.app = None

    def close(self):
        if self.app:
            self.app.kill()
        self.display.close()
        # Leave the peers as the run found them.
        for folder, saved in self.saved_peers.items():
            restore(folder, saved)
        shutil.rmtree(os.path.join(os.environ["TEST_SMB_DIR"], "e2e-library"), ignore_errors=True)
        self.reset_site(strict=False)
        subprocess.run(["bash", os.environ["TEST_SMBD2_CTL"], "stop"], check=False)
        shutil.rmtree(self.scratch, onerror=lambda f, path, e: (os.chmod(path, 0o700), f(path)))

    def reset_site(self, strict=True):
        """The site as the run started it, serving and without a version file, whatever an
        earlier test left: the first start checks it for updates, and an offer's box would take
        every click that follows."""
        if os.path.exists(self.version_file):
            os.remove(self.version_file)
        subprocess.run(["bash", os.environ["TEST_SITE_CTL"], "thaw"], check=False,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["bash", os.environ["TEST_SITE_CTL"], "start"], check=strict)

    def shot(self, name):
        path = os.path.join(self.out, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=False,
                       env=dict(os.environ, DISPLAY=self.display.name))
        log("screenshot", path)

    def start(self):
        self.app = App(self.args.exe, self.env, self.a11y)
        return self.app

    def log_lines(self):
        try:
            with open(self.errors_log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def settings(self):
        with open(os.path.join(self.settings_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    # -- fixtures on the peers

    def make_library(self):
        share = os.environ["TEST_SMB_DIR"]
        self.library_rel = "e2e-library"
        target = os.path.join(share, self.library_rel)
        shutil.rmtree(target, ignore_errors=True)
        books = [
            {"title": "Harbour Lights", "authors": ["Mira Castellane"], "series": "Coastline",
             "series_index": 2, "tags": ["sea"], "publisher": "Tidewater", "isbn": "9780000000002",
             "comments": "<p>Storms over the <b>harbour</b>.</p>",
             "timestamp": "2024-05-01 10:00:00.000000+00:00",
             "cover": {"width": 600, "height": 900, "color": [30, 90, 170]}, "formats": [{"format": "EPUB"}]},
            {"title": "Low Tide", "authors": ["Mira Castellane"], "series": "Coastline", "series_index": 1,
             "tags": ["sea"], "timestamp": "2024-05-02 10:00:00.000000+00:00",
             "cover": {"width": 600, "height": 900, "color": [200, 160, 40]}, "formats": [{"format": "EPUB"}]},
            {"title": "Granite Hours", "authors": ["Oskar Brandt"], "tags": ["mountains"],
             "timestamp": "2024-05-03 10:00:00.000000+00:00",
             "cover": {"width": 600, "height": 900, "color": [90, 140, 60]}, "formats": [{"format": "EPUB"}]},
            {"title": BIG_TITLE, "authors": ["Oskar Brandt"], "tags": ["sea"],
             "timestamp": "2024-05-04 10:00:00.000000+00:00",
             "cover": {"width": 600, "height": 900, "color": [150, 40, 90]},
             "formats": [{"format": "EPUB", "content": "", "size": BIG_BYTES}]},
            {"title": HUGE_TITLE, "authors": ["Oskar Brandt"], "tags": ["sea"],
             "timestamp": "2024-04-01 10:00:00.000000+00:00",
             "formats": [{"format": "EPUB", "content": "", "size": HUGE_BYTES}]},
            {"title": HOSTILE, "authors": ["Eve Quote"], "tags": ["odd"],
             "timestamp": "2024-05-05 10:00:00.000000+00:00",
             "cover": {"width": 600, "height": 900, "color": [240, 240, 240]}, "formats": [{"format": "EPUB"}]},
        ]
        spec = os.path.join(self.scratch, "library.json")
        with open(spec, "w", encoding="utf-8") as f:
            json.dump({"books": books}, f)
        subprocess.run([self.args.maker, spec, target], check=True, stdout=subprocess.DEVNULL)
        for root, dirs, files in os.walk(target):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        self.book_count = len(books)
        self.big_file = None
        for root, _, files in os.walk(target):
            for name in files:
                if name.endswith(".epub") and os.path.getsize(os.path.join(root, name)) == BIG_BYTES:
                    self.big_file = os.path.join(root, name)
        check(self.big_file, "the generator wrote no 5 MB book")

    def stock_device(self):
        onboard = os.environ["TEST_KOBO_ONBOARD"]
        for rel in ("Someone Else/Unrelated Tales.epub", "Other/Field Notes.epub"):
            path = os.path.join(onboard, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"PK not really a book")
        self.launches = os.path.join(onboard, ".adds/koreader/launches.log")

    # -- 1: first start

    def first_start(self):
        out = subprocess.run([self.args.exe, "--selftest"], capture_output=True, env=self.env, timeout=WAIT_SECS)
        expected = json.dumps({"version": self.args.version}, separators=(",", ":")).encode()
        check(out.returncode == 0 and out.stdout == expected,
              f"--selftest printed {out.stdout!r} (exit {out.returncode})")
        app = self.start()
        self.a11y.one("label", "No books")
        check(self.a11y.all(None, "combo box", "Books"), "browse picker not on Books")
        check(self.a11y.all(None, "combo box", "Newest"), "sort picker not on Newest")
        time.sleep(1.0)
        check(not self.a11y.windows("Calibre Database"), "a database box without a library")
        startup = [l for l in self.log_lines() if "[startup]" in l]
        check(len(startup) == 1 and startup[0].endswith("source smb (unconfigured)"),
              f"startup lines: {startup}")
        self.shot("01-first-start")
        return app

    # -- 2: the SMB library through the settings dialog

    def smb_library(self, app):
        self.a11y.press(self.a11y.one("push button", "Open Settings"))
        dialog = self.a11y.window("Settings")
        smb = wait_for("SMB group", lambda: [n for n in self.a11y.all(dialog, "panel", "SMB")])[0]
        fields = self.a11y.all(smb, ("text", "password text"))
        check(len(fields) >= 6, f"SMB fields: {[f.name for f in fields]}")
        host, share, path, user, password, domain = fields[:6]
        self.a11y.set_text(host, os.environ["TEST_SMBD2_HOST"])
        self.a11y.set_text(share, os.environ["TEST_SMB_SHARE"])
        self.a11y.set_text(path, self.library_rel)
        self.a11y.set_text(user, os.environ["TEST_SMB_USER"])
        self.a11y.set_text(password, os.environ["TEST_SMB_PASS"])
        self.a11y.set_text(domain, os.environ.get("TEST_SMB_DOMAIN", ""))
        self.a11y.press(self.a11y.one("push button", "Test SMB", root=dialog))
        wait_for("Test SMB → Pass", lambda: "Pass" in self.a11y.texts(smb), timeout=WAIT_SECS)
        self.shot("02a-settings-smb")
        self.a11y.press(self.a11y.one("push button", "Save", root=dialog))
        wait_for("Loading… or the gallery",
                 lambda: "Loading…" in self.a11y.texts() or self.a11y.all(None, "list", "Cover grid"), WAIT_SECS)
        wait_for(f"{self.book_count} books", lambda: app.status() == f"{self.book_count} books", WAIT_SECS)
        grid = self.a11y.one("list", "Cover grid")
        titles = [n.name for n in self.a11y.all(grid, "list item", showing=False)]
        check(HOSTILE in titles, f"hostile title not shown literally: {titles}")
        time.sleep(2.0)  # covers arrive in batches
        self.shot("02b-smb-gallery")
        check(not os.path.exists(os.path.join(self.env["HOME"], "pwned")), "pwned")

    # -- 3: search and details

    def search(self, app, general="", tag="", expect_box=False):
        # The last search's dialog closes after its button's press returns: not that one.
        wait_for("the last search dialog closed", lambda: not self.a11y.windows("Search Books"))
        dialog = app.click_for_window(lambda: self.a11y.one("push button", "🔍"), "Search Books")
        if general:
            self.a11y.set_text(self.a11y.one("text", "General", root=dialog), general)
        if tag:
            combos = self.a11y.all(dialog, "combo box")
            edit = self.a11y.all(combos[-1], "text", showing=False)
            self.a11y.set_text(edit[0], tag)
        self.a11y.press(self.a11y.one("push button", "Search", root=dialog))
        if expect_box:
            box = self.a11y.window("Search")
            texts = self.a11y.texts(box)
            check("Fill at least one field." in texts, f"empty search box: {texts}")
            self.a11y.press(self.a11y.one("push button", "OK", root=box))
            wait_for("the box closed", lambda: not self.a11y.windows("Search"))
            self.a11y.press(self.a11y.one("push button", "Cancel", root=dialog))

    def search_and_details(self, app):
        self.search(app, expect_box=True)
        self.search(app, general="author:Castellane")
        wait_for("2 results", lambda: app.status() == "2 results", WAIT_SECS)
        time.sleep(1.5)  # the covers arrive in batches
        self.shot("03a-search-author")
        self.search(app, tag="sea")
        wait_for("1 series", lambda: app.status() == "1 series", WAIT_SECS)
        time.sleep(1.5)
        self.shot("03b-search-tag-series")
        self.a11y.press(self.a11y.one("push button", "←"))
        wait_for("back at the root", lambda: app.status() == f"{self.book_count} books", WAIT_SECS)
        grid = self.a11y.one("list", "Cover grid")
        dialog = app.click_for_window(
            lambda: wait_for("Harbour Lights", lambda: self.a11y.all(grid, "list item", "Harbour Lights"))[0],
            "Book Details")
        texts = wait_for("details", lambda: (lambda t: t if "Harbour Lights #2" in t else None)(
            self.a11y.texts(dialog)))
        for line in ("Mira Castellane", "Coastline", "sea", "Tidewater", "ISBN 9780000000002",
                     "Storms over the harbour."):
            check(line in texts, f"details lack {line!r}: {texts}")
        check("No cover" not in texts, "details without the cover")
        self.shot("03c-details")
        self.a11y.press(self.a11y.one("push button", "Close", root=dialog))

    # -- 4: the device and its stacking fix from the settings

    def kobo_settings(self, app):
        ip = os.environ["TEST_KOBO_HOST"]
        dialog = app.menu("File", "Settings…", "Settings")
        kobo = wait_for("Kobo group", lambda: self.a11y.all(dialog, "panel", "Kobo"))[0]
        add_field = self.a11y.all(kobo, "text")[-1]
        self.a11y.set_text(add_field, ip)
        self.a11y.press(self.a11y.one("push button", "Add", root=kobo))
        wait_for("Added", lambda: f"Added {ip} (default)" in self.a11y.texts(kobo))
        check(self.a11y.all(kobo, "push button", "★"), "the new device is not the default")
        password = wait_for("device password", lambda: self.a11y.all(kobo, "password text"))[0]
        self.a11y.set_text(password, os.environ["TEST_KOBO_PASS"])
        self.a11y.press(self.a11y.one("push button", "Test", root=kobo))
        wait_for("device Test → Pass", lambda: "Pass" in self.a11y.texts(kobo), 40)
        self.a11y.press(self.a11y.one("push button", "Install stacking fix", root=kobo))
        wait_for("fix installed", lambda: f"Stacking fix installed on {ip}" in self.a11y.texts(kobo), 60)
        self.shot("04-kobo-settings")
        self.a11y.press(self.a11y.one("push button", "Save", root=dialog))
        wait_for("settings saved", lambda: self.settings().get("KoboIp") == ip)
        wait_for("reloaded", lambda: app.status() == f"{self.book_count} books", 60)

    # -- 7: the dark theme and the update check

    def pixel(self, path, x, y):
        out = subprocess.run(["convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"],
                             capture_output=True, text=True).stdout.strip()
        return out

    def theme_and_update(self, app):
        dialog = app.menu("File", "Settings…", "Settings")
        general = wait_for("General group", lambda: self.a11y.all(dialog, "panel", "General"))[0]
        combo = self.a11y.all(general, "combo box")[0]
        self.a11y.choose("Dark chosen", lambda: combo, lambda: self.a11y.all(combo, "list item", "Dark"),
                         lambda: self.a11y.all(general, "combo box", "Dark"), app.frame)
        self.a11y.press(self.a11y.one("push button", "Save", root=dialog))
        wait_for("reloaded", lambda: app.status() == f"{self.book_count} books", 60)
        time.sleep(1.0)
        self.shot("07a-dark")
        bar = self.a11y.all(None, "status bar")[0]
        ext = bar.queryComponent().getExtents(self.a11y.pyatspi.DESKTOP_COORDS)
        colour = self.pixel(os.path.join(self.out, "07a-dark.png"), ext.x + ext.width // 2,
                            ext.y + ext.height // 2)
        check(colour in ("srgb(30,30,30)", "rgb(30,30,30)"), f"background {colour}")

        site = os.environ["TEST_SITE_DIR"]
        os.makedirs(os.path.join(site, "tomekeep"), exist_ok=True)
        with open(os.path.join(site, "tomekeep", "version.txt"), "w") as f:
            f.write("1.10\n")
        about = app.menu("Help", "About Orvane Tomekeep", "About Orvane Tomekeep")
        self.a11y.press(self.a11y.one("push button", "Check for Updates", root=about))
        offer = self.a11y.window("Tomekeep Update", WAIT_SECS)
        self.shot("07b-update-offer")
        self.a11y.press(self.a11y.one("push button", "No", root=offer))
        with open(os.path.join(site, "tomekeep", "version.txt"), "w") as f:
            f.write("<!DOCTYPE html><html><body>Not here</body></html>\n")
        wait_for("offer closed", lambda: not self.a11y.windows("Tomekeep Update"))
        self.a11y.press(self.a11y.one("push button", "Check for Updates", root=about))
        warning = self.a11y.window("Check for Updates", WAIT_SECS)
        self.shot("07c-update-warning")
        self.a11y.press(self.a11y.one("push button", "OK", root=warning))
        self.a11y.press(self.a11y.one("push button", "Close", root=about))

    # -- 5: a missing book is copied to the Kobo and opened

    def open_on_kobo(self, app, title):
        grid = self.a11y.one("list", "Cover grid")
        item = wait_for(title, lambda: [n for n in self.a11y.all(grid, "list item", title)])[0]
        before = app.window_ids()

        def right_click():
            x, y = self.a11y.centre(item)
            app.focus()
            xdotool("mousemove", str(x), str(y))
            time.sleep(0.2)
            xdotool("click", "3")
        popup = self.a11y.until("the book's popup menu", right_click,
                                lambda: app.window_ids() - before, app.frame)
        # The popup is not in the accessibility tree on every run: its second entry by
        # keyboard (the open popup holds the keyboard).
        xdotool("key", "Down", "Down", "Return")
        wait_for("the popup closed", lambda: not (app.window_ids() & popup))

    def missing_book(self, app):
        self.open_on_kobo(app, BIG_TITLE)
        box = self.a11y.window("Not on Kobo", timeout=60)
        check(not self.a11y.windows("KOReader stacking fix"), "the fix offered although installed")
        texts = self.a11y.texts(box)
        check(any("Sync this 4.8 MB book to Kobo via WiFi?" in t for t in texts), f"offer: {texts}")
        self.shot("05a-not-on-kobo")
        self.a11y.press(self.a11y.one("push button", "OK", root=box))
        wait_for(f"Opened on Kobo: {BIG_TITLE}", lambda: app.status() == f"Opened on Kobo: {BIG_TITLE}", 120)
        self.shot("05b-opened")
        copied = None
        for root, _, files in os.walk(os.environ["TEST_KOBO_ONBOARD"]):
            for name in files:
                full = os.path.join(root, name)
                if os.path.getsize(full) == BIG_BYTES:
                    copied = full
        check(copied, "no 5 MB file on the device")
        sha = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
        check(sha(copied) == sha(self.big_file), "the copy differs from the library's file")
        with open(self.launches, encoding="utf-8") as f:
            last = f.read().splitlines()[-1]
        device_path = "/mnt/onboard/" + os.path.relpath(copied, os.environ["TEST_KOBO_ONBOARD"])
        check(last.endswith(f"[{device_path}]"), f"launches.log ends {last!r}, not {device_path}")
        kobo = [l for l in self.log_lines() if "[kobo]" in l]
        check(kobo and f'sync "{BIG_TITLE}" opened {BIG_BYTES}/{BIG_BYTES} bytes phases ' in kobo[-1],
              f"kobo log: {kobo}")
        # Again: it is on the device now, so it opens without a question.
        self.open_on_kobo(app, BIG_TITLE)
        wait_for("opened again", lambda: app.status() == f"Opened on Kobo: {BIG_TITLE}"
                 and len(open(self.launches).read().splitlines()) >= 2, 60)
        check(not self.a11y.windows("Not on Kobo"), "a question for a book already there")

    def hostile_to_kobo(self, app):
        self.open_on_kobo(app, HOSTILE)
        box = self.a11y.window("Not on Kobo", timeout=60)
        self.a11y.press(self.a11y.one("push button", "OK", root=box))
        wait_for("hostile opened", lambda: app.status() == f"Opened on Kobo: {HOSTILE}", 120)
        self.shot("05c-hostile-opened")
        for root in (self.scratch, os.environ["TEST_KOBO_ONBOARD"], os.environ["TEST_KOBO_TMP"], "/tmp", "/"):
            check(not os.path.exists(os.path.join(root, "pwned")), f"pwned in {root}")

    # -- 6: the saved copy when the server is gone

    def quit_mid_sync(self, app):
        self.open_on_kobo(app, HUGE_TITLE)
        box = self.a11y.window("Not on Kobo", timeout=60)
        self.a11y.press(self.a11y.one("push button", "OK", root=box))
        wait_for("the copy under way", lambda: (app.status() or "").startswith("Syncing"), WAIT_SECS)
        time.sleep(1.0)
        started = time.monotonic()
        rc, _ = app.exit()
        took = time.monotonic() - started
        log(f"quit during the copy took {took:.1f} s")
        check(rc == 0, f"exit code {rc}")
        check(took < QUIT_LIMIT_SECS, f"quitting waited {took:.1f} s for the copy")

    def saved_copy(self, app):
        self.quit_mid_sync(app)
        subprocess.run(["bash", os.environ["TEST_SMBD2_CTL"], "stop"], check=True)
        try:
            app = self.start()
            wait_for(f"{self.book_count} books from the saved copy",
                     lambda: app.status() == f"{self.book_count} books", 60)
            time.sleep(1.0)
            check(not self.a11y.windows("Calibre Database"), "a box although the saved copy served")
            self.shot("06a-saved-copy")
            self.a11y.press(self.a11y.one("push button", "↻"))
            box = self.a11y.window("Calibre Database", timeout=90)
            texts = self.a11y.texts(box)
            check(any(t.startswith("Could not reach the Calibre database at smb://") for t in texts),
                  f"box texts: {texts}")
            self.shot("06b-database-box")
            self.a11y.press(self.a11y.one("push button", "No", root=box))
            wait_for("gallery after No", lambda: self.a11y.all(None, "list", "Cover grid"), 60)
        finally:
            subprocess.run(["bash", os.environ["TEST_SMBD2_CTL"], "start"], check=False)
        return app


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--maker", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    if not os.environ.get("TEST_PEERS") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        log("needs tools/with-test-peers.sh and tools/with-keyring.sh; skipped")
        return SKIP
    subprocess.run(["bash", os.environ["TEST_SMBD2_CTL"], "start"], check=True)
    run = Scenarios(args)
    failed = 0
    try:
        run.make_library()
        run.stock_device()
        steps = [
            ("1 first start", lambda: run.first_start()),
            ("2 SMB library", lambda: run.smb_library(run.app)),
            ("3 search and details", lambda: run.search_and_details(run.app)),
            ("4 stacking fix from the settings", lambda: run.kobo_settings(run.app)),
            ("5 missing book", lambda: run.missing_book(run.app)),
            ("5 hostile title", lambda: run.hostile_to_kobo(run.app)),
            ("6 saved copy", lambda: setattr(run, "app", run.saved_copy(run.app))),
            ("7 theme and update", lambda: run.theme_and_update(run.app)),
        ]
        for name, step in steps:
            log("scenario", name)
            try:
                step()
                log("PASS", name)
            except Exception as e:
                failed += 1
                log("FAIL", name, "—", e)
                log("the screen showed:", run.a11y.screen())
                traceback.print_exc()
                run.shot("failed-" + name.replace(" ", "-"))
                break  # later scenarios build on earlier ones
    finally:
        run.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
