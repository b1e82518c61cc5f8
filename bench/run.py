"""Measures ox2 beside the archivers and compressors its users would otherwise pick.

For each input set (the corpus files, one large file of about 100 MB, a tree of about 10,000
real files) and each tool: the compressed size and ratio, the create, test and extract
throughput in MB/s of uncompressed data, and the peak resident memory. Each figure is the
median of several runs. Writes results.md, results.csv and speed_vs_ratio.png.
"""
import argparse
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

    tree = os.path.join(inputs, "tree", "usr")
    if not os.path.isdir(tree):
        os.makedirs(tree)
        count = 0
        # Real files: the C headers, then shared data, until there are 10,000.
        for top in ("/usr/include", "/usr/share"):
            for root, dirs, files in os.walk(top):
                dirs.sort()
                for f in sorted(files):
                    src = os.path.join(root, f)
                    if count >= 10000 or not os.path.isfile(src) or os.path.islink(src):
                        continue
                    dst = os.path.join(tree, os.path.relpath(src, "/usr"))
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    shutil.copyfile(src, dst)
                    count += 1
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
    ap.add_argument("--ox2", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sets", default="files,corpus,large,tree")
    ap.add_argument("--tools", default="")
    args = ap.parse_args()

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
             "(1 MB = 10^6 bytes); peak resident memory of the largest process.", ""]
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
