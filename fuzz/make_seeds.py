"""Writes the seed corpus of the fuzz targets: valid records of every feed.

    python fuzz/make_seeds.py OUT_DIR

Creates OUT_DIR/<target>/seed-<n> for every target built by fuzz/CMakeLists.txt, from every
feed's sample records (tests/samples.py) and a few more at the edges. A feed seed is
three setting bytes (exponent, product code, receive piece size; see fuzz/feed_target.cpp)
followed by a few valid records of the feed and, for some, a disconnection marker; a batch
seed has a fourth (batch rows; see fuzz/batch_lines_target.cpp).
"""
from __future__ import annotations

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))

from samples import SAMPLES  # noqa: E402
from tickwire.sim import records as r  # noqa: E402

T = 8 * 3600 * 10**6 + 45 * 60 * 10**6 + 123_456  # 08:45:00.123456

#: every feed's samples (tests/samples.py), and records at the edges of their fields
FEED_RECORDS = {feed: [s.record for s in group] for feed, group in SAMPLES.items()}
for feed, extra in {
    "i020": [r.i020(2, T, T, 0, 0, 255, 0, 0, 0, ",")],
    "i080": [r.i080(2, T, [(10_000 + k, k + 1) for k in range(10)])],
    "i030": [r.i030(2, T, [99_999_999] * 4)],
    "i060": [r.i060(2, T, raw=b"AB'CDEFG", other_bits=0x8000), r.i060(1, T)],
    "i021": [r.i021(2, T, 0, -0, 9_999_999_999)],
    "kbar": [bytes(66), r.kbar(2, "label", 0, 1, 2, 3, 0)],
    "ohl": [r.ohl(2, T, 42, 0, 1)],
    "f06": [r.f06(2, T, 0, [(0, 0)] * 11)],
    "f03": [r.f03(2, "010101", "01", [])],
    "f04": [r.f04(2, "000000", "99", list(range(40)))],
}.items():
    FEED_RECORDS[feed] += extra

# (exponent index, code index, receive piece): see kDivisors / kCodes in feed_target.cpp.
SETTINGS = [bytes([2, 0, 0]), bytes([0, 2, 1]), bytes([13, 6, 7])]


def feed_seeds(feed: str) -> list:
    recs = FEED_RECORDS[feed]
    stream = b"".join(recs)
    return [SETTINGS[0] + stream + bytes(2), SETTINGS[1] + recs[0], SETTINGS[2] + stream + stream[: len(stream) // 2]]


# The batch targets (fuzz/batch_lines_target.cpp): exponent index, code index, window growth,
# batch rows; the records repeated so that windows hold runs of them.
BATCH_FEEDS = ["i020", "i080", "kbar", "ohl", "f06", "f04"]
BATCH_SETTINGS = [bytes([2, 0, 0, 63]), bytes([0, 2, 7, 1]), bytes([9, 6, 200, 4])]


def batch_seeds(feed: str) -> list:
    recs = FEED_RECORDS[feed]
    stream = b"".join(recs) * 4
    return [BATCH_SETTINGS[0] + stream + bytes(2), BATCH_SETTINGS[1] + stream, BATCH_SETTINGS[2] + stream + stream[:7]]


def main(out: pathlib.Path) -> None:
    seeds = {f"fuzz_{feed}": feed_seeds(feed) for feed in FEED_RECORDS}
    seeds.update({f"fuzz_batch_{feed}": batch_seeds(feed) for feed in BATCH_FEEDS})
    every_record = [rec for recs in FEED_RECORDS.values() for rec in recs]
    seeds["fuzz_packed_decimal"] = [bytes.fromhex(x) for x in ("1234", "123f45", "f5", "1a", "c1", "0845001234")]
    seeds["fuzz_packed_decimal"] += every_record[:6]
    seeds["fuzz_number_text"] = [b"\x00" + bytes(range(1, 40)), b"\x01 -000123.4500e+3\t  ", b"\x02+0000012345",
                                 b"\x03" + bytes(16)]
    for target, data in seeds.items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for n, seed in enumerate(data):
            (folder / f"seed-{n}").write_bytes(seed)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(pathlib.Path(sys.argv[1]))
