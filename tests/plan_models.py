"""Plain, step-by-step models of the memory planner's two placement
strategies, written to be read against their rules rather than for speed
(each turn rebuilds every free list it needs from the step lists). The
tests compare the writer's strategies and its whole plan with them.
"""


def _carve(free, s, e):
    for i, (f, l) in enumerate(free):
        if f <= s and e <= l:
            pieces = []
            if s > f:
                pieces.append((f, s - 1))
            if e < l:
                pieces.append((e + 1, l))
            free[i:i + 1] = pieces
            return


def model_greedy(layer_steps, layer_blocks, total_blocks):
    starts = {}
    for step in layer_steps:
        free = [(0, total_blocks)]
        new = []
        for name in step:
            if name in starts:
                _carve(free, starts[name], starts[name] + layer_blocks[name] - 1)
            else:
                new.append(name)
        while new:
            placed = False
            i = 0
            while i < len(free):  # each interval once per scan
                f, l = free[i]
                best, best_size = None, 0
                for name in new:
                    n = layer_blocks[name]
                    if n <= l - f + 1 and n > best_size:
                        best, best_size = name, n
                if best is None:
                    i += 1
                    continue
                starts[best] = f
                new.remove(best)
                placed = True
                if f + best_size <= l:
                    free[i] = (f + best_size, l)
                    i += 1
                else:
                    del free[i]
            assert placed, "model would not end"
    return starts


def model_largest_first(layer_steps, layer_blocks, total_blocks):
    starts = {}
    for _ in range(len(layer_blocks)):
        best, best_size = None, 0
        for name, n in layer_blocks.items():
            if name not in starts and n > best_size:
                best, best_size = name, n
        if best is None:
            continue
        kept, candidates = [], []
        for step in layer_steps:
            if best not in step:
                continue
            free = [(0, total_blocks)]
            for name in step:
                if name in starts:
                    _carve(free, starts[name], starts[name] + layer_blocks[name] - 1)
            for f, l in free:
                if l - f + 1 > best_size and f not in candidates:
                    candidates.append(f)
            kept.append(free)
        candidates.sort()
        if len(candidates) == 1:
            starts[best] = candidates[0]
            continue
        for p in candidates:
            if all(any(f <= p and p + best_size - 1 <= l for f, l in free) for free in kept):
                starts[best] = p
                break
    return starts
