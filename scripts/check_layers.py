#!/usr/bin/env python3
"""Keeps ARCHITECTURE.md and the tree in agreement.

The module table in ARCHITECTURE.md names every folder under src/ and the modules each may include. This
script fails when a module is missing from the table or the table names one that is gone, when a file under
src/ includes a header of a module its own may not include, when a library or program a module's
CMakeLists.txt builds links a module it may not include, when code that is not a test includes test
support from tests/, when a test reaches a module its own may not include through a test-support header,
when a header under src/ is included by tests alone (it belongs in tests/support/), or when the files of
a module include each other in a circle (a header and its source taken as one file): inside a module too,
includes point one way, from the lists that pick among parts down to the types the parts share.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository this script sits in)
"""

import re
import sys
from pathlib import Path

TABLE_ROW = re.compile(r"^\|\s*`([a-z_]+)`\s*\|[^|]*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
TARGET = re.compile(r"\b(?:add_library|add_executable|dalmet_add_tests)\s*\(\s*([A-Za-z0-9_-]+)")
LINKS = re.compile(r"\b(?:target_link_libraries|dalmet_add_tests)\s*\(([^)]*)\)", re.DOTALL)
SOURCE_SUFFIXES = {".h", ".cc", ".in"}
# Modules whose files still include each other in a circle; each leaves this list once it is laid out flat.
NOT_YET_FLAT = {"local_edit"}


def read_table(architecture: Path):
    """The modules the table names, each with the set of modules it may include."""
    allowed = {}
    for line in architecture.read_text(encoding="utf-8").splitlines():
        row = TABLE_ROW.match(line)
        if row:
            allowed[row.group(1)] = set(re.findall(r"`([a-z_]+)`", row.group(2)))
    return allowed


def is_test_code(path: Path) -> bool:
    return path.name.endswith("_test.cc") or "fuzz" in path.parts


def violations(root: Path):
    found = []
    architecture = root / "ARCHITECTURE.md"
    if not architecture.is_file():
        return ["ARCHITECTURE.md is missing"]
    allowed = read_table(architecture)
    modules = sorted(p.name for p in (root / "src").iterdir() if p.is_dir())

    for module in modules:
        if module not in allowed:
            found.append(f"src/{module} is not in the module table of ARCHITECTURE.md")
    for module, others in allowed.items():
        if module not in modules:
            found.append(f"ARCHITECTURE.md names the module {module}, which src/ does not hold")
        for other in sorted(others - set(allowed)):
            found.append(f"ARCHITECTURE.md lets {module} include {other}, which is no module")

    # A module missing from the table is reported once above, not again for each of its arrows.
    def may_include(module, other):
        return other == module or module not in allowed or other in allowed[module]

    def rule(module):
        others = sorted(allowed.get(module, set()))
        return f"{module} may include " + (", ".join(others) if others else "no other module")

    # The modules a header under tests/ reaches, through the test-support headers it includes in turn.
    reached = {}

    def reaches(header, seen=()):
        if header not in reached:
            path = root / header
            modules_reached = set()
            if path.is_file() and header not in seen:
                for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                    first = included.split("/", 1)[0]
                    if first == "tests":
                        modules_reached |= reaches(included, seen + (header,))
                    elif "/" in included and first in modules:
                        modules_reached.add(first)
            reached[header] = modules_reached
        return reached[header]

    # Includes, file by file.
    for module in modules:
        for path in sorted((root / "src" / module).rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                header = match.group(1)
                first = header.split("/", 1)[0]
                where = f"{path.relative_to(root)}:{text.count(chr(10), 0, match.start()) + 1}"
                if first == "tests":
                    if not is_test_code(path):
                        found.append(f"{where}: includes {header}, test support, outside a test")
                    for other in sorted(reaches(header)):
                        if not may_include(module, other):
                            found.append(f"{where}: includes {header}, which reaches {other}; {rule(module)}")
                elif "/" in header and first in modules and not may_include(module, first):
                    found.append(f"{where}: includes {header}; {rule(module)}")

    # Inside a module, a file (a header with its source) includes the module's other files one way only.
    for module in modules:
        if module in NOT_YET_FLAT:
            continue
        arrows = {}
        for path in sorted((root / "src" / module).rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES or is_test_code(path):
                continue
            unit = str(path.relative_to(root / "src").with_suffix(""))
            for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                other = str(Path(header).with_suffix(""))
                if other.startswith(module + "/") and other != unit:
                    arrows.setdefault(unit, set()).add(other)
        found.extend(f"src/{module}: {' -> '.join(circle)} include each other in a circle; includes in a module "
                     "point one way" for circle in circles(arrows))

    # Headers that only tests include are test support, which lives in tests/support/.
    includers = {}
    for top in ("src", "tests", "bench"):
        for path in sorted((root / top).rglob("*")) if (root / top).is_dir() else []:
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                test = top == "tests" or (top == "src" and is_test_code(path))
                for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                    includers.setdefault(header, []).append(test)
    for module in modules:
        for path in sorted((root / "src" / module).rglob("*.h")):
            header = str(path.relative_to(root / "src"))
            if not is_test_code(path) and includers.get(header) and all(includers[header]):
                found.append(f"src/{header} is included by tests alone; test support lives in tests/support/")

    # Links: which module builds each target, then what each module's targets link.
    owner = {}
    lists = {}
    for module in modules:
        cmake = root / "src" / module / "CMakeLists.txt"
        if cmake.is_file():
            lists[module] = cmake.read_text(encoding="utf-8")
            for name in TARGET.findall(lists[module]):
                owner[name] = module
    for module, text in lists.items():
        for call in LINKS.finditer(text):
            for name in re.findall(r"[A-Za-z0-9_-]+", call.group(1)):
                other = owner.get(name)
                if other and not may_include(module, other):
                    line = text.count("\n", 0, call.start()) + 1
                    found.append(f"src/{module}/CMakeLists.txt:{line}: links {name} of {other}; {rule(module)}")
    return found


def circles(arrows):
    """One circle of each strongly connected group of files, as the path that goes round it."""
    found, state = [], {}

    def visit(unit, path):
        state[unit] = "open"
        path.append(unit)
        for other in sorted(arrows.get(unit, ())):
            if state.get(other) == "open":
                found.append(path[path.index(other):] + [other])
            elif other not in state:
                visit(other, path)
        path.pop()
        state[unit] = "done"

    for unit in sorted(arrows):
        if unit not in state:
            visit(unit, [])
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
