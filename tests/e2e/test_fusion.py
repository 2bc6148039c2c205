"""The switches of VESK_FUSE, read by the engine as each run starts: the
same program needs fewest instructions fused, more with every
superinstruction on its fallback, most run as the document's own
instructions. The golden programs are compared across the three ways by
tests/run_programs.py; this shows that the three ways are three."""
import os
import unittest

import vesk_lang
from vesk_lang import Vesk

PROGRAM = """
class Point {
  fn init(x) {
    self.x = x
    self.dx = 1
  }
  fn step() { self.x += self.dx }
}
let p = Point(0)
let i = 0
let total = 0
while i < 50 {
  p.step()
  if p.x > 10 && p.x != null { total = total + 1 }
  total = total + i * 2
  i = i + 1
}
"""


def instructions(mode):
    """The least instruction limit that PROGRAM runs to its end under, with
    VESK_FUSE set to mode (None: unset), and what it computed."""
    saved = os.environ.pop("VESK_FUSE", None)
    if mode is not None:
        os.environ["VESK_FUSE"] = mode
    try:
        def finishes(limit):
            try:
                return Vesk(instruction_limit=limit).run(PROGRAM)
            except vesk_lang.VeskInstructionLimit:
                return None
        low, high = 0, 1 << 20
        while low < high:
            mid = (low + high) // 2
            if finishes(mid) is None:
                low = mid + 1
            else:
                high = mid
        result = finishes(low)
        return low, (result["total"], result["i"])
    finally:
        os.environ.pop("VESK_FUSE", None)
        if saved is not None:
            os.environ["VESK_FUSE"] = saved


class FuseModeTest(unittest.TestCase):
    def test_each_way_runs_other_instructions_to_the_same_result(self):
        fused, fused_result = instructions(None)
        fallback, fallback_result = instructions("fallback")
        plain, plain_result = instructions("0")
        self.assertLess(fused, fallback)
        self.assertLess(fallback, plain)
        self.assertEqual(fused_result, fallback_result)
        self.assertEqual(fused_result, plain_result)

    def test_an_unknown_value_fuses(self):
        self.assertEqual(instructions("yes"), instructions(None))


if __name__ == "__main__":
    unittest.main()
