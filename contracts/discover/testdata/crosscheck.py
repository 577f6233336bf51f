#!/usr/bin/env python3
"""An independent implementation of the Discover hash primitives.

Prints one line per value: the C++ test recomputes each and compares.
"""
import hashlib

M = (1 << 64) - 1


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & M
    return h


def splitmix(state: int) -> int:
    z = (state + 0x9E3779B97F4A7C15) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)


def log2q16(x: int) -> int:
    """The squaring algorithm, written again from its description."""
    k = x.bit_length() - 1
    m = x << (30 - k) if k <= 30 else x >> (k - 30)
    frac = 0
    for i in range(16):
        m = m * m
        if m >= 1 << 61:
            frac |= 1 << (15 - i)
            m >>= 31
        else:
            m >>= 30
    result = (k << 16) | frac
    # Never above the exact floor(log2(x) * 65536) and at most one unit below
    # it: 2^result <= x^65536 < 2^(result + 2).
    p = pow(x, 65536)
    assert (1 << result) <= p < (1 << (result + 2)), x
    return result


def main() -> None:
    for ident, day, n in [("a", "2024-05-01", 1), ("install-7f3a", "2025-01-31", 1),
                          ("x", "1970-01-01", 0), ("ж", "2024-02-29", -12)]:
        seed = hashlib.sha256(f"{ident}\n{day}\n{n}".encode()).hexdigest()
        print("seed", ident, day, n, seed)
    for text in ["a", "foobar", "item|station:st_1", "shelf|T1:genre:rock", "cold|news"]:
        print("fnv", text, fnv1a64(text.encode()))
    for ident, day in [("a", "2024-05-01"), ("install-7f3a", "2025-01-31")]:
        state = int.from_bytes(hashlib.sha256(f"{ident}\n{day}\n1".encode()).digest()[:8], "big")
        for key in ["item|station:st_1", "shelf|T1:genre:rock", "cold|news", "item|genre:jazz"]:
            d = splitmix(state ^ fnv1a64(key.replace("|", "\n").encode()))
            print("jitter", state, key, d, (d >> 49) - 16384)
    for x in [1, 2, 3, 5, 7, 60, 61, 101, 1000, 65537, 123456789]:
        print("log2", x, log2q16(x))


if __name__ == "__main__":
    main()
