"""The layer check on small trees: each case adds one file to a tree of two modules, low and high (high may
include low), and names what the check reports, if anything."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import check_layers  # noqa: E402

TABLE = """# Architecture

| Module | What it holds | May include |
|---|---|---|
| `low` | The bottom. | nothing |
| `high` | The top. | `low` |
"""


class CheckLayers(unittest.TestCase):
    def check(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            (root / "ARCHITECTURE.md").write_text(table)
            base = {"src/low/a.h": "#pragma once\n", "src/high/b.h": '#include "low/a.h"\n',
                    "src/high/b.cc": '#include "high/b.h"\n'}
            for name, text in {**base, **files}.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            return check_layers.violations(root)

    def test_each_arrow_and_link(self):
        cases = [
            ({}, []),
            ({"src/low/c.cc": '#include <vector>\n#include "a.h"\n#include "duckdb.h"\n'}, []),
            ({"src/low/c.cc": '// up\n#include "high/b.h"\n'},
             ["src/low/c.cc:2: includes high/b.h; low may include no other module"]),
            ({"src/low/fuzz/f.cc": '#include "high/b.h"\n'},
             ["src/low/fuzz/f.cc:1: includes high/b.h; low may include no other module"]),
            ({"src/low/c_test.cc": '#include "tests/support/t.h"\n', "src/low/fuzz/f.cc": '#include "tests/support/t.h"\n'},
             []),
            ({"tests/support/high_fixture.h": '#include "tests/support/t.h"\n',
              "tests/support/t.h": '#include "high/b.h"\n',
              "src/low/c_test.cc": '#include "tests/support/high_fixture.h"\n',
              "src/high/b_test.cc": '#include "tests/support/high_fixture.h"\n'},
             ["src/low/c_test.cc:1: includes tests/support/high_fixture.h, which reaches high; "
              "low may include no other module"]),
            ({"src/low/t.h": '#include "tests/support/t.h"\n'},
             ["src/low/t.h:1: includes tests/support/t.h, test support, outside a test"]),
            ({"src/high/CMakeLists.txt": "add_library(dalmet_high STATIC b.cc)\n",
              "src/low/CMakeLists.txt": "add_library(dalmet_low STATIC a.cc)\n"
                                        "target_link_libraries(dalmet_low PUBLIC\n  dalmet_util dalmet_high)\n"},
             ["src/low/CMakeLists.txt:2: links dalmet_high of high; low may include no other module"]),
            ({"src/low/CMakeLists.txt": "dalmet_add_tests(low_tests SOURCES a_test.cc LIBS dalmet_high)\n",
              "src/high/CMakeLists.txt": "add_library(dalmet_high STATIC b.cc)\n"},
             ["src/low/CMakeLists.txt:1: links dalmet_high of high; low may include no other module"]),
            ({"src/extra/e.h": "#pragma once\n"}, ["src/extra is not in the module table of ARCHITECTURE.md"]),
            ({"src/low/only_tests.h": "#pragma once\n", "src/low/c_test.cc": '#include "low/only_tests.h"\n',
              "tests/driver.cc": '#include "low/only_tests.h"\n'},
             ["src/low/only_tests.h is included by tests alone; test support lives in tests/support/"]),
            ({"src/low/shared.h": "#pragma once\n", "src/low/c_test.cc": '#include "low/shared.h"\n',
              "bench/timing.cc": '#include "low/shared.h"\n'}, []),
            # Inside a module: the list includes the parts, the parts include the types, never back up.
            ({"src/low/types.h": "#pragma once\n", "src/low/part.h": '#include "low/types.h"\n',
              "src/low/list.cc": '#include "low/list.h"\n#include "low/part.h"\n',
              "src/low/list.h": '#include "low/types.h"\n', "src/low/list_test.cc": '#include "low/part.h"\n'},
             []),
            ({"src/low/types.h": '#include "low/part.h"\n', "src/low/part.h": '#include "low/types.h"\n'},
             ["src/low: low/part -> low/types -> low/part include each other in a circle; includes in a module "
              "point one way"]),
            ({"src/low/list.h": "#pragma once\n", "src/low/list.cc": '#include "low/list.h"\n#include "low/part.h"\n',
              "src/low/part.h": '#include "low/list.h"\n', "src/low/part_test.cc": '#include "low/list.h"\n'},
             ["src/low: low/list -> low/part -> low/list include each other in a circle; includes in a module "
              "point one way"]),
        ]
        for files, expected in cases:
            with self.subTest(files=sorted(files)):
                self.assertEqual(self.check(files), expected)

    def test_the_table_must_match_the_tree(self):
        gone = TABLE + "| `gone` | Removed. | `low`, `nowhere` |\n"
        self.assertEqual(self.check({}, gone), [
            "ARCHITECTURE.md names the module gone, which src/ does not hold",
            "ARCHITECTURE.md lets gone include nowhere, which is no module",
        ])
        self.assertEqual(self.check({}, "# Architecture\n"), [
            "src/high is not in the module table of ARCHITECTURE.md",
            "src/low is not in the module table of ARCHITECTURE.md",
        ])


if __name__ == "__main__":
    unittest.main()
