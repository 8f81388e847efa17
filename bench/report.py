"""The benchmark's table, from the files bench/run.sh leaves in its results folder.

Wall times are hyperfine's medians (the whole process: for ours that includes starting it under
Wine); "inside" is the median of the seconds that dlbench measured around the download itself.
"ratio" is ours to aria2c on wall times, "ratio in" our inside seconds to aria2c's wall time.
"runs %" is the share of our body reads that asked for a whole run of bytes instead of one piece
(over all our runs of the scenario): on an unthrottled link it should be close to 100, on a slow
one close to 0. "client s" (S1 and S1b) is the median of the HTTP client alone fetching the same
file on one connection, reading it on one thread and dropping it: what one mirror's worker could
get at most on this machine, whatever the downloader does. "load" is the machine's one-minute load average as the scenario started.
"""
import json
import os
import statistics
import sys

results = sys.argv[1]
scenarios = os.environ.get("SCENARIOS", "").split()

meta = {}
with open(os.path.join(results, "meta.env"), encoding="utf-8") as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        meta[k] = v


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def fmt(v, width=8):
    return f"{v:{width}.2f}" if isinstance(v, (int, float)) else f"{'-':>{width}}"


def hyperfine_medians(name):
    data = load(os.path.join(results, f"{name}.json")) or {"results": []}
    out = {}
    for r in data["results"]:
        ok = [t for t, code in zip(r["times"], r.get("exit_codes", [0] * len(r["times"]))) if code == 0]
        out[r["command"]] = {
            "median": statistics.median(r["times"]) if r["times"] else None,
            "failed": len(r["times"]) - len(ok),
            "runs": len(r["times"]),
        }
    return out


def ours_inside(name):
    lines = []
    try:
        with open(os.path.join(results, f"{name}-ours.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(l) for l in f if l.strip()]
    except (OSError, ValueError):
        pass
    oks = [l for l in lines if l.get("ok")]
    errors = sorted({l.get("error", "") for l in lines if not l.get("ok")})
    secs = statistics.median([l["seconds"] for l in oks]) if oks else None
    reads = sum(l.get("reads", 0) for l in lines)
    runs = sum(l.get("runs", 0) for l in lines)
    share = 100.0 * runs / reads if reads else None
    return secs, len(oks), len(lines), errors, share


def client_only(name):
    try:
        with open(os.path.join(results, f"{name}-client.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(l) for l in f if l.strip()]
    except (OSError, ValueError):
        return None
    oks = [l["seconds"] for l in lines if l.get("ok")]
    return statistics.median(oks) if oks else None


rows = []
ratio = None
print()
print(f"{'scenario':<9} {'ideal s':>8} {'ours s':>8} {'inside s':>8} {'aria2c s':>8} {'curl s':>8} "
      f"{'ratio':>7} {'ratio in':>8} {'client s':>8} {'runs %':>6} {'load':>5}  {'ours ok':>7}  notes")
for s in scenarios:
    hf = hyperfine_medians(s)
    inside, ok, total, errors, share = ours_inside(s)
    ideal = meta.get(f"IDEAL_{s}", "-")
    try:
        ideal = float(ideal)
    except ValueError:
        ideal = None
    notes = meta.get(f"NOTE_{s}", "")
    for tool in ("aria2c", "curl"):
        if tool in hf and hf[tool]["failed"]:
            notes += f"{tool} failed {hf[tool]['failed']}/{hf[tool]['runs']}; "
    if errors:
        notes += "ours: " + " | ".join(errors) + "; "
    get = lambda t: hf.get(t, {}).get("median")
    # Ours to aria2c: wall times, and our seconds inside the process to aria2c's wall time.
    ratio_wall = get("ours") / get("aria2c") if get("ours") and get("aria2c") else None
    ratio_inside = inside / get("aria2c") if inside and get("aria2c") else None
    print(f"{s:<9} {fmt(ideal)} {fmt(get('ours'))} {fmt(inside)} {fmt(get('aria2c'))} {fmt(get('curl'))} "
          f"{fmt(ratio_wall, 7)} {fmt(ratio_inside)} {fmt(client_only(s))} {fmt(share, 6)} {meta.get(f'LOAD_{s}', '') or '-':>5}  "
          f"{ok:>3}/{total:<3}  {notes}")
    if s == "S2" and get("ours") and get("aria2c"):
        ratio = get("ours") / get("aria2c")
        inside_ratio = inside / get("aria2c") if inside else None
        sum_rate = 150.0 / inside if inside else None

if "S1" in scenarios:
    size = 1024 ** 3
    hf = hyperfine_medians("S1")
    inside = ours_inside("S1")[0]
    h = load(os.path.join(results, "S1-hash.json")) or {}
    ws = (load(os.path.join(results, "S1-winestart.json")) or {"results": [{"times": []}]})["results"][0]["times"]
    wine_start = statistics.median(ws) if ws else None
    print()
    print("S1 (1 GiB, one unthrottled mirror), where our time goes:")
    if inside:
        print(f"  inside the process: {inside:.2f} s = {size / inside / 1e6:.0f} MB/s end to end")
    if h.get("seconds"):
        print(f"  SHA-256 in-process ({'SHA instructions' if h.get('accelerated') else 'portable'}) over the "
              f"whole file: {h['seconds']:.2f} s = {size / h['seconds'] / 1e6:.0f} MB/s; on one mirror it is "
              f"fed as the bytes land, beside the reads, so it adds no pass of its own")
    client = client_only("S1")
    if client:
        print(f"  the HTTP client alone on one connection (no file, no digest): {client:.2f} s = "
              f"{size / client / 1e6:.0f} MB/s")
    if wine_start is not None:
        print(f"  starting and ending a process under Wine: {wine_start:.2f} s")
    for tool in ("aria2c", "curl"):
        if hf.get(tool, {}).get("median"):
            print(f"  {tool}: {hf[tool]['median']:.2f} s = {size / hf[tool]['median'] / 1e6:.0f} MB/s")

if "S2n" in scenarios:
    hf = hyperfine_medians("S2n")
    o, a = hf.get("ours", {}).get("median"), hf.get("aria2c", {}).get("median")
    if o and a:
        print()
        print(f"S2n (nginx limit_rate, a fresh allowance per request): ours/aria2c wall {o / a:.3f}")

if "S2" in scenarios and ratio is not None:
    print()
    if inside_ratio is not None:
        print(f"S2: inside the process at {sum_rate / 15 * 100:.0f} % of the mirrors' summed rate (15 MiB/s); "
              f"ratio on inside seconds {inside_ratio:.3f}")
    print(f"ratio_vs_aria2c={ratio:.3f}")
elif "S2" in scenarios:
    print("ratio_vs_aria2c=unavailable")
