#!/usr/bin/env python3
"""Instructions per post on the producer thread and on the main thread, for
Tarn, boost::asio and the mutex queue: runs tarn-post-cost under callgrind
once per peer and side and prints the Markdown table. Unlike the times of
tarn-bench, the counts hold still on a shared machine.

    post_cost.py [TARN-POST-COST]    (default build/default/bench/tarn-post-cost)

Each run is `valgrind --tool=callgrind --toggle-collect=PostCostProducer`
(or PostCostMain) on the program; the instruction total over the program's
posts per round is the figure. Exit status: 0; 1 when a run failed (the
program's own check, or valgrind's); 2 when valgrind is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from report import fmt, ratio, table

PEERS = [("tarn", "Tarn PostMessageToUIThread + flush"), ("asio", "boost::asio post + run"),
         ("mutex", "std::mutex + std::deque + std::condition_variable")]
SIDES = [("PostCostProducer", "producer thread"), ("PostCostMain", "main thread")]
POSTS = 10000  # kPosts of PostCost.cpp


def instructions(program, peer, function):
    """The instructions counted inside function, or None when the run failed."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", f"--callgrind-out-file={out}",
                              f"--toggle-collect={function}", program, peer],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            print(f"post_cost.py: {peer} failed:\n{run.stderr}", file=sys.stderr)
            return None
        with open(out) as f:
            totals = re.search(r"^(?:summary|totals):\s*(\d+)", f.read(), re.MULTILINE)
        return int(totals.group(1)) if totals else None


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/default/bench/tarn-post-cost"
    if shutil.which("valgrind") is None:
        print("post_cost.py: valgrind not found, no instruction counts (apt-get install valgrind)", file=sys.stderr)
        return 2
    counts = {(peer, side): instructions(program, peer, side) for peer, _ in PEERS for side, _ in SIDES}
    per_post = {key: None if value is None else value / POSTS for key, value in counts.items()}
    both = {peer: None if None in (per_post[(peer, s)] for s, _ in SIDES) else sum(per_post[(peer, s)] for s, _ in SIDES)
            for peer, _ in PEERS}
    print("### Instructions per post (callgrind, the kernel's wake-up aside)\n")
    print(table(["instructions per post"] + [label for _, label in SIDES] + ["both", "both / asio"],
                [[label] + [fmt(per_post[(peer, side)], 0) for side, _ in SIDES]
                 + [fmt(both[peer], 0), fmt(ratio(both[peer], both["asio"]))] for peer, label in PEERS]))
    return 1 if None in counts.values() else 0


if __name__ == "__main__":
    sys.exit(main())
