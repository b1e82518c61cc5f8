"""Measures ox2 beside the archivers and compressors its users would otherwise pick.

For each input set (the corpus files, one large file of about 100 MB, a tree of 10,000 files
made from the corpus, see make_tree) and each tool: the compressed size and ratio, the create,
test and extract throughput in MB/s of uncompressed data, and the peak resident memory. ox2 runs
at OX2_THREADS = 1, 2, 4, 8 and all cores (counts above the core count left out), and also
with the stored method (-q0) and on the largest file of the set alone, which show the parts of
each command that more threads do not make faster. Each figure is the median of several runs,
the tools taking turns run by run. Writes results.md (the tables, the scaling table, peak memory,
the goals against the peers and whether they are met, where the scaling stops), results.csv,
and per set a speed-against-ratio chart and a thread-scaling chart.

    python3 bench/run.py --make-tree DIR --corpus testdata/corpus   only writes the tree to DIR
"""
import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MB = 1_000_000


def run_measured(cmd, cwd, stdout=None):
    """Runs a shell command; returns (seconds, peak resident KiB of the largest process).

    GNU time runs the command: the peak of a child forked straight from this interpreter would
    count the interpreter's own pages, which the child holds until it executes the command.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss_file:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file.name, "sh", "-c", cmd],
                              cwd=cwd, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            err = proc.stderr.decode(errors="replace")
            raise RuntimeError(f"{cmd!r} in {cwd} failed with {proc.returncode}: {err[-500:]}")
        lines = [l for l in rss_file.read().split() if l.isdigit()]
        return seconds, int(lines[-1]) if lines else 0


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            p = os.path.join(root, f)
            if os.path.isfile(p) and not os.path.islink(p):
                total += os.path.getsize(p)
    return total


class SplitMix64:
    """A small pseudo-random generator of its own, so that the tree does not change with the
    version of Python's."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def uniform(self):  # in (0, 1]
        return ((self.next() >> 11) + 1) / float(1 << 53)


TREE_FILES = 10000
TREE_MEDIAN = 2500         # bytes, of the log-normal body: most files are a few KB
TREE_SIGMA = 1.3           # of the log-normal body
TREE_TAIL = 0.03           # the share of files in the Pareto tail ...
TREE_TAIL_FROM = 32 << 10  # ... of files from 32 KiB ...
TREE_TAIL_ALPHA = 1.0      # ... with this exponent ...
TREE_LARGEST = 4 << 20     # ... up to 4 MiB
TREE_REPEATS = 38          # passes over the corpus: 38 x 2,928,371 = 111,278,098 bytes


def make_tree(dest, corpus):
    """Writes a tree of TREE_FILES files in nested folders, made only from the corpus.

    The sizes follow a log-normal law (median TREE_MEDIAN bytes: many files of a few KB) with
    a Pareto tail of larger files up to a few MB, as measured file systems show, scaled so that together they take the corpus exactly
    TREE_REPEATS times. The files are cut one after the other from the corpus files laid end to
    end, TREE_REPEATS times over: a small file is a slice of one corpus file, a large one runs on
    into the next. Each pass over the corpus first maps every byte through a permutation of the
    256 byte values of its own (a fixed pseudo-random bijection), so a file compresses about
    like the part of the corpus it comes from, while the passes do not match each other: a tool
    that sees the whole tree as one stream with a long window (zstd, xz on a tar) finds no more
    repeats than the corpus itself holds. Everything comes from one fixed seed: the same tree
    every time. Returns the number of bytes written.
    """
    names = sorted(f for f in os.listdir(corpus) if not f.endswith(".md"))
    sources = []
    for n in names:
        with open(os.path.join(corpus, n), "rb") as f:
            sources.append((n, f.read()))
    corpus_bytes = sum(len(b) for _, b in sources)
    total = TREE_REPEATS * corpus_bytes
    rng = SplitMix64(0x0B5EED)

    # Folders: a few top folders, each with subfolders two or three levels deep.
    folders = []
    def grow(path, depth):
        folders.append(path)
        if depth < 3:
            for i in range(2 + rng.below(6 - depth)):
                grow(os.path.join(path, f"{['lib', 'src', 'doc', 'data', 'share'][rng.below(5)]}{i:02d}"), depth + 1)
    for i in range(8):
        grow(f"proj{i:02d}", 1)

    sizes = []
    for _ in range(TREE_FILES):
        if rng.uniform() <= TREE_TAIL:
            size = TREE_TAIL_FROM / rng.uniform() ** (1 / TREE_TAIL_ALPHA)
        else:
            z = math.sqrt(-2 * math.log(rng.uniform())) * math.cos(2 * math.pi * rng.uniform())
            size = TREE_MEDIAN * math.exp(TREE_SIGMA * z)
        sizes.append(min(TREE_LARGEST, max(1, int(size))))
    scale = total / sum(sizes)
    sizes = [min(TREE_LARGEST, max(1, int(s * scale))) for s in sizes]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)

    perms = []
    for _ in range(TREE_REPEATS):
        p = list(range(256))
        for i in range(255, 0, -1):
            j = rng.below(i + 1)
            p[i], p[j] = p[j], p[i]
        perms.append(bytes(p))

    extensions = {"alice29.txt": "txt", "asyoulik.txt": "txt", "lcet10.txt": "txt",
                  "plrabn12.txt": "txt", "html": "html", "html_x_4": "html", "urls.10K": "lst",
                  "geo.protodata": "pb", "kppkn.gtb": "gtb", "paper-100k.pdf": "pdf",
                  "fireworks.jpeg": "jpg"}
    repeat, source, offset = 0, 0, 0  # where the next file starts
    mapped = sources[0][1].translate(perms[0])
    written = 0
    for number, size in enumerate(sizes):
        ext = extensions.get(sources[source][0], "bin")
        pieces = []
        while size > 0:
            take = min(size, len(mapped) - offset)
            pieces.append(mapped[offset:offset + take])
            offset += take
            size -= take
            if offset == len(mapped):
                source, offset = source + 1, 0
                if source == len(sources):
                    repeat, source = repeat + 1, 0
                if repeat < TREE_REPEATS:
                    mapped = sources[source][1].translate(perms[repeat])
        folder = os.path.join(dest, folders[rng.below(len(folders))])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{number:05d}.{ext}"), "wb") as out:
            for piece in pieces:
                out.write(piece)
                written += len(piece)
    return written


def prepare_inputs(work, corpus):
    inputs = os.path.join(work, "inputs")
    os.makedirs(inputs, exist_ok=True)
    sets = {}
    cdir = os.path.join(inputs, "corpus")
    if not os.path.isdir(cdir):
        os.makedirs(cdir)
        for f in sorted(os.listdir(corpus)):
            if f.endswith(".md"):
                continue
            shutil.copy(os.path.join(corpus, f), cdir)
    sets["corpus"] = cdir

    big = os.path.join(inputs, "large", "large.bin")
    if not os.path.isfile(big):
        os.makedirs(os.path.dirname(big), exist_ok=True)
        names = sorted(os.listdir(cdir))
        with open(big, "wb") as out:
            while out.tell() < 100 * MB:
                for n in names:
                    with open(os.path.join(cdir, n), "rb") as f:
                        out.write(f.read())
    sets["large"] = os.path.dirname(big)

    # The tree of files made from the corpus (see make_tree), written under a temporary name
    # first so that an interrupted run never leaves half a tree to be measured next time. A tree
    # that an older bench/run copied from /usr lies in another folder and is never measured.
    tree = os.path.join(inputs, "corpus-tree", "files")
    if not os.path.isdir(tree):
        partial = tree + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        make_tree(partial, corpus)
        os.rename(partial, tree)
    sets["tree"] = os.path.dirname(tree)
    return sets


def own_cpu_seconds():
    """CPU time of this interpreter and of every command it ran and waited for."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def busy_cpu_seconds():
    """CPU time the whole machine spent busy since it started (None where /proc/stat is missing)."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle and waiting for I/O
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


class OtherWork:
    """How many cores other work on the machine kept busy, on average, between start() and
    stop(): the machine's busy time less this benchmark's own (its commands included)."""

    def start(self):
        self.wall, self.busy, self.own = time.perf_counter(), busy_cpu_seconds(), own_cpu_seconds()
        return self

    def stop(self):
        busy = busy_cpu_seconds()
        if busy is None or self.busy is None:
            return None
        wall = time.perf_counter() - self.wall
        return max(0.0, (busy - self.busy) - (own_cpu_seconds() - self.own)) / wall if wall else 0.0


def thread_counts(cores):
    """The thread counts ox2 runs at: 1, 2, 4, 8 up to the core count, 16 where there are as
    many cores (the memory target is stated at 16), and all cores."""
    counts = [n for n in (1, 2, 4, 8, 16) if n <= cores]
    if cores not in counts:
        counts.append(cores)
    return counts


# The peers: how to create an archive of everything in the current folder, how to test it, how
# to extract it into the current (empty) folder. {a} is the archive path.
def peers():
    return [
        ("gzip -6", "a.tar.gz", "tar cf - . | gzip -6 > {a}", "gzip -t {a}", "gzip -dc {a} | tar xf -"),
        ("gzip -9", "a.tar.gz", "tar cf - . | gzip -9 > {a}", "gzip -t {a}", "gzip -dc {a} | tar xf -"),
        ("pigz -6", "a.tar.gz", "tar cf - . | pigz -6 > {a}", "pigz -t {a}", "pigz -dc {a} | tar xf -"),
        ("libdeflate -6", "a.tar.gz", "tar cf - . | libdeflate-gzip -6 -c > {a}", "libdeflate-gunzip -t {a}",
         "libdeflate-gunzip -c {a} | tar xf -"),
        ("zip -r -6", "a.zip", "zip -q -r -6 {a} .", "unzip -tq {a}", "unzip -q {a}"),
        ("zip -r -9", "a.zip", "zip -q -r -9 {a} .", "unzip -tq {a}", "unzip -q {a}"),
        ("tar czf", "a.tgz", "tar czf {a} .", "gzip -t {a}", "tar xzf {a}"),
        ("tar cf", "a.tar", "tar cf {a} .", "tar tf {a}", "tar xf {a}"),
        ("zstd -3", "a.tar.zst", "tar cf - . | zstd -q -3 -o {a}", "zstd -q -t {a}", "zstd -q -dc {a} | tar xf -"),
        ("zstd -3 -T1", "a.tar.zst", "tar cf - . | zstd -q -3 -T1 -o {a}", "zstd -q -t {a}",
         "zstd -q -dc {a} | tar xf -"),
        ("xz -6", "a.tar.xz", "tar cf - . | xz -6 > {a}", "xz -t {a}", "xz -dc {a} | tar xf -"),
    ]


class Config:
    """One way of archiving a set: the commands of its steps (create in the set's folder, test and
    list beside the archive, extract into an empty folder), what kind of row it makes, and the
    thread count ox2 runs at (None for a peer)."""

    def __init__(self, label, archive, steps, kind, threads=None, input_bytes=None):
        self.label, self.archive, self.steps = label, archive, steps
        self.kind, self.threads, self.input_bytes = kind, threads, input_bytes


def largest_file(source):
    best = (-1, "")
    for root, _, files in os.walk(source):
        for f in files:
            p = os.path.join(root, f)
            if os.path.isfile(p) and not os.path.islink(p):
                best = max(best, (os.path.getsize(p), os.path.relpath(p, source)))
    return best


def configs(ox2, source, counts, cores, only_peers=()):
    """Everything measured on one set: ox2 at every thread count, compressed (kind "scale") and
    stored (-q0, kind "stored"); its higher methods at all cores; the largest file of the set
    alone, on one thread (a member's parse stays on one thread, so no thread count makes a set
    much faster than that member); and the peers."""
    def ox2_steps(n, flags):
        x = f"OX2_THREADS={n} {ox2}"
        return [("create", f"{x} -a -r{flags} {{a}} ."), ("test", f"{x} -t {{a}}"),
                ("extract", f"{x} -x -y {{a}}")]
    out = []
    for n in counts:
        steps = ox2_steps(n, "")
        if n == cores:
            steps.append(("list", f"OX2_THREADS={n} {ox2} -l {{a}}"))
        out.append(Config("ox2", f"t{n}.ox2", steps, "scale", n))
    for n in counts:
        out.append(Config("ox2 -q0", f"s{n}.ox2", ox2_steps(n, " -q0"), "stored", n))
    for flags in (" -+", " -++"):
        out.append(Config("ox2" + flags, "high.ox2", ox2_steps(cores, flags), "ox2", cores))
    size, name = largest_file(source)
    if size < tree_bytes(source):
        one = f"OX2_THREADS=1 {ox2}"
        out.append(Config("ox2, largest file alone", "one.ox2",
                          [("create", f"{one} -a {{a}} '{name}'"), ("test", f"{one} -t {{a}}"),
                           ("extract", f"{one} -x -y {{a}}")], "largest", 1, size))
    for label, archive, create, test, extract in peers():
        if only_peers and label not in only_peers:
            continue
        out.append(Config(label, archive, [("create", create), ("test", test), ("extract", extract)],
                          "peer"))
    return out


def measure_once(cfg, source, work):
    """One run of a configuration's steps: (archive bytes, {step: seconds}, {step: peak KiB})."""
    arch_dir = os.path.join(work, "archives")
    os.makedirs(arch_dir, exist_ok=True)
    archive = os.path.join(arch_dir, cfg.archive)
    out = os.path.join(work, "extract")
    if os.path.exists(archive):
        os.remove(archive)
    seconds, peaks, size = {}, {}, 0
    for step, cmd in cfg.steps:
        cwd = {"create": source, "extract": out}.get(step, arch_dir)
        if step == "extract":
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        seconds[step], peaks[step] = run_measured(cmd.format(a=archive), cwd)
        if step == "create":
            size = os.path.getsize(archive)
        if step == "extract":
            shutil.rmtree(out, ignore_errors=True)
    os.remove(archive)
    return size, seconds, peaks


def measure_set(cfgs, source, work, runs):
    """Every configuration `runs` times, taking turns run by run, so that a busy stretch of the
    shared machine falls on all of them alike. Returns one result per configuration: the
    median seconds and the largest peak of each step."""
    times = [{} for _ in cfgs]
    peaks = [{} for _ in cfgs]
    sizes = [0] * len(cfgs)
    for _ in range(runs):
        for i, cfg in enumerate(cfgs):
            sizes[i], seconds, peak = measure_once(cfg, source, work)
            for step in seconds:
                times[i].setdefault(step, []).append(seconds[step])
                peaks[i].setdefault(step, []).append(peak[step])
    raw = tree_bytes(source)
    results = []
    for i, cfg in enumerate(cfgs):
        input_bytes = cfg.input_bytes or raw
        r = {"cfg": cfg, "input_bytes": input_bytes, "archive_bytes": sizes[i],
             "seconds": {s: statistics.median(v) for s, v in times[i].items()},
             "peak_kib": {s: max(v) for s, v in peaks[i].items()}}
        r["mbs"] = {s: input_bytes / MB / t for s, t in r["seconds"].items()}
        # The fastest run of each step: noise on a shared machine only ever slows a run down.
        r["best_mbs"] = {s: input_bytes / MB / min(v) for s, v in times[i].items()}
        results.append(r)
    return results


# Compressors of one file, side by side: how to write the compressed form of {f} to {a}.
def file_compressors(ox2):
    return [
        ("ox2", f"{ox2} -a {{a}} {{f}}"),
        ("ox2 -+", f"{ox2} -a -+ {{a}} {{f}}"),
        ("gzip -6", "gzip -6 -c {f} > {a}"),
        ("gzip -9", "gzip -9 -c {f} > {a}"),
    ]


def per_file(ox2, corpus_dir, work, runs):
    """Each corpus file compressed alone: (file, size, [(tool, compressed bytes, MB/s)]).

    A file of 100 KB compresses in a few milliseconds, so each figure is the fastest of many
    runs (at least 15), which keeps the noise of a shared machine out of the comparison; the
    tools take turns run by run so that a slow stretch of the machine hits all of them.
    """
    arch_dir = os.path.join(work, "archives")
    os.makedirs(arch_dir, exist_ok=True)
    archive = os.path.join(arch_dir, "one.ox2")
    rounds = max(15, 5 * runs)
    out = []
    for name in sorted(os.listdir(corpus_dir)):
        path = os.path.join(corpus_dir, name)
        size = os.path.getsize(path)
        comps = file_compressors(ox2)
        best = {tool: float("inf") for tool, _ in comps}
        packed = {}
        for _ in range(rounds):
            for tool, cmd in comps:
                if os.path.exists(archive):
                    os.remove(archive)
                t, _ = run_measured(cmd.format(a=archive, f=path), arch_dir)
                best[tool] = min(best[tool], t)
                packed[tool] = os.path.getsize(archive)
        os.remove(archive)
        out.append((name, size, [(tool, packed[tool], size / MB / best[tool]) for tool, _ in comps]))
        print(f"file    {name:16} {size:>9} " +
              "  ".join(f"{tool} {packed[tool]:>8} {size / MB / best[tool]:6.1f} MB/s"
                        for tool, _ in comps), flush=True)
    return out



NO_SLOWER = 0.95  # "no slower": within 5%, the spread of the fastest runs on a shared machine
MEMORY_TARGETS = ((1, 8), (16, 64))  # (threads, MiB): the peak of any command stays below
# ... except one large member compressed on every core, whose segments in flight have a bound
# of their own.
ONE_MEMBER_TARGET = 128  # MiB at 16 threads


def find(results, kind, label=None, threads=None):
    for r in results:
        c = r["cfg"]
        if c.kind == kind and (label is None or c.label == label) and (threads is None or c.threads == threads):
            return r
    return None


def scaling_table(res, counts, kind, heads):
    """The table of one kind of ox2 row at every thread count: MB/s and the speed-up over one
    thread for create, test and extract, under the given column heads."""
    lines = ["| set | threads | " + " | ".join(f"{h} MB/s | speed-up" for h in heads) + " |",
             "|---|---:|" + "---:|---:|" * len(heads)]
    for set_name, rs in res.items():
        one = find(rs, kind, threads=1)
        for n in counts:
            r = find(rs, kind, threads=n)
            if not r or not one:
                continue
            cells = " | ".join(f"{r['mbs'][s]:.1f} | {r['mbs'][s] / one['mbs'][s]:.2f}x"
                               for s in ("create", "test", "extract"))
            lines.append(f"| {set_name} | {n} | {cells} |")
    return lines + [""]


def one_member_table(res, counts):
    """The large set is one member: its create at every thread count (the blocks of a member go
    to the workers, the parse stays on one thread) against the peers on the same file."""
    rs = res.get("large")
    one = rs and find(rs, "scale", threads=1)
    if not one:
        return []
    peer_heads = [("pigz -6", "pigz -6 (every core)"), ("libdeflate -6", "libdeflate-gzip -6"),
                  ("zstd -3 -T1", "zstd -3 -T1")]
    here = [(label, head, find(rs, "peer", label=label)) for label, head in peer_heads]
    here = [(label, head, r) for label, head, r in here if r]
    lines = ["**one member**: ox2 -a of the large set's one file at OX2_THREADS=N, MB/s, the "
             "speed-up over one thread, the ratio of its speed to each peer's on the same file, "
             "and the peak resident memory of the create", "",
             "| threads | create MB/s | speed-up | " +
             " | ".join(f"/ {head}" for _, head, _ in here) + " | peak MiB |",
             "|---:|---:|---:|" + "---:|" * len(here) + "---:|"]
    for n in counts:
        r = find(rs, "scale", threads=n)
        if not r:
            continue
        m = r["mbs"]["create"]
        cells = " | ".join(f"{m / p['mbs']['create']:.2f}" for _, _, p in here)
        lines.append(f"| {n} | {m:.1f} | {m / one['mbs']['create']:.2f}x | {cells} | "
                     f"{r['peak_kib']['create'] / 1024:.1f} |")
    return lines + [""]


def goals(res, cores, counts):
    """Each goal: (what, ox2 MB/s, peer MB/s, ratio, target, met)."""
    out = []
    wanted = [
        ("tree", "create", "ox2", "zip -r -6", "zip -r -6", 10),
        ("tree", "create", "ox2", "zstd -3 -T1", "zstd -3 -T1 (one thread, on a tar stream)", 1.5),
        ("corpus", "create", "ox2", "zip -r -6", "zip -r -6", 6),
        ("corpus", "create", "ox2", "zstd -3 -T1", "zstd -3 -T1 (one thread, on a tar stream)", 1),
        ("tree", "create", "ox2 -+", "zip -r -9", "zip -r -9", 4),
        ("corpus", "create", "ox2 -+", "zip -r -9", "zip -r -9", 4),
        ("tree", "test", "ox2", "zip -r -6", "unzip -t (of zip -r -6's archive)", 10),
        ("tree", "extract", "ox2", "zip -r -6", "unzip (of zip -r -6's archive)", 5),
        ("tree", "extract", "ox2", "tar czf", "tar xzf", 2),
        ("tree", "test", "ox2", "libdeflate -6", "libdeflate-gunzip -t", 1),
        ("large", "test", "ox2", "libdeflate -6", "libdeflate-gunzip -t", 1),
    ]
    for set_name, step, mine, peer, peer_text, target in wanted:
        if set_name not in res:
            continue
        a = find(res[set_name], "scale", threads=cores) if mine == "ox2" else find(res[set_name], "ox2", mine)
        b = find(res[set_name], "peer", peer)
        if not a or not b:
            continue
        ratio = a["mbs"][step] / b["mbs"][step]
        out.append((f"{set_name}: {step}, {mine} ({cores} threads) / {peer_text}", a["mbs"][step],
                    b["mbs"][step], ratio, f">= {target}", ratio >= target))
    if "large" in res:
        # One member on every core: its speed-up over one thread (8 from 15 cores on, else 0.55
        # per core), against pigz on every core, and one thread against libdeflate's one.
        one = find(res["large"], "scale", threads=1)
        every = find(res["large"], "scale", threads=cores)
        pigz = find(res["large"], "peer", "pigz -6")
        libdeflate = find(res["large"], "peer", "libdeflate -6")
        speed_up = 8 if cores >= 15 else round(0.55 * cores, 2)
        for a, b, text, target in (
                (every, one, f"large: create one 100 MB member, {cores} threads / 1 thread", speed_up),
                (every, pigz, f"large: create one 100 MB member, {cores} threads / pigz -6 (every core)", 1),
                (one, libdeflate, "large: create one 100 MB member, 1 thread / libdeflate-gzip -6", 1)):
            if a and b:
                ratio = a["mbs"]["create"] / b["mbs"]["create"]
                out.append((text, a["mbs"]["create"], b["mbs"]["create"], ratio, f">= {target}",
                            ratio >= target))
    if "large" in res:
        # No thread count makes one member slower than one thread: each count's fastest run
        # against one thread's, which leaves out the slow stretches of the machine.
        one = find(res["large"], "scale", threads=1)
        for step in ("create", "test", "extract"):
            worst = min((find(res["large"], "scale", threads=n) for n in counts if n > 1),
                        key=lambda r: r["best_mbs"][step], default=None)
            if not one or not worst:
                continue
            ratio = worst["best_mbs"][step] / one["best_mbs"][step]
            out.append((f"large: {step} one 100 MB member, fastest runs, the slowest thread count "
                        f"({worst['cfg'].threads}) / 1 thread", worst["best_mbs"][step],
                        one["best_mbs"][step], ratio, f">= {NO_SLOWER} (no slower)", ratio >= NO_SLOWER))
    return out


def bound_sentence(command, n, t, t1, floors):
    """Names the floor nearest the time at n threads: the part of the command that bounds it."""
    name, seconds = max(floors, key=lambda f: f[1])
    text = (f"{command} at {n} threads takes {t:.3f} s, {t1 / t:.1f}x its one-thread time; the "
            f"floors below it: " + "; ".join(f"{what} {s:.3f} s" for what, s in floors) +
            f". Bounded by {name} ({seconds / t:.0%} of the time)")
    rest = t - seconds
    if rest > 0.25 * t:
        text += f"; the other {rest:.3f} s lies outside these floors"
    return text + "."


def where_it_stops(res, set_name, cores):
    """The figures of the parts that do not scale, and a sentence per command on its bound."""
    rs = res[set_name]
    one, alln = find(rs, "scale", threads=1), find(rs, "scale", threads=cores)
    stored = find(rs, "stored", threads=cores)
    largest = find(rs, "largest") or one  # a set of one file: that file is the largest
    tar = find(rs, "peer", "tar cf")
    if not (one and alln and stored):
        return []
    s, s1, ss, sl = alln["seconds"], one["seconds"], stored["seconds"], largest["seconds"]
    lines = [f"**{set_name}** at {cores} threads (seconds, medians):", ""]
    lines.append("| part | seconds |")
    lines.append("|---|---:|")
    rows = [
        ("-a -r, compressed (the default method)", s["create"]),
        ("-a -r -q0, stored: reading the files and writing the archive, no compression", ss["create"]),
        ("-t of the compressed archive", s["test"]),
        ("-x of the compressed archive", s["extract"]),
        ("-x minus -t of the same archive: creating the files and writing them", s["extract"] - s["test"]),
        ("-x of the stored archive: creating the files and copying their data, no decoding", ss["extract"]),
        ("-t of the stored archive: reading it and checking the CRCs", ss["test"]),
        ("-l: reading the headers and printing the listing (one thread at any count)", s.get("list", float("nan"))),
        (f"the largest file alone ({largest['input_bytes']:,} bytes), one thread: -a", sl["create"]),
        ("the largest file alone, one thread: -t", sl["test"]),
        ("the largest file alone, one thread: -x", sl["extract"]),
    ]
    if tar:
        rows += [("tar cf of the same files (no compression, one thread)", tar["seconds"]["create"]),
                 ("tar xf of that tar (creating the files, one thread)", tar["seconds"]["extract"])]
    for what, secs in rows:
        lines.append(f"| {what} | {secs:.3f} |")
    lines.append("")
    share = lambda step: (f"the one-thread time shared by {cores} threads", s1[step] / cores)
    lines.append("- " + bound_sentence("-a -r", cores, s["create"], s1["create"], [
        ("reading the files and writing the archive (-q0)", ss["create"]),
        ("the largest file compressed on one thread", sl["create"]), share("create")]))
    lines.append("- " + bound_sentence("-t", cores, s["test"], s1["test"], [
        ("reading the headers and listing them (-l)", s.get("list", 0.0)),
        ("walking the members and checking their CRCs, no decoding (-t of the stored archive)",
         ss["test"]),
        ("the largest file decoded on one thread", sl["test"]), share("test")]))
    lines.append("- " + bound_sentence("-x", cores, s["extract"], s1["extract"], [
        ("creating the files and writing their data (-x of the stored archive)", ss["extract"]),
        ("decoding (-t)", s["test"]),
        ("the largest file extracted on one thread", sl["extract"]), share("extract")]))
    lines.append("")
    return lines


def write_report(args, res, files, cores, counts, load_before, others):
    corpus_runs = set_runs("corpus", args.runs)
    lines = [f"Medians of {args.runs} runs ({corpus_runs} for the corpus set, whose commands take "
             f"milliseconds) on {cores} cores, the tools taking turns run by run; MB/s of "
             "uncompressed data (1 MB = 10^6 bytes); peak resident memory of the largest process. "
             f"ox2 runs at OX2_THREADS={cores} (all cores) unless a thread count is given.", ""]
    load = [f"1-minute load average {load_before:.1f} before the run"]
    for set_name in res:
        if others.get(set_name) is not None:
            load.append(f"other work kept {others[set_name]:.1f} of the {cores} cores busy on "
                        f"average while the {set_name} set was measured")
    lines += ["The machine is shared: " + "; ".join(load) + ". Compare the ratios between tools, "
              "measured in the same run, rather than the absolute speeds.", ""]
    lines += ["Inputs, all from the repository's corpus: **corpus** is its files; **large** is one "
              "file that repeats them to 100 MB; **tree** is "
              f"{TREE_FILES:,} files in nested folders, most of a few KB and a long tail up to a few "
              "MB, cut one after the other from the corpus files laid end to end "
              f"{TREE_REPEATS} times over, each pass through a byte permutation of its own, so that "
              "a file compresses about like its part of the corpus while the passes do not match "
              "each other.", ""]
    if files:
        tools_here = [tool for tool, _, _ in files[0][2]]
        lines.append("**each corpus file alone**: compressed bytes and MB/s (the fastest of "
                     f"{max(15, 5 * args.runs)} runs of the whole command)")
        lines.append("")
        lines.append("| file | bytes | " + " | ".join(f"{t} bytes | {t} MB/s" for t in tools_here) + " |")
        lines.append("|---|---:|" + "---:|---:|" * len(tools_here))
        for name, size, cells in files:
            lines.append(f"| {name} | {size:,} | " +
                         " | ".join(f"{b:,} | {mbs:.1f}" for _, b, mbs in cells) + " |")
        lines.append("")

    for set_name, rs in res.items():
        main_rows = [r for r in rs if (r["cfg"].kind == "scale" and r["cfg"].threads == cores)
                     or r["cfg"].kind in ("ox2", "peer")]
        lines.append(f"**{set_name}** ({rs[0]['input_bytes']:,} bytes)")
        lines.append("")
        lines.append("| tool | archive bytes | ratio | create MB/s | test MB/s | extract MB/s | peak MiB |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|")
        for r in main_rows:
            m = r["mbs"]
            lines.append(f"| {r['cfg'].label} | {r['archive_bytes']:,} | "
                         f"{r['input_bytes'] / r['archive_bytes']:.3f} | {m['create']:.1f} | "
                         f"{m['test']:.1f} | {m['extract']:.1f} | "
                         f"{max(r['peak_kib'].values()) / 1024:.1f} |")
        lines.append("")

    met = goals(res, cores, counts)
    if met:
        lines.append(f"**goals**: ox2 at {cores} threads (all cores) against each peer, measured in "
                     "the same run on the same input")
        lines.append("")
        lines.append("| goal | ox2 MB/s | peer MB/s | ratio | target | met |")
        lines.append("|---|---:|---:|---:|---|---|")
        for what, a, b, ratio, target, ok in met:
            lines.append(f"| {what} | {a:.1f} | {b:.1f} | {ratio:.2f} | {target} | {'yes' if ok else 'no'} |")
        lines.append("")

    lines.append("**thread scaling**: ox2 at OX2_THREADS=N, MB/s and the speed-up over one thread")
    lines.append("")
    lines += scaling_table(res, counts, "scale", ("create", "test", "extract"))
    lines += one_member_table(res, counts)

    mem_at = 16 if cores >= 16 else cores
    lines.append(f"**peak resident memory**, MiB, at 1 thread and at {mem_at} threads"
                 + ("" if mem_at == 16 else f" (all cores; the machine has fewer than 16)"))
    lines.append("")
    lines.append(f"| set | command | 1 thread | {mem_at} threads |")
    lines.append("|---|---|---:|---:|")
    peak = {1: 0.0, mem_at: 0.0}
    one_member_peak = None
    for set_name, rs in res.items():
        for kind, flag in (("scale", ""), ("stored", " -q0")):
            a, b = find(rs, kind, threads=1), find(rs, kind, threads=mem_at)
            if not a or not b:
                continue
            for step, cmd in (("create", "-a -r"), ("test", "-t"), ("extract", "-x")):
                x, y = a["peak_kib"][step] / 1024, b["peak_kib"][step] / 1024
                peak[1] = max(peak[1], x)
                if set_name == "large" and kind == "scale" and step == "create":
                    one_member_peak = y
                else:
                    peak[mem_at] = max(peak[mem_at], y)
                lines.append(f"| {set_name} | {cmd}{flag} | {x:.1f} | {y:.1f} |")
    lines.append("")
    for threads, target in MEMORY_TARGETS:
        at = threads if threads == 1 else mem_at
        lines.append(f"- the largest peak at {at} thread{'s' if at > 1 else ''}: {peak[at]:.1f} MiB; "
                     f"target: under {target} MiB at {threads} thread{'s' if threads > 1 else ''}: "
                     f"{'met' if peak[at] < target else 'not met'}"
                     + ("" if threads == at else f" (measured at {at}, all cores)")
                     + (" (leaving out the one large member's -a -r)" if threads > 1 else ""))
    if one_member_peak is not None:
        lines.append(f"- one large member compressed on every core (large, -a -r) at {mem_at} threads: "
                     f"{one_member_peak:.1f} MiB; target: under {ONE_MEMBER_TARGET} MiB at 16 threads: "
                     f"{'met' if one_member_peak < ONE_MEMBER_TARGET else 'not met'}")
    lines.append("")

    lines.append("**where the scaling stops**: ox2 with the stored method (-q0: reading the files "
                 "and writing the archive, no compression), MB/s and the speed-up over one thread")
    lines.append("")
    lines += scaling_table(res, counts, "stored", ("-a -r -q0", "-t", "-x"))
    for set_name in res:
        lines += where_it_stops(res, set_name, cores)
    return "\n".join(lines)


def chart_head(png, title, xlabel, ylabel):
    """The lines every chart's gnuplot script starts with: the file it draws and its labels."""
    return (f"\nset terminal png size 900,600 noenhanced\nset output '{png}'\n"
            f"set title '{title}'\nset xlabel '{xlabel}'\nset ylabel '{ylabel}'\n")


def draw(results_dir, work, res, cores, counts):
    """Per set: the speed-against-ratio chart, ox2's thread counts a line through its ratio; and
    the scaling chart, the speed of each command at each thread count."""
    for set_name, rs in res.items():
        points = os.path.join(work, f"chart_{set_name}.dat")
        line = os.path.join(work, f"chart_{set_name}_threads.dat")
        with open(points, "w") as f:
            for r in rs:
                if r["cfg"].kind in ("peer", "ox2"):
                    f.write(f"{r['input_bytes'] / r['archive_bytes']} {r['mbs']['create']} "
                            f"\"{r['cfg'].label}\"\n")
        with open(line, "w") as f:
            for i, n in enumerate(counts):
                r = find(rs, "scale", threads=n)
                if r:  # labels take turns left and right of the line, so that close ones stay apart
                    f.write(f"{r['input_bytes'] / r['archive_bytes']} {r['mbs']['create']} "
                            f"\"{n}\" {-1 if i % 2 else 1}\n")
        ratios = [r["input_bytes"] / r["archive_bytes"] for r in rs if r["cfg"].kind != "stored"]
        png = os.path.join(results_dir, f"speed_vs_ratio_{set_name}.png")
        script = chart_head(png, f"ox2 and peers: {set_name} ({rs[0]['input_bytes']:,} bytes)",
                            "compression ratio, input / archive (log scale)",
                            "create speed, MB/s (log scale)") + f"""set logscale xy
set xrange [{0.9 * min(ratios)}:{1.3 * max(ratios)}]
set xtics (1, 1.5, 2, 2.5, 3, 3.5, 4, 5, 10, 20, 50, 100)
set grid
set key outside bottom center vertical
plot '{points}' using 1:2 with points pt 7 ps 1.5 lc rgb '#1f77b4' title 'ox2 -+ and -++ at {cores} threads, the peers', \\
     '' using 1:2:3 with labels offset 0,1 notitle, \\
     '{line}' using 1:2 with linespoints pt 5 ps 1.2 lw 2 lc rgb '#d62728' title 'ox2 at OX2_THREADS = {", ".join(map(str, counts))}', \\
     '' using 1:($4 > 0 ? $2 : 1/0):3 with labels left offset 1.5,0 tc rgb '#d62728' notitle, \\
     '' using 1:($4 < 0 ? $2 : 1/0):3 with labels right offset -1.5,0 tc rgb '#d62728' notitle
"""
        subprocess.run(["gnuplot"], input=script.encode(), check=True)

        data = os.path.join(work, f"scaling_{set_name}.dat")
        with open(data, "w") as f:
            for n in counts:
                a, b = find(rs, "scale", threads=n), find(rs, "stored", threads=n)
                if a and b:
                    f.write(f"{n} {a['mbs']['create']} {a['mbs']['test']} {a['mbs']['extract']} "
                            f"{b['mbs']['create']} {b['mbs']['extract']}\n")
        png = os.path.join(results_dir, f"scaling_{set_name}.png")
        tics = ", ".join(str(n) for n in counts)
        script = chart_head(png, f"ox2 thread scaling: {set_name} ({rs[0]['input_bytes']:,} bytes, "
                            f"{cores} cores)", "OX2_THREADS (log scale)",
                            "MB/s of uncompressed data (log scale)") + f"""set logscale xy 2
set logscale y 10
set xtics ({tics})
set grid
set key outside bottom center horizontal
plot '{data}' using 1:2 with linespoints lw 2 pt 7 title '-a -r', \\
     '' using 1:3 with linespoints lw 2 pt 7 title '-t', \\
     '' using 1:4 with linespoints lw 2 pt 7 title '-x', \\
     '' using 1:5 with linespoints dt 2 lw 2 pt 6 title '-a -r -q0 (stored)', \\
     '' using 1:6 with linespoints dt 2 lw 2 pt 6 title '-x of the stored archive'
"""
        subprocess.run(["gnuplot"], input=script.encode(), check=True)


def set_runs(set_name, runs):
    """The corpus set's commands take milliseconds: three times the runs keep its medians steady."""
    return 3 * runs if set_name == "corpus" else runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--make-tree", metavar="DIR", help="only write the tree of files to DIR")
    ap.add_argument("--ox2")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--results")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sets", default="files,corpus,large,tree")
    ap.add_argument("--peers", default="", help="only these peers, by label, comma-separated")
    args = ap.parse_args()
    if args.make_tree:
        written = make_tree(args.make_tree, args.corpus)
        print(f"{args.make_tree}: {TREE_FILES:,} files, {written:,} bytes")
        return 0
    if not args.ox2 or not args.results:
        ap.error("--ox2 and --results are needed to measure")

    # Every ox2 command says its thread count; the per-file figures take ox2's default.
    os.environ.pop("OX2_THREADS", None)
    cores = os.cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        cores = len(os.sched_getaffinity(0))
    counts = thread_counts(cores)
    load_before = os.getloadavg()[0]
    print(f"{cores} cores, ox2 at {', '.join(map(str, counts))} threads; "
          f"1-minute load average {load_before:.1f}", flush=True)
    if load_before > cores / 2:
        print(f"the machine is busy (load {load_before:.1f} on {cores} cores): the figures will be "
              "slower and noisier; the ratios between tools, measured in turns, still compare",
              flush=True)

    os.makedirs(args.results, exist_ok=True)
    work = os.path.join(args.results, "work")
    sets = prepare_inputs(work, args.corpus)
    ox2 = os.path.abspath(args.ox2)
    wanted = args.sets.split(",")
    files = per_file(ox2, sets["corpus"], work, args.runs) if "files" in wanted else []
    res, others = {}, {}
    for set_name in wanted:
        if set_name == "files":
            continue
        source = sets[set_name]
        watch = OtherWork().start()
        only = [p.strip() for p in args.peers.split(",") if p.strip()]
        res[set_name] = measure_set(configs(ox2, source, counts, cores, only), source, work,
                                    set_runs(set_name, args.runs))
        others[set_name] = watch.stop()
        for r in res[set_name]:
            c, m = r["cfg"], r["mbs"]
            threads = f"{c.threads:>3}" if c.threads else "  -"
            print(f"{set_name:7} {c.label:24} {threads} {r['archive_bytes']:>11} "
                  f"create {m['create']:8.1f} MB/s  test {m['test']:8.1f} MB/s  "
                  f"extract {m['extract']:8.1f} MB/s  peak {max(r['peak_kib'].values()) / 1024:7.1f} MiB",
                  flush=True)
        if others[set_name] is not None:
            print(f"{set_name:7} other work kept {others[set_name]:.1f} cores busy", flush=True)

    if res:
        with open(os.path.join(args.results, "results.csv"), "w") as f:
            f.write("set,tool,kind,threads,input_bytes,archive_bytes,ratio,create_s,test_s,extract_s,"
                    "list_s,create_mbs,test_mbs,extract_mbs,create_peak_mib,test_peak_mib,"
                    "extract_peak_mib\n")
            for set_name, rs in res.items():
                for r in rs:
                    c, s, m, p = r["cfg"], r["seconds"], r["mbs"], r["peak_kib"]
                    f.write(",".join(str(x) for x in (
                        set_name, c.label, c.kind, c.threads or "", r["input_bytes"],
                        r["archive_bytes"], r["input_bytes"] / r["archive_bytes"], s["create"],
                        s["test"], s["extract"], s.get("list", ""), m["create"], m["test"],
                        m["extract"], p["create"] / 1024, p["test"] / 1024, p["extract"] / 1024)) + "\n")

    table = write_report(args, res, files, cores, counts, load_before, others)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write(table + "\n")
    print()
    print(table)
    if shutil.which("gnuplot") and res:
        draw(args.results, work, res, cores, counts)


if __name__ == "__main__":
    sys.exit(main())
