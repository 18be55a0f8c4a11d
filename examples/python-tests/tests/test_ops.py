import tempfile
import unittest

from calc import add, mean


class OpsTest(unittest.TestCase):
    def test_add(self):
        self.assertEqual(add(2, 3), 5)

    def test_mean(self):
        self.assertEqual(mean([1, 2, 3]), 2)
        with self.assertRaises(ValueError):
            mean([])

    def test_report_in_scratch_file(self):
        with tempfile.NamedTemporaryFile("w+") as f:
            f.write(str(mean([4, 6])))
            f.flush()
            f.seek(0)
            self.assertEqual(f.read(), "5.0")


if __name__ == "__main__":
    unittest.main()
