#!/usr/bin/python3
"""Draws the emulated cluster's figures as a chart: wall time against nodes,
measured and modelled, with equal nodes and with one node at half speed, and
over links of limited rate where those were measured, one panel per stack.

    cluster_chart.py RESULTS PNG

RESULTS is bench/run's results.json, or "-" for the cluster pass's own
result on standard input; PNG is the chart written.
"""
import json
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, chart = sys.argv[1:]
    result = json.load(sys.stdin) if source == "-" else json.load(open(source, encoding="utf-8"))["cluster"]
    try:
        import matplotlib
    except ImportError:
        sys.exit("matplotlib is missing (Debian's python3-matplotlib)")
    # No display: draw into the file alone.
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    stacks = list(dict.fromkeys(f["stack"] for f in result["figures"]))
    figure, axes = plt.subplots(1, len(stacks), figsize=(5.5 * len(stacks), 4.2), squeeze=False)
    for ax, stack in zip(axes[0], stacks):
        figures = [f for f in result["figures"] if f["stack"] == stack]
        nodes = [f["nodes"] for f in figures]
        slow = [f for f in figures if "slow" in f]
        ax.plot(nodes, [f["even"] for f in figures], "o-", color="tab:blue", label="equal nodes, measured")
        ax.plot(nodes, [f["model"] for f in figures], "--", color="tab:blue", label="model: start + total ÷ (N × B)")
        ax.plot([f["nodes"] for f in slow], [f["slow"] for f in slow], "s-", color="tab:red",
                label="one node at half speed, measured")
        ax.plot([f["nodes"] for f in slow], [f["mark"] for f in slow], ":", color="tab:red",
                label="balanced mark")
        ax.plot(nodes, [f["start"] for f in figures], "x:", color="grey", label="start (one tiny cached input)")
        linked = [f for f in result.get("linked", []) if f["stack"] == stack]
        if linked:
            link = f"{result['link'] * 8 / 1e9:g} Gb/s"
            ax.plot([f["nodes"] for f in linked], [f["measured"] for f in linked], "^-", color="tab:green",
                    label=f"equal nodes, {link} links, measured")
            ax.plot([f["nodes"] for f in linked], [f["model"] for f in linked], "--", color="tab:green",
                    label="model + reduction over the links")
        ax.set_xscale("log", base=2)
        ax.set_xticks(nodes, [str(n) for n in nodes])
        ax.set_ylim(bottom=0)
        ax.set_xlabel("nodes")
        ax.set_ylabel("wall time, s")
        ax.set_title(figures[0]["label"], fontsize=10)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    rate = result["rate"] / (1 << 20)
    figure.suptitle(f"pixmean-mpi on emulated nodes, reads held to {rate:.0f} MiB/s a node, inputs evicted",
                    fontsize=11)
    figure.tight_layout()
    figure.savefig(chart, dpi=80)


if __name__ == "__main__":
    main()
