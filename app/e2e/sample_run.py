#!/usr/bin/python3
"""tools/run.sh as a user starts it, on the X server of xvfb-run: the sample library's
gallery with its 13 books, a screenshot, then File → Exit.
    usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 app/e2e/sample_run.py --out DIR
"""

import argparse
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # leave no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import A11y, Failure, log, wait_for  # noqa: E402

SAMPLE_BOOKS = 13
# run.sh installs and builds first; on a fresh machine that takes a while.
START_TIMEOUT = 1800


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--run", help="the start script (default: the README's tools/run.sh)")
    args = parser.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    script = args.run or os.path.join(repo, "tools/run.sh")
    os.makedirs(args.out, exist_ok=True)
    a11y = A11y()
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    proc = subprocess.Popen(["bash", script], cwd=repo, env=env)
    try:
        def window():
            if proc.poll() is not None:
                raise SystemExit(f"tools/run.sh ended with {proc.returncode} before the window showed")
            return a11y.app()
        wait_for("the window", window, START_TIMEOUT, 0.5)
        grid = a11y.one("list", "Cover grid", timeout=60)
        wait_for(f"{SAMPLE_BOOKS} books", lambda: any(
            label.name == f"{SAMPLE_BOOKS} books" for bar in a11y.all(None, "status bar")
            for label in a11y.all(bar, "label")), 60)
        titles = [n.name for n in a11y.all(grid, "list item", showing=False)]
        if len(titles) != SAMPLE_BOOKS:
            raise Failure(f"gallery holds {titles}")
        time.sleep(2.0)  # the covers arrive in batches
        shot = os.path.join(args.out, "sample-gallery.png")
        subprocess.run(["import", "-window", "root", shot], check=False)
        log("screenshot", shot)
        exits = a11y.all(None, "menu item", "Exit", showing=False)
        if not exits:
            raise Failure("no File → Exit")
        a11y.press(exits[0])
        rc = proc.wait(30)
        if rc != 0:
            raise Failure(f"tools/run.sh ended with {rc}")
        log("PASS sample gallery")
        return 0
    except Exception as e:
        log("FAIL", e)
        subprocess.run(["import", "-window", "root", os.path.join(args.out, "sample-failed.png")], check=False)
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


if __name__ == "__main__":
    sys.exit(main())
