"""Window start-up and idle memory, against a bare WebKit view measured side by side.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/window/startup.py [build dir] [rounds]

For each round, alternately: the window-test build of the program
(build/kovi_window_test, the shipped program plus test hooks that stay idle)
and build/bench_window_baseline (a GTK window with one WebKit view and a tiny
page). Measured: the time from starting the process to the first frame painted
after the page has put content into #root, and the resident set of the
process and its children (the web and network processes) after 2 s idle.
Figures are medians, with the ratio to the baseline.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

FIRST_PAINT = """
(function wait() {
  const root = document.getElementById('root');
  if (!root || root.childElementCount === 0 && !root.textContent) return requestAnimationFrame(wait);
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.kovi.postMessage({cmd: 'kovi_test_mark', args: {name: 'painted'}})));
})();
"""


def tree_rss_kib(pid):
    parents = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                parents[int(entry)] = int(fields[1])
            except OSError:
                pass
    tree, changed = {pid}, True
    while changed:
        changed = False
        for child, parent in parents.items():
            if parent in tree and child not in tree:
                tree.add(child)
                changed = True
    total = 0
    for p in tree:
        try:
            with open(f'/proc/{p}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def environment(home):
    env = dict(os.environ)
    env.update({'HOME': home, 'XDG_CONFIG_HOME': f'{home}/config', 'XDG_CACHE_HOME': f'{home}/cache',
                'XDG_DATA_HOME': f'{home}/data', 'NO_AT_BRIDGE': '1', 'GSETTINGS_BACKEND': 'memory',
                'GDK_BACKEND': 'x11'})
    return env


def measure(command, env, painted):
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while not painted(proc):
            if proc.poll() is not None:
                raise RuntimeError(f'{command[0]} ended with {proc.returncode}')
            if time.monotonic() - start > 120:
                raise RuntimeError(f'{command[0]} did not paint')
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        time.sleep(2)
        return elapsed, tree_rss_kib(proc.pid)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def ours(build):
    home = tempfile.mkdtemp(prefix='kovi-bench-')
    env = environment(home)
    log = f'{home}/actions.log'
    script = f'{home}/first-paint.js'
    with open(script, 'w') as f:
        f.write(FIRST_PAINT)
    env.update({'KOVI_TEST_LOG': log, 'KOVI_TEST_PAGE_SCRIPT': script})

    def painted(_):
        try:
            with open(log) as f:
                return 'mark painted' in f.read()
        except FileNotFoundError:
            return False
    return measure([f'{build}/kovi_window_test'], env, painted)


def baseline(build):
    env = environment(tempfile.mkdtemp(prefix='kovi-bench-'))
    return measure([f'{build}/bench_window_baseline'], env, lambda p: p.stdout.readline().strip() == b'painted')


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = {'kovi': [], 'baseline': []}
    for _ in range(rounds):
        results['baseline'].append(baseline(build))
        results['kovi'].append(ours(build))
    k_time = statistics.median(t for t, _ in results['kovi'])
    b_time = statistics.median(t for t, _ in results['baseline'])
    k_rss = statistics.median(r for _, r in results['kovi'])
    b_rss = statistics.median(r for _, r in results['baseline'])
    print(f'rounds: {rounds}')
    print(f'start to first paint: kovi {k_time * 1000:.0f} ms, bare view {b_time * 1000:.0f} ms, '
          f'ratio {k_time / b_time:.2f}')
    print(f'idle resident set (UI + web processes): kovi {k_rss / 1024:.0f} MiB, bare view '
          f'{b_rss / 1024:.0f} MiB, ratio {k_rss / b_rss:.2f}')


if __name__ == '__main__':
    main()
