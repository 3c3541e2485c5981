#!/usr/bin/env python3
"""The window's weight and first paint, against a bare GTK + WebKit window (build/bench/bare_window) run here.

The bare window is the program's like for like: a GTK window of the same size with a WebKit view given the
program's own engine settings (the document-viewer cache model, no page cache, no WebGL, media, web audio or
WebRTC, accelerated compositing off without a DRM render node), so the figures are what the program adds to
the engine it shows its page in.

1. First screen: in turns, the bare window and the program (a new HOME each start: a new user's sign-in screen),
   each under a private Xvfb. The first paint is the blue at the sign-in logo's place (the bare page paints a block
   there), read from the X server's own pixels; the weight is taken once the screen has settled.
2. Per further SSH tab: the program signed in to the stand-in web service under WebDriver (bench/window_tabs.mjs),
   with one SSH tab and then with ten SSH tabs more to an sshd of this script's own on loopback, each showing its
   prompt (the first tab brings what all tabs share, the terminal's code among it).

The weight of a window is the distinct memory pages of its processes (the program or the bare window, WebKit's web
and network processes, whatever else runs below it): every page the processes have in memory (or in swap), a page
mapped by several of them counted once, read from /proc/<pid>/pagemap. Unlike PSS, which divides a shared page by
every process on the machine that maps it, the figure does not move with the machine's other programs.

Run as root (page frame numbers and sshd need it) from the repository after a build with -DORV_BUILD_BENCH=ON:
  python3 bench/window_weight.py [rounds] [--first-screen]
(--first-screen: the first screen alone, without the SSH tabs.)
ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and ORV_BARE_WINDOW_PATH name the programs (default: build/).
"""
import array
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from start_time import BUTTON, LOGO, painted, pixel_reader, with_screen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, 'build')
PROGRAM = os.environ.get('ORV_MAIN_PATH', os.path.join(BUILD, 'orvantix_terminal'))
DEVSERVICE = os.environ.get('ORV_DEVSERVICE_PATH', os.path.join(BUILD, 'devservice', 'orv_devservice'))
BARE = os.environ.get('ORV_BARE_WINDOW_PATH', os.path.join(BUILD, 'bench', 'bare_window'))
GOAL_FIRST_SCREEN = 1.15
GOAL_TAB_MB = 3.0
GOAL_FIRST_PAINT = 1.25
TABS = 10
# After the screen is ready: the start's own work (the first requests, the page's first collections) is over.
SETTLE_S = 4.0
PAGE = os.sysconf('SC_PAGE_SIZE')


# --- pages ---------------------------------------------------------------------------------------------------

def children_of():
    kids = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    """The process and everything below it."""
    kids = children_of()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'


def resident_ranges(pid):
    """The address ranges of the process's mappings that have pages in memory or in swap."""
    ranges, start, end = [], None, None
    with open(f'/proc/{pid}/smaps') as f:
        for line in f:
            first = line.split(None, 1)[0]
            if '-' in first and not first.endswith(':'):
                a, b = first.split('-')
                start, end = int(a, 16), int(b, 16)
            elif first in ('Rss:', 'Swap:') and int(line.split()[1]) > 0 and start is not None:
                if not ranges or ranges[-1] != (start, end):
                    ranges.append((start, end))
    return ranges


PRESENT = 1 << 63
SWAPPED = 1 << 62
FRAME = (1 << 55) - 1


def add_pages(pid, seen):
    with open(f'/proc/{pid}/pagemap', 'rb', buffering=0) as f:
        for start, end in resident_ranges(pid):
            first, count = start // PAGE, (end - start) // PAGE
            done = 0
            while done < count:
                n = min(count - done, 1 << 16)
                f.seek((first + done) * 8)
                entries = array.array('Q')
                entries.frombytes(f.read(n * 8))
                for e in entries:
                    if e & PRESENT:
                        frame = e & FRAME
                        if frame == 0:
                            sys.exit('page frames read as 0: run as root')
                        seen.add(frame)
                    elif e & SWAPPED:
                        seen.add(-1 - (e & FRAME))
                done += n


def weight_mb(root_pid):
    """Distinct pages of the process tree, in MB, and each process's own distinct pages in MB by name."""
    seen, own = set(), {}
    for pid in tree(root_pid):
        try:
            pages = set()
            add_pages(pid, pages)
        except (FileNotFoundError, ProcessLookupError):
            continue
        seen |= pages
        name = comm(pid)
        own[name] = own.get(name, 0) + len(pages) * PAGE / 2**20
    return len(seen) * PAGE / 2**20, own


# --- first screen --------------------------------------------------------------------------------------------

def clean_env(display, home):
    env = dict(os.environ, DISPLAY=display, HOME=home, NO_AT_BRIDGE='1')
    for k in ('XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'WAYLAND_DISPLAY'):
        env.pop(k, None)
    return env


def first_screen(binary, display):
    """First paint and ready times (s) from the start, and the settled weight (MB)."""
    read = pixel_reader(display)
    home = tempfile.mkdtemp(prefix='orv-weight-')
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=clean_env(display, home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    seen = {}
    check_button = binary != BARE
    try:
        while 'ready' not in seen:
            now = time.monotonic() - start
            if 'paint' not in seen and painted(read(*LOGO)):
                seen['paint'] = now
                if not check_button:
                    seen['ready'] = now
            if check_button and painted(read(*BUTTON)):
                seen['ready'] = now
                seen.setdefault('paint', now)
            if proc.poll() is not None:
                sys.exit(f'{binary} ended before it painted')
            if now > 60:
                sys.exit(f'{binary}: no screen within 60 s')
            time.sleep(0.005)
        time.sleep(SETTLE_S)
        seen['mb'], seen['processes'] = weight_mb(proc.pid)
        return seen
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


# --- per tab -------------------------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def start_sshd(folder):
    """An sshd on loopback that lets in this script's key as the current user."""
    key = os.path.join(folder, 'client')
    host_key = os.path.join(folder, 'host')
    for path in (key, host_key):
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', path], check=True)
    shutil.copy(key + '.pub', os.path.join(folder, 'authorized_keys'))
    port = free_port()
    config = os.path.join(folder, 'sshd_config')
    with open(config, 'w') as f:
        f.write(f'Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\nPidFile {folder}/sshd.pid\n'
                f'AuthorizedKeysFile {folder}/authorized_keys\nStrictModes no\nUsePAM no\n'
                'PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n'
                'PrintMotd no\n')
    os.makedirs('/run/sshd', exist_ok=True)
    proc = subprocess.Popen(['/usr/sbin/sshd', '-D', '-e', '-f', config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        sys.exit('sshd did not start')
    with open(key) as f:
        return proc, {'port': port, 'user': os.environ.get('USER', 'root'), 'key': f.read()}


def tab_weights(display):
    """The signed-in window's weights with no tab, one SSH tab and `TABS` SSH tabs more, in MB."""
    folder = tempfile.mkdtemp(prefix='orv-weight-tabs-')
    sshd, login = start_sshd(folder)
    env = clean_env(display, folder)
    env.update(ORV_MAIN_PATH=PROGRAM, ORV_DEVSERVICE_PATH=DEVSERVICE, ORV_BENCH_SSH=json.dumps(login),
               ORV_BENCH_TABS=str(TABS))
    node = subprocess.Popen(['node', os.path.join(ROOT, 'bench', 'window_tabs.mjs')], env=env, cwd=ROOT,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    figures = {}
    try:
        for line in node.stdout:
            # The WebDriver's own lines share the output.
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if not isinstance(msg, dict) or not ('state' in msg or 'done' in msg):
                continue
            if 'done' in msg:
                break
            # The program: below the WebDriver that the script started.
            programs = [p for p in tree(node.pid) if comm(p).startswith('orvantix')]
            if not programs:
                sys.exit('no program below the WebDriver')
            figures[msg['state']] = weight_mb(programs[0])
            node.stdin.write('\n')
            node.stdin.flush()
        if node.wait(timeout=60) != 0:
            sys.exit('bench/window_tabs.mjs failed')
        return figures
    finally:
        if node.poll() is None:
            node.kill()
        sshd.send_signal(signal.SIGTERM)
        sshd.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


def by_process(runs):
    """Each process's own pages, median over the rounds, the program's against the bare window's."""
    def medians(rs):
        names = {n for r in rs for n in r['processes']}
        return {n: statistics.median(r['processes'].get(n, 0) for r in rs) for n in sorted(names)}
    ours, bare = medians(runs['program']), medians(runs['bare'])
    return '; '.join(f'{label} ' + ', '.join(f'{n} {mb:.1f}' for n, mb in m.items())
                     for label, m in (('program', ours), ('bare window', bare)))


def load():
    return ' '.join(f'{v:.1f}' for v in os.getloadavg())


def main():
    for path in (PROGRAM, BARE, DEVSERVICE):
        if not os.access(path, os.X_OK):
            sys.exit(f'build it first (cmake -DORV_BUILD_BENCH=ON): {path}')
    if os.geteuid() != 0:
        sys.exit('run as root: page frame numbers and sshd need it')
    # One session bus for every start, as a desktop has, so that its start is not counted.
    if 'DBUS_SESSION_BUS_ADDRESS' not in os.environ:
        os.execvp('dbus-run-session', ['dbus-run-session', '--', sys.executable] + sys.argv)
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    first_screen_only = '--first-screen' in sys.argv[1:]
    rounds = int(args[0]) if args else 5
    print(f'load at the start: {load()}', flush=True)
    runs = {'bare': [], 'program': []}
    for i in range(rounds):
        for name, binary in (('bare', BARE), ('program', PROGRAM)):
            r = with_screen(lambda d: first_screen(binary, d))
            runs[name].append(r)
            print(f'round {i + 1} {name}: first paint {r["paint"]:.2f} s, ready {r["ready"]:.2f} s, '
                  f'{r["mb"]:.1f} MB ({", ".join(f"{n} {mb:.1f}" for n, mb in r["processes"].items())}); '
                  f'load {load()}', flush=True)
    med = {n: {k: statistics.median(r[k] for r in rs) for k in ('paint', 'ready', 'mb')} for n, rs in runs.items()}
    screen_ratio = med['program']['mb'] / med['bare']['mb']
    paint_ratio = med['program']['paint'] / med['bare']['paint']
    print(f'first screen: {med["program"]["mb"]:.1f} MB against {med["bare"]["mb"]:.1f} MB for the bare window '
          f'with the program\'s engine settings: {screen_ratio:.2f}x (goal at most {GOAL_FIRST_SCREEN}x; medians of '
          f'{rounds}); by process: {by_process(runs)}')
    print(f'first paint: {med["program"]["paint"]:.2f} s against {med["bare"]["paint"]:.2f} s: {paint_ratio:.2f}x '
          f'(goal at most {GOAL_FIRST_PAINT}x); sign-in screen ready {med["program"]["ready"]:.2f} s')
    ok = screen_ratio <= GOAL_FIRST_SCREEN and paint_ratio <= GOAL_FIRST_PAINT
    if first_screen_only:
        print(f'load: {load()}')
        return 0 if ok else 1
    tabs = with_screen(tab_weights)
    one_mb, tabs_mb = tabs['one'][0], tabs['tabs'][0]
    per_tab = (tabs_mb - one_mb) / TABS
    split = ', '.join(f'{name} {(mb - tabs["one"][1].get(name, 0)) / TABS:.2f}' for name, mb in tabs['tabs'][1].items())
    print(f'per further SSH tab: {per_tab:.2f} MB (goal {GOAL_TAB_MB} MB; by process: {split}); signed in: '
          f'{tabs["none"][0]:.1f} MB with no tab, {one_mb:.1f} MB with one SSH tab, {tabs_mb:.1f} MB with {TABS} more')
    print(f'load: {load()}')
    return 0 if ok and per_tab <= GOAL_TAB_MB else 1


if __name__ == '__main__':
    sys.exit(main())
