#!/usr/bin/env python3
"""Runs tools/docs/snippets on small trees of its own and checks what it does
to their pages and what it returns."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "snippets")

# Markers are put together here, so that this file holds none itself.
START = "// [" + "snippet {}]"
END = "// [" + "end snippet]"
PAGE_START = "<!-- " + "snippet: {} -->"
PAGE_END = "<!-- " + "end snippet -->"


class SnippetsTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.root = self.tree.name
        os.makedirs(os.path.join(self.root, "docs"))
        os.makedirs(os.path.join(self.root, "examples"))

    def tearDown(self):
        self.tree.cleanup()

    def put(self, relative, lines):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")

    def read(self, relative):
        with open(os.path.join(self.root, relative), encoding="utf-8") as f:
            return f.read()

    def run_tool(self, mode):
        return subprocess.run(
            [sys.executable, TOOL, mode, "--root", self.root],
            capture_output=True, text=True, timeout=60, check=False)

    def example(self):
        self.put("examples/first.cpp", [
            "int main() {",
            "  " + START.format("outer"),
            "  int a = 1;",
            "  " + START.format("inner"),
            "  int b = 2;",
            "  " + END,
            "  return a + b;",
            "  " + END,
            "}",
        ])
        self.put("examples/CMakeLists.txt", [
            "# [" + "snippet link]",
            "target_link_libraries(app PRIVATE idioms::retry)",
            "# [" + "end snippet]",
        ])

    def test_write_fills_dedents_and_check_then_passes(self):
        self.example()
        self.put("docs/page.md", [
            "Text before.", PAGE_START.format("outer"), "stale", PAGE_END,
            "Between.", PAGE_START.format("link"), PAGE_END, "After.",
        ])
        self.assertEqual(self.run_tool("--check").returncode, 1)
        written = self.run_tool("--write")
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertEqual(self.read("docs/page.md"), "\n".join([
            "Text before.", PAGE_START.format("outer"), "```cpp",
            "int a = 1;", "int b = 2;", "return a + b;", "```", PAGE_END,
            "Between.", PAGE_START.format("link"), "```cmake",
            "target_link_libraries(app PRIVATE idioms::retry)", "```",
            PAGE_END, "After.",
        ]) + "\n")
        checked = self.run_tool("--check")
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_check_names_a_stale_page_and_changes_nothing(self):
        self.example()
        stale = [PAGE_START.format("inner"), "```cpp", "int b = 3;", "```",
                 PAGE_END]
        self.put("README.md", stale)
        checked = self.run_tool("--check")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("README.md", checked.stderr)
        self.assertEqual(self.read("README.md"), "\n".join(stale) + "\n")

    def test_marker_naming_no_region_fails_both_modes(self):
        self.example()
        self.put("docs/page.md", [PAGE_START.format("missing"), PAGE_END])
        for mode in ("--check", "--write"):
            with self.subTest(mode=mode):
                result = self.run_tool(mode)
                self.assertEqual(result.returncode, 1)
                self.assertIn("docs/page.md:1: snippet missing names no region",
                              result.stderr)

    def test_malformed_input_is_refused_with_its_place(self):
        cases = [
            ("unclosed region", "examples/a.cpp",
             ["x", START.format("open")], "examples/a.cpp:2"),
            ("end without start", "examples/a.cpp", ["x", END],
             "examples/a.cpp:2"),
            ("bad name", "examples/a.cpp", [START.format("Bad_Name"), END],
             "examples/a.cpp:1"),
            ("page without end", "docs/p.md",
             ["t", PAGE_START.format("outer"), "```", "```"], "docs/p.md:2"),
        ]
        for label, relative, lines, where in cases:
            with self.subTest(label):
                self.example()
                self.put(relative, lines)
                result = self.run_tool("--check")
                self.assertEqual(result.returncode, 2)
                self.assertIn(where, result.stderr)
                os.remove(os.path.join(self.root, relative))

    def test_duplicate_names_are_refused(self):
        self.example()
        self.put("examples/again.cpp", [START.format("outer"), END])
        result = self.run_tool("--check")
        self.assertEqual(result.returncode, 2)
        self.assertIn("already defined", result.stderr)

    def test_scripts_without_extension_take_their_language_from_shebang(self):
        self.example()
        self.put("tools/run", ["#!/usr/bin/env bash", "# [" + "snippet run]",
                               "echo hello", "# [" + "end snippet]"])
        self.put("tools/data", ["# [" + "snippet not-code]", "x",
                                "# [" + "end snippet]"])
        self.put("docs/page.md", [PAGE_START.format("run"), PAGE_END])
        self.assertEqual(self.run_tool("--write").returncode, 0)
        self.assertEqual(self.read("docs/page.md"), "\n".join([
            PAGE_START.format("run"), "```sh", "echo hello", "```", PAGE_END,
        ]) + "\n")
        self.put("docs/page.md", [PAGE_START.format("not-code"), PAGE_END])
        self.assertEqual(self.run_tool("--check").returncode, 1)

    def test_links_name_files_and_headings_that_exist(self):
        self.put("docs/a.md", ["# Page A", "## The `retry` call", "",
                               "See [b](b.md), [its part](b.md#part-two),",
                               "[here](#the-retry-call), [web](https://x.org)",
                               "and ![picture](a.png).", "", "```",
                               "[in code](missing.md)", "```",
                               "`[inline](missing.md)`"])
        self.put("docs/b.md", ["# B", "## Part two"])
        self.put("docs/a.png", ["not a picture"])
        result = self.run_tool("--links")
        self.assertEqual(result.returncode, 0, result.stderr)

        self.put("README.md", ["[gone](docs/gone.md), [bad](docs/b.md#part-3),",
                               "[a link over", "two lines](docs/none.md)"])
        result = self.run_tool("--links")
        self.assertEqual(result.returncode, 1)
        self.assertIn("README.md:1: docs/gone.md: no such file", result.stderr)
        self.assertIn("README.md:1: docs/b.md#part-3: no such heading",
                      result.stderr)
        self.assertIn("README.md:3: docs/none.md: no such file", result.stderr)

    def test_build_folders_are_not_searched(self):
        self.example()
        self.put("build/default/copy.cpp", [START.format("outer"), END])
        self.put("docs/page.md", [PAGE_START.format("link"), PAGE_END])
        self.assertEqual(self.run_tool("--write").returncode, 0)


if __name__ == "__main__":
    unittest.main()
