#!/usr/bin/env python3
"""How long a start takes, as a user sees it.

1. The README's run command up to the program's start, a second time with nothing changed
   (ORV_RUN_NO_START=1 ./scripts/run.sh): the installer's stamp and the configured build make it quick.
2. From the program's own start under a private Xvfb, cold (a new HOME, nothing cached) and warm (the same
   HOME again): the page's first paint (the logo's blue on the screen) and the sign-in screen ready (the
   first sign-in button's blue, shown once the account was checked), read from the X server's own pixels.

Run from the repository after a build: python3 bench/start_time.py
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, 'build', 'orvantix_terminal')
GOAL_WARM_RUN_S = 1.0
GOAL_FIRST_PAINT_S = 1.5
# In a window of the default size placed at the screen's corner (no window manager): the logo above the
# sign-in card's title, and the first sign-in button left of its label.
LOGO = (485, 245)
BUTTON = (370, 351)


class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.POINTER(ctypes.c_ubyte))]


def pixel_reader(display):
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    for _ in range(100):
        d = x11.XOpenDisplay(display.encode())
        if d:
            break
        time.sleep(0.05)
    else:
        sys.exit(f'Xvfb did not start on {display}')
    root = x11.XDefaultRootWindow(d)

    def read(x, y):
        img = x11.XGetImage(d, root, x, y, 1, 1, 0xFFFFFFFF, 2)
        b, g, r = img.contents.data[0], img.contents.data[1], img.contents.data[2]
        return r, g, b
    return read


def painted(rgb):
    r, g, b = rgb
    return b > 200 and r < 140


def start_times(display, home):
    read = pixel_reader(display)
    env = dict(os.environ, DISPLAY=display, HOME=home, NO_AT_BRIDGE='1')
    for k in ('XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'WAYLAND_DISPLAY'):
        env.pop(k, None)
    start = time.monotonic()
    proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    seen = {}
    try:
        while 'ready' not in seen:
            if 'paint' not in seen and painted(read(*LOGO)):
                seen['paint'] = time.monotonic() - start
            if painted(read(*BUTTON)):
                seen['ready'] = time.monotonic() - start
                seen.setdefault('paint', seen['ready'])
            if proc.poll() is not None:
                sys.exit('the program ended before it painted')
            if time.monotonic() - start > 30:
                sys.exit('no sign-in screen within 30 s')
            time.sleep(0.005)
        return seen
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def warm_run_command():
    env = dict(os.environ, ORV_RUN_NO_START='1')
    subprocess.run(['./scripts/run.sh'], cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    start = time.monotonic()
    subprocess.run(['./scripts/run.sh'], cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def with_screen(measure):
    display = f':{200 + os.getpid() % 500}'
    xvfb = subprocess.Popen(['Xvfb', display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(display)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)


def main():
    if not os.access(PROGRAM, os.X_OK):
        sys.exit(f'build the program first: {PROGRAM}')
    # One session bus for both starts, as a desktop has, so that its start is not counted.
    if 'DBUS_SESSION_BUS_ADDRESS' not in os.environ:
        os.execvp('dbus-run-session', ['dbus-run-session', '--', sys.executable] + sys.argv)
    home = tempfile.mkdtemp(prefix='orv-start-')
    try:
        # A new screen each time: a closed window's pixels stay on a screen without a window manager.
        cold = with_screen(lambda d: start_times(d, home))
        warm = with_screen(lambda d: start_times(d, home))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    run = warm_run_command()
    print(f'run.sh up to the start, warm: {run:.2f} s (goal {GOAL_WARM_RUN_S} s)')
    for name, t in (('cold', cold), ('warm', warm)):
        print(f'{name} start: first paint {t["paint"]:.2f} s (goal {GOAL_FIRST_PAINT_S} s), '
              f'sign-in screen ready {t["ready"]:.2f} s')
    return 0 if run <= GOAL_WARM_RUN_S and cold['paint'] <= GOAL_FIRST_PAINT_S else 1


if __name__ == '__main__':
    sys.exit(main())
