#!/usr/bin/env python3
"""Prints one table from the benchmark results that scripts/bench.sh wrote.

Each row compares our code with the baseline measured in the same run, as
the median of the repetitions. A "time" ratio is ours / baseline (lower is
better); a "speed" ratio is baseline / ours or a counter the benchmark
reports (higher is better).
"""
import json
import sys
from pathlib import Path


def load(folder):
    results = {}
    for path in sorted(Path(folder).glob("*.json")):
        data = json.loads(path.read_text())
        for run in data.get("benchmarks", []):
            if run.get("aggregate_name") not in (None, "median"):
                continue
            results[run["run_name"]] = run
    return results


def time_of(results, name):
    run = results.get(name)
    return None if run is None or run.get("error_occurred") else run["real_time"]


def counter(results, name, key):
    run = results.get(name)
    return None if run is None or run.get("error_occurred") else run.get(key)


def counter_ratio(results, ours, base, key):
    a, b = counter(results, ours, key), counter(results, base, key)
    return None if a is None or b is None or b == 0 else a / b


def rows(results):
    def time_ratio(ours, base):
        a, b = time_of(results, ours), time_of(results, base)
        return None if a is None or b is None else a / b

    def speed_ratio(ours, base):
        a, b = time_of(results, ours), time_of(results, base)
        return None if a is None or b is None else b / a

    yield ("FormatToBuffer log prefix", "snprintf", time_ratio("BM_FormatToBuffer", "BM_Snprintf"), "<=", 0.7)
    yield ("FormatToBuffer log prefix", "fmt::format_to_n", time_ratio("BM_FormatToBuffer", "BM_FmtFormatTo"), "", None)
    for case, target in [("ascii", 10), ("accented", None), ("cjk", 4), ("emoji", 4), ("invalid_every_KiB", None)]:
        for size in ("64KiB", "1MiB"):
            name = f"BM_CleanUtf8/{case}_{size}/manual_time"
            yield (f"CleanUtf8 AVX2 {case} {size} (speed)", "byte rule",
                   counter(results, name, "avx2_vs_bytes"), ">=" if target else "", target)
            yield (f"CleanUtf8 AVX2 {case} {size} (speed)", "read-only pass",
                   counter(results, name, "avx2_vs_read"), ">=" if case == "ascii" else "",
                   0.3 if case == "ascii" else None)
    for threads, target in [(1, 0.9), (4, 0.85)]:
        suffix = f"/real_time/threads:{threads}"
        yield (f"LogWrite lines/s, {threads} thread(s) (speed)", "plain write(2) loop",
               speed_ratio("BM_LogWrite" + suffix, "BM_PlainWrite" + suffix), ">=", target)
        yield (f"LogWrite lines/s, {threads} thread(s) (speed)", "spdlog flushing every line",
               speed_ratio("BM_LogWrite" + suffix, "BM_SpdlogFlushEveryLine" + suffix), "", None)
    yield ("CompressToBz2 64 MiB (wall time)", "bzip2 -9", counter(results, "BM_Bz2Compare/iterations:4", "wall_ratio"),
           "<=", 1.05)
    yield ("FindProcesses one scan", "minimal /proc scan", time_ratio("BM_ScanProcessTable", "BM_MinimalScan"),
           "<=", 2.0)
    yield ("FindProcesses one scan", "pgrep -x", time_ratio("BM_ScanProcessTable", "BM_PgrepExact"), "", None)
    for count, label in [(10, "10"), (1000, "1,000"), (10000, "10,000"), (100000, "100,000")]:
        ours = f"BM_MatcherScan/{count}/real_time"
        if count <= 1000:
            yield (f"SignatureScan 64 MiB, {label} signatures (speed)", "memmem loop",
                   speed_ratio(ours, f"BM_MemmemScan/{count}" + ("/iterations:1" if count > 10 else "") + "/real_time"),
                   ">=" if count == 1000 else "", 50 if count == 1000 else None)
        yield (f"SignatureScan 64 MiB, {label} signatures (MB/s)", "none: absolute",
               counter(results, ours, "MB_per_s"), ">=" if count == 100000 else "", 1000 if count == 100000 else None)
    yield ("E7 initialisation, 100,000 signatures", "read(2) of database and matcher",
           time_ratio("BM_EngineInitFromStoredMatcher/real_time", "BM_ReadDatabaseFiles/real_time"), "<=", 2.0)
    yield ("E7 initialisation, 100,000 signatures, files not cached", "read(2) of both, not cached",
           time_ratio("BM_EngineInitFromStoredMatcherUncached/real_time", "BM_ReadDatabaseFilesUncached/real_time"),
           "", None)
    yield ("E7 initialisation, 100,000 signatures (speed)", "compiling at initialisation",
           speed_ratio("BM_EngineInitFromStoredMatcher/real_time", "BM_EngineInitCompiling/iterations:1/real_time"),
           "", None)
    for size, label, clamd_target in [(65536, "64 KiB", 2.0), (1048576, "1 MiB", 1.0)]:
        for clients in (1, 16):
            case = f"{size}/{clients}/manual_time"
            ours, clamd, engine = (f"BM_InstreamService/{case}", f"BM_InstreamClamd/{case}",
                                   f"BM_E8ScanLoop/{case}")
            title = f"INSTREAM {label}, {clients} client(s)"
            yield (f"{title} req/s", "clamd, one signature", counter_ratio(results, ours, clamd, "req_per_s"),
                   ">=", clamd_target)
            yield (f"{title} p99 latency", "clamd, one signature", counter_ratio(results, ours, clamd, "p99_ms"),
                   "<=", 1.0)
            yield (f"{title} req/s", "E8Scan loop in-process", counter_ratio(results, ours, engine, "req_per_s"),
                   ">=" if size == 1048576 else "", 0.7 if size == 1048576 else None)
    yield ("GET /health req/s (wrk)", "nginx return 200",
           counter_ratio(results, "BM_HealthWrkService/iterations:1/manual_time",
                         "BM_HealthWrkNginx/iterations:1/manual_time", "req_per_s"), ">=", 0.5)
    for arg, protocol in [(0, "clamd protocol"), (1, "HTTP")]:
        yield (f"10,000 idle connections, {protocol} (KiB RSS each)", "none: absolute",
               counter(results, f"BM_IdleConnections/{arg}/iterations:1/manual_time", "KiB_per_connection"),
               "<=", 8)
    for count, label in [(1000, "1,000"), (10000, "10,000"), (100000, "100,000")]:
        ours, clamd = f"BM_SignatureScanService/{count}/manual_time", f"BM_SignatureScanClamd/{count}/manual_time"
        title = f"SignatureScan 64 MiB, {label} signatures (speed)"
        yield (f"{title} INSTREAM", "clamd INSTREAM, same signatures", counter_ratio(results, ours, clamd, "MB_per_s"),
               ">=", 5)
        yield (f"{title} E8Scan in-process", "clamd INSTREAM, same signatures",
               counter_ratio(results, f"BM_SignatureScanE8/{count}/manual_time", clamd, "MB_per_s"), "", None)
        yield (f"{title} INSTREAM", "E8Scan in-process, same signatures",
               counter_ratio(results, ours, f"BM_SignatureScanE8/{count}/manual_time", "MB_per_s"), "", None)


def main():
    results = load(sys.argv[1] if len(sys.argv) > 1 else "build-bench/results")
    header = ("benchmark", "baseline", "ratio", "target", "met")
    table = [header]
    for name, base, ratio, op, target in rows(results):
        shown = "n/a" if ratio is None else f"{ratio:.2f}"
        goal = f"{op} {target}" if target is not None else "-"
        if target is None:
            met = "-"
        elif ratio is None:
            met = "not run"
        else:
            met = "yes" if (ratio <= target if op == "<=" else ratio >= target) else "NO"
        table.append((name, base, shown, goal, met))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for index, row in enumerate(table):
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if index == 0:
            print("  ".join("-" * width for width in widths))


if __name__ == "__main__":
    main()
