import unittest

from invoke import Session


class FormulaFunctionScenarios(unittest.TestCase):
    """The page asks which function names the calculation engine works out."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)

    def test_answers_the_supported_names_and_refuses_a_missing_list(self):
        answers, _ = self.s.run([
            {"cmd": "cmd_formula_functions", "args": {"names": ["SUM", "sum", "NOSUCH", "VLOOKUP", "A-B", "SUM"]}},
            {"cmd": "cmd_formula_functions", "args": {"names": []}},
            {"cmd": "cmd_formula_functions", "args": {}},
            {"cmd": "cmd_formula_functions", "args": {"names": ["SUM", 3]}},
        ])
        self.assertEqual(answers[0], {"id": 0, "ok": ["SUM", "sum", "VLOOKUP", "SUM"]})
        self.assertEqual(answers[1], {"id": 1, "ok": []})
        self.assertEqual(answers[2]["error"], "invalid args `names` for command `cmd_formula_functions`: "
                                              "command cmd_formula_functions missing required key names")
        self.assertTrue(answers[3]["error"].startswith("invalid args `names` for command `cmd_formula_functions`: "),
                        answers[3])


if __name__ == "__main__":
    unittest.main()
