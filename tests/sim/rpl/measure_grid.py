"""Join and route times and control traffic of one RPL grid run.

Reads serial.log, radio.pcap and summary.txt of a run directory and prints a
report: the time each node joined, when the root's route table reached its
final size and which nodes it has no route to, the DIS, DIO and DAO frames
each node sent (each frame once, however often the MAC repeated it), and the
simulator's speed.
"""
import collections
import re
import subprocess
import sys


def node_id(name):
    return int(name.split('-')[1])


def read_log(path):
    joined, routes = {}, []
    for line in open(path, encoding='utf-8', errors='replace'):
        parts = line.rstrip('\n').split(';')
        if len(parts) < 3:
            continue
        t, node, text = float(parts[0]), node_id(parts[1]), ';'.join(parts[2:])
        if text.startswith('RPL;joined;') and node not in joined:
            joined[node] = t
        elif text.startswith('RPL;routes;') and node == 1:
            routes.append((t, int(text.split(';')[2])))
    return joined, routes


def root_destinations(path):
    """Route destinations in the root's last state dump."""
    dests = []
    for line in open(path, encoding='utf-8', errors='replace'):
        parts = line.rstrip('\n').split(';')
        if len(parts) > 4 and parts[1] == 'm3-1' and parts[2] == 'RPL' and parts[3] == 'dag':
            dests = []
        elif len(parts) > 4 and parts[1] == 'm3-1' and parts[3] == 'route':
            dests.append(int(parts[4].split('::')[1], 16))
    return dests


def control_frames(pcap, seconds):
    """(node, code) -> frames sent in the first `seconds`, each frame once."""
    out = subprocess.run(
        ['tshark', '-r', pcap, '-o', '6lowpan.context0:fd00::/64', '-T', 'fields',
         '-E', 'separator=|', '-e', 'frame.time_epoch', '-e', 'wpan.src64', '-e', 'wpan.seq_no',
         '-e', 'icmpv6.type', '-e', 'icmpv6.code', '-Y', 'icmpv6.type == 155'],
        capture_output=True, text=True, check=True).stdout
    seen, counts = set(), collections.Counter()
    for line in out.splitlines():
        t, src, seq, _type, code = line.split('|')
        if float(t) >= seconds or (src, seq) in seen:
            continue
        seen.add((src, seq))
        counts[(int(src.replace(':', '')[-4:], 16), int(code, 0))] += 1
    return counts


def main():
    run, seconds = sys.argv[1], float(sys.argv[2])
    joined, routes = read_log(run + '/serial.log')
    dests = root_destinations(run + '/serial.log')
    counts = control_frames(run + '/radio.pcap', seconds)
    summary = open(run + '/summary.txt').read()
    nodes = sorted({n for n, _ in counts} | set(joined) | {1})
    print('== ' + run)
    missing = [n for n in nodes if n not in joined]
    last = max(joined.values()) if joined else float('nan')
    print('all %d nodes joined by %.1f s%s' % (len(nodes), last,
          '' if not missing else ' (never: %s)' % missing))
    if routes:
        final = routes[-1][1]
        reached = next(t for t, n in routes if n == final)
        print('root: %d routes (to %d nodes) from %.1f s; no route to %s' % (
            final, len(nodes) - 1, reached,
            sorted(set(nodes) - set(dests) - {1}) or 'none'))
    print('node  joined     DIS   DIO   DAO   (first %d s)' % seconds)
    totals = [0, 0, 0]
    for n in nodes:
        c = [counts[(n, code)] for code in (0, 1, 2)]
        totals = [a + b for a, b in zip(totals, c)]
        print('%4d  %7.1f  %5d %5d %5d' % (n, joined.get(n, float('nan')), *c))
    print('all            %5d %5d %5d' % tuple(totals))
    m = re.search(r'([0-9.]+) s virtual in ([0-9.]+) s', summary)
    if m:
        print('simulator: %s s virtual in %s s wall: %.1fx real time' % (
            m.group(1), m.group(2), float(m.group(1)) / float(m.group(2))))


if __name__ == '__main__':
    main()
