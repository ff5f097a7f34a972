"""Writes the seeds of path_redaction_fuzz's pipeline mode into its corpus
folder: each makes the target's generator write one of the bodies that
leaked a denied value or lost an allowed one before every value a body keeps
was judged by its own text. The generator reads one byte per choice (byte %
the number of options), in the order path_redaction_fuzz.cpp draws them.

    python3 tests/fuzz/path_redaction_seeds.py tests/fuzz/corpus/path_redaction
"""
import sys

# kNames of the target, by place.
NAMES = ["a", "b", "a.b", "uu", "emoji0", "emoji1", "u0061", "k"]

class Enc:
    def __init__(self, mode):
        self.out = bytearray([4 | mode, 1])  # mode; the body is an object
    def c(self, *v):
        self.out.extend(v)
    def names(self, *names):
        self.c(len(names) - 1, *[NAMES.index(n) for n in names])
    def denied(self, i): self.c(0, i)
    def allowed(self, i, lone=False): self.c(2, i, 0 if lone else 1)
    def sep(self): self.c(0)
    def finish(self, cuts=(), body_len=1200):
        self.c(1, 1, 1, 1)  # the rest of the pool: denied
        self.out.extend(0 if at in cuts else 1 for at in range(1, body_len))
        return bytes(self.out)

def cases(s):
    e = Enc(s); e.names("a", "a"); e.denied(0); e.sep(); e.allowed(0)
    yield "repeated-name", e.finish()
    e = Enc(s); e.names("b"); e.c(6, 1)
    e.c(4); e.names("k", "k"); e.denied(0); e.sep(); e.allowed(0)
    e.c(4); e.names("k"); e.allowed(1)
    yield "repeated-name-in-array", e.finish()
    e = Enc(s); e.names("a.b", "a"); e.denied(0); e.sep(); e.c(4); e.names("b"); e.denied(1)
    yield "dotted-name", e.finish()
    e = Enc(s); e.names("emoji0", "emoji1", "k"); e.denied(0); e.sep(); e.allowed(0); e.sep(); e.denied(1)
    yield "escaped-emoji-names", e.finish()
    e = Enc(s); e.names("uu", "emoji0", "k"); e.denied(0); e.sep(); e.allowed(0); e.sep(); e.denied(1)
    yield "uu-and-an-emoji", e.finish()
    e = Enc(s); e.names("b", "k"); e.c(7); e.names("a", "a"); e.denied(2); e.sep(); e.allowed(0); e.sep(); e.denied(1)
    yield "json-held-in-a-string", e.finish()
    # {"a": D, "b": D, "a": A}: the first value ends its block ({"a": is 6
    # bytes, the value 112).
    e = Enc(s); e.names("a", "b", "a"); e.denied(0); e.sep(); e.denied(0); e.sep(); e.allowed(0)
    yield "same-text-first-value-ends-its-block", e.finish(cuts={118})
    # {"a": D, "a": A, "k": n} cut between its members.
    e = Enc(s); e.names("a", "a", "k"); e.denied(0); e.sep(); e.allowed(0); e.sep(); e.c(3, 7)
    yield "cut-between-repeated-members", e.finish(cuts={119})
    e = Enc(s); e.names("b", "k"); e.allowed(0, lone=True); e.sep(); e.denied(0)
    yield "lone-surrogate", e.finish()

# Mode bit 4: JSON held in a string, after its kind 7, draws its shape: 1
# puts it inside kContainers[i] containers, 2 holds it in 1 + j strings.
CONTAINERS = [2, 126, 127, 128, 511, 512, 513, 600]

def deep_cases(s):
    for containers in (126, 127, 128, 511, 512, 513, 600):
        e = Enc(s | 16); e.names("b", "k"); e.denied(0); e.sep()
        e.c(7, 1, CONTAINERS.index(containers)); e.names("k"); e.denied(1)
        yield f"deep-{containers}-containers", e.finish(body_len=4000)
        e = Enc(s | 16); e.names("b", "a"); e.allowed(0); e.sep()
        e.c(7, 1, CONTAINERS.index(containers)); e.names("k", "a"); e.allowed(1); e.sep(); e.allowed(2)
        yield f"deep-{containers}-containers-allowed", e.finish(body_len=4000)
    for levels in (3, 4, 5):
        e = Enc(s | 16); e.names("k"); e.c(7, 2, levels - 1); e.names("b", "k"); e.allowed(0); e.sep(); e.denied(1)
        yield f"held-{levels}-strings-deep", e.finish(body_len=4000)

# Mode bit 5: the body lies inside WRAPS[i] arrays, i drawn after the body.
WRAPS = [125, 126, 127, 510, 511, 512, 513]

def wrapped_cases(s):
    for wrap in (511, 512, 513):
        e = Enc(s | 32); e.names("b", "k"); e.denied(0); e.sep(); e.allowed(1); e.c(WRAPS.index(wrap))
        yield f"body-in-{wrap}-arrays", e.finish(body_len=4000)
        e = Enc(s | 32); e.names("b", "k"); e.allowed(0); e.sep(); e.allowed(1); e.c(WRAPS.index(wrap))
        yield f"body-in-{wrap}-arrays-allowed", e.finish(body_len=4000)

for s, strategy in ((0, "by-values"), (1, "by-nmers"), (8, "by-keys")):
    for name, data in cases(s):
        if s != 8:
            open(f"{sys.argv[1]}/{name}-{strategy}", "wb").write(data)
    for name, data in [*deep_cases(s), *wrapped_cases(s)]:
        open(f"{sys.argv[1]}/{name}-{strategy}", "wb").write(data)
