"""An independent pure-Python model of the Bayesian optimiser's proposals
(tree-structured Parzen estimator), drawing from the model of the seeded
generator in generator_reference, so that the tests check every proposal
draw by draw rather than against our own output.

A space maps names to ("uniform", low, high), ("loguniform", low, high) or
("choice", [values]); values are tagged (kind, payload) pairs with kind one
of "f", "i", "b", "s", so that equality is that of the library (Float 1.0 is
not Int 1, and True is not 1)."""

import math

SQRT_TWO_PI = 2.5066282746310002


def names_of(space):
    return sorted(space, key=lambda n: n.encode())


def numeric(v):
    kind, x = v
    assert kind != "s"
    return float(x) if kind != "b" else (1.0 if x else 0.0)


def sample_space(space, rng):
    """One random configuration: one draw per name in byte order."""
    out = {}
    for name in names_of(space):
        d = space[name]
        if d[0] == "uniform":
            out[name] = ("f", d[1] + rng.unit52() * (d[2] - d[1]))
        elif d[0] == "loguniform":
            a, b = math.log10(d[1]), math.log10(d[2])
            out[name] = ("f", math.pow(10.0, a + rng.unit52() * (b - a)))
        else:
            out[name] = d[1][rng.below(len(d[1]))]
    return out


def bandwidth(values):
    m = len(values)
    if m < 2:
        return 1.0
    mean = sum(values) / m
    s = math.sqrt(sum((v - mean) * (v - mean) for v in values) / m)
    return math.pow(float(m), -0.2) * (s if s > 1e-10 else 1e-10)


def first_equal(entries, v):
    return next((j for j, e in enumerate(entries) if e == v), None)


def choice_weights(entries, values):
    w = [1.0] * len(entries)
    for v in values:
        j = first_equal(entries, v)
        if j is not None:
            w[j] += 1.0
    return w


def floored(bw, floor):
    if math.isnan(bw):
        return floor
    if math.isnan(floor):
        return bw
    return max(bw, floor)


def log_density(space, history, members, candidate):
    """The log Parzen density of `candidate` under the trials at `members`."""
    if not members:
        return -math.inf
    total = 0.0
    for name in names_of(space):
        d = space[name]
        values = [history[t][0][name] for t in members]
        if d[0] == "choice":
            w = choice_weights(d[1], values)
            j = first_equal(d[1], candidate[name]) or 0
            total += math.log(w[j] / sum(w))
            continue
        log = d[0] == "loguniform"
        centres = [math.log(numeric(v)) if log else numeric(v) for v in values]
        floor = 0.01 * ((math.log(d[2]) - math.log(d[1])) if log else (d[2] - d[1]))
        bw = floored(bandwidth(centres), floor)
        x = math.log(numeric(candidate[name])) if log else numeric(candidate[name])
        p = sum(math.exp(-0.5 * ((x - v) / bw) * ((x - v) / bw)) / SQRT_TWO_PI for v in centres) / (bw * len(centres))
        total += math.log(p if p > 1e-300 else 1e-300)
    return total


def ranking(history, maximize):
    """Positions best first, equal scores in trial order, NaN scores last."""
    def key(t):
        s = history[t][1]
        return (math.isnan(s), 0.0 if math.isnan(s) else (-s if maximize else s))
    return sorted(range(len(history)), key=key)


def n_good(n, gamma):
    return max(1, math.ceil(n * gamma))


def clamp(v, low, high):
    return min(max(v, low), high)


def propose(space, history, maximize, rng, n_candidates=24, gamma=0.25):
    """One proposal from the history (list of (config, score))."""
    order = ranking(history, maximize)
    k = min(n_good(len(history), gamma), len(history))
    good, bad = order[:k], order[k:]
    best, best_score = sample_space(space, rng), -math.inf
    for _ in range(n_candidates):
        reference = history[good[rng.below(k)]][0]
        candidate = {}
        for name in names_of(space):
            d = space[name]
            u = rng.unit52()
            values = [history[t][0][name] for t in good]
            if d[0] == "choice":
                w = choice_weights(d[1], values)
                t = u * sum(w)
                chosen = d[1][0]
                for e, we in zip(d[1], w):
                    t -= we
                    if t <= 0.0:
                        chosen = e
                        break
                candidate[name] = chosen
                continue
            log = d[0] == "loguniform"
            bw = bandwidth([math.log(numeric(v)) if log else numeric(v) for v in values])
            offset = -bw + u * 2.0 * bw
            centre = math.log(numeric(reference[name])) if log else numeric(reference[name])
            candidate[name] = ("f", clamp(math.exp(centre + offset) if log else centre + offset, d[1], d[2]))
        score = log_density(space, history, good, candidate) - log_density(space, history, bad, candidate)
        if score > best_score:
            best, best_score = candidate, score
    return best


def search_configs(space, scores, n_initial, seed, maximize, stream):
    """The configurations a whole search tries, given the score each trial
    got (len(scores) trials)."""
    rng = stream(seed)
    history = []
    for i, score in enumerate(scores):
        config = sample_space(space, rng) if i < max(n_initial, 4) else propose(space, history, maximize, rng)
        history.append((config, score))
    return [c for c, _ in history]
