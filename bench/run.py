"""Measures ox2 beside the archivers and compressors its users would otherwise pick.

For each input set (the corpus files, one large file of about 100 MB, a tree of 10,000 files
made from the corpus, see make_tree) and each tool: the compressed size and ratio, the create,
test and extract throughput in MB/s of uncompressed data, and the peak resident memory. Each
figure is the median of several runs. Writes results.md, results.csv and speed_vs_ratio.png.

    python3 bench/run.py --make-tree DIR --corpus testdata/corpus   only writes the tree to DIR
"""
import argparse
import math
import os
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


# Each tool: how to create an archive of everything in the current folder, how to test it, how
# to extract it into the current (empty) folder. {a} is the archive path, {x} the ox2 binary.
def tools(ox2):
    return [
        ("ox2", "ox2.ox2", f"{ox2} -a -r {{a}} .", f"{ox2} -t {{a}}", f"{ox2} -x -y {{a}}"),
        ("ox2 -+", "ox2.ox2", f"{ox2} -a -r -+ {{a}} .", f"{ox2} -t {{a}}", f"{ox2} -x -y {{a}}"),
        ("ox2 -++", "ox2.ox2", f"{ox2} -a -r -++ {{a}} .", f"{ox2} -t {{a}}", f"{ox2} -x -y {{a}}"),
        ("gzip -6", "a.tar.gz", "tar cf - . | gzip -6 > {a}", "gzip -t {a}", "gzip -dc {a} | tar xf -"),
        ("gzip -9", "a.tar.gz", "tar cf - . | gzip -9 > {a}", "gzip -t {a}", "gzip -dc {a} | tar xf -"),
        ("zip -r -6", "a.zip", "zip -q -r -6 {a} .", "unzip -tq {a}", "unzip -q {a}"),
        ("zip -r -9", "a.zip", "zip -q -r -9 {a} .", "unzip -tq {a}", "unzip -q {a}"),
        ("tar czf", "a.tgz", "tar czf {a} .", "gzip -t {a}", "tar xzf {a}"),
        ("zstd -3", "a.tar.zst", "tar cf - . | zstd -q -3 -o {a}", "zstd -q -t {a}", "zstd -q -dc {a} | tar xf -"),
        ("xz -6", "a.tar.xz", "tar cf - . | xz -6 > {a}", "xz -t {a}", "xz -dc {a} | tar xf -"),
    ]


def measure(name, archive_name, create, test, extract, source, work, runs):
    arch_dir = os.path.join(work, "archives")
    os.makedirs(arch_dir, exist_ok=True)
    archive = os.path.join(arch_dir, archive_name)
    results = {"create": [], "test": [], "extract": [], "rss": []}
    size = 0
    for _ in range(runs):
        if os.path.exists(archive):
            os.remove(archive)
        t, rss = run_measured(create.format(a=archive), source)
        results["create"].append(t)
        results["rss"].append(rss)
        size = os.path.getsize(archive)
        t, rss = run_measured(test.format(a=archive), arch_dir)
        results["test"].append(t)
        results["rss"].append(rss)
        out = os.path.join(work, "extract")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        t, rss = run_measured(extract.format(a=archive), out)
        results["extract"].append(t)
        results["rss"].append(rss)
        shutil.rmtree(out, ignore_errors=True)
    os.remove(archive)
    return size, {k: statistics.median(v) for k, v in results.items() if k != "rss"}, max(results["rss"])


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--make-tree", metavar="DIR", help="only write the tree of files to DIR")
    ap.add_argument("--ox2")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--results")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sets", default="files,corpus,large,tree")
    ap.add_argument("--tools", default="")
    args = ap.parse_args()
    if args.make_tree:
        written = make_tree(args.make_tree, args.corpus)
        print(f"{args.make_tree}: {TREE_FILES:,} files, {written:,} bytes")
        return 0
    if not args.ox2 or not args.results:
        ap.error("--ox2 and --results are needed to measure")

    os.makedirs(args.results, exist_ok=True)
    work = os.path.join(args.results, "work")
    sets = prepare_inputs(work, args.corpus)
    wanted = [t.strip() for t in args.tools.split(",") if t.strip()]
    rows = []
    files = []
    if "files" in args.sets.split(","):
        files = per_file(os.path.abspath(args.ox2), sets["corpus"], work, args.runs)
    for set_name in args.sets.split(","):
        if set_name == "files":
            continue
        source = sets[set_name]
        raw = tree_bytes(source)
        for name, archive_name, create, test, extract in tools(os.path.abspath(args.ox2)):
            if wanted and name not in wanted:
                continue
            size, t, rss = measure(name, archive_name, create, test, extract, source, work, args.runs)
            row = {
                "set": set_name, "tool": name, "input_bytes": raw, "archive_bytes": size,
                "ratio": raw / size if size else 0.0,
                "create_mbs": raw / MB / t["create"], "test_mbs": raw / MB / t["test"],
                "extract_mbs": raw / MB / t["extract"], "peak_rss_mib": rss / 1024,
            }
            rows.append(row)
            print(f"{set_name:7} {name:10} {size:>11} {row['ratio']:6.3f} "
                  f"create {row['create_mbs']:8.1f} MB/s  test {row['test_mbs']:8.1f} MB/s  "
                  f"extract {row['extract_mbs']:8.1f} MB/s  peak {row['peak_rss_mib']:7.1f} MiB",
                  flush=True)

    if rows:
        with open(os.path.join(args.results, "results.csv"), "w") as f:
            cols = list(rows[0].keys())
            f.write(",".join(cols) + "\n")
            for r in rows:
                f.write(",".join(str(r[c]) for c in cols) + "\n")

    lines = [f"Medians of {args.runs} runs on {os.cpu_count()} cores; MB/s of uncompressed data "
             "(1 MB = 10^6 bytes); peak resident memory of the largest process.", "",
             "Inputs, all from the repository's corpus: **corpus** is its files; **large** is one "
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
    for set_name in args.sets.split(","):
        sel = [r for r in rows if r["set"] == set_name]
        if not sel:
            continue
        lines.append(f"**{set_name}** ({sel[0]['input_bytes']:,} bytes)")
        lines.append("")
        lines.append("| tool | archive bytes | ratio | create MB/s | test MB/s | extract MB/s | peak MiB |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|")
        for r in sel:
            lines.append(f"| {r['tool']} | {r['archive_bytes']:,} | {r['ratio']:.3f} | {r['create_mbs']:.1f} "
                         f"| {r['test_mbs']:.1f} | {r['extract_mbs']:.1f} | {r['peak_rss_mib']:.1f} |")
        lines.append("")
    table = "\n".join(lines)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write(table + "\n")
    print()
    print(table)

    if shutil.which("gnuplot"):
        for set_name in args.sets.split(","):
            sel = [r for r in rows if r["set"] == set_name]
            if not sel:
                continue
            data = os.path.join(work, f"chart_{set_name}.dat")
            with open(data, "w") as f:
                for r in sel:
                    f.write(f"{r['ratio']} {r['create_mbs']} \"{r['tool']}\"\n")
            png = os.path.join(args.results, f"speed_vs_ratio_{set_name}.png")
            script = f"""
set terminal png size 900,600
set output '{png}'
set title 'ox2 and peers: {set_name} ({sel[0]['input_bytes']:,} bytes)'
set xlabel 'compression ratio, input / archive (log scale)'
set ylabel 'create speed, MB/s (log scale)'
set logscale xy
set grid
set key off
plot '{data}' using 1:2 with points pt 7 ps 1.5, '' using 1:2:3 with labels offset 0,1
"""
            subprocess.run(["gnuplot"], input=script.encode(), check=True)


if __name__ == "__main__":
    sys.exit(main())
