"""The CI run (scripts/test) against a miniature project.

The miniature has the repository's own scripts/test and CMakePresets.json, a
CMakeLists.txt that reads the same options (warnings as errors, sanitizers,
tests, benchmarks, the fuzz target list), the program `tovrelanda` and two
benchmarks in different folders. scripts/setup, check-layout, fuzz and tsan
are stand-ins that note how they were called; the real cmake, ninja, ctest
and clang build everything else, so a benchmark that does not compile fails
the run as it would in the project, and the budget decides as it would.

Usage: ci_run_test.py <repository root>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

CMAKELISTS = r"""
cmake_minimum_required(VERSION 3.25)
project(miniature LANGUAGES CXX)
option(TOVRELANDA_WERROR "" OFF)
option(TOVRELANDA_FUZZ "" OFF)
option(TOVRELANDA_BENCH "" ON)
option(TOVRELANDA_TESTS "" ON)
set(TOVRELANDA_SANITIZE "" CACHE STRING "")
add_compile_options(-Wall -Wextra -Wpedantic)
if(TOVRELANDA_WERROR)
  add_compile_options(-Werror)
endif()
if(TOVRELANDA_SANITIZE)
  add_compile_options(-fsanitize=${TOVRELANDA_SANITIZE})
  add_link_options(-fsanitize=${TOVRELANDA_SANITIZE})
endif()
file(WRITE ${PROJECT_BINARY_DIR}/fuzz_targets.txt "")
add_subdirectory(tovrelanda)
if(TOVRELANDA_BENCH)
  add_executable(bench_one bench/one.cpp)
  add_subdirectory(app)
endif()
if(TOVRELANDA_TESTS)
  enable_testing()
  add_test(NAME starts COMMAND tovrelanda)
endif()
"""

SOURCES = {
    "CMakeLists.txt": CMAKELISTS,
    "tovrelanda/CMakeLists.txt": "add_executable(tovrelanda main.cpp)\n",
    "tovrelanda/main.cpp": '#include <cstdio>\n'
                           'int main() {\n'
                           '#ifdef NDEBUG\n  std::puts("optimised");\n#else\n  std::puts("debug");\n#endif\n'
                           '}\n',
    "bench/one.cpp": "int main() { return 0; }\n",
    # A benchmark registered away from bench/, as the modules' own are.
    "app/CMakeLists.txt": "add_executable(bench_two two.cpp)\n",
    "app/two.cpp": "int main() { return 0; }\n",
}

# Stand-ins: each appends its arguments to calls.log.
STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >> "$(dirname "$0")/../calls.log"\n'
TSAN_STAND_IN = STAND_IN + '[ "$1" = --estimate ] && echo 60\nexit 0\n'

# What breaks the release build alone: (file, new text). The dev build passes
# with each of them: it builds no benchmark, and it keeps assertions.
FAULTS = {
    "benchmark does not compile": ("bench/one.cpp", "int main() { return missing_name; }\n"),
    "warning in a benchmark outside bench/": ("app/two.cpp", "int main() { int unused = 0; return 0; }\n"),
    "error only an optimised build sees": (
        "tovrelanda/main.cpp", "#ifdef NDEBUG\n#error the release build breaks here\n#endif\nint main() {}\n"),
}

RELEASE_LINE = re.compile(r"^   release build \(the program and (\d+) benchmarks\) \d+:\d\d(.*)$", re.M)


class CiRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tov-ci-run-")
        cls.tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(cls.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "test"), os.path.join(cls.tree, "scripts", "test"))
        shutil.copy(os.path.join(ROOT, "CMakePresets.json"), cls.tree)
        for name, text in SOURCES.items():
            cls.write(name, text)
        for name in ("setup", "check-layout", "fuzz"):
            cls.write("scripts/" + name, STAND_IN + "exit 0\n", executable=True)
        cls.write("scripts/tsan", TSAN_STAND_IN, executable=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.tree, name)) as f:
            return f.read()

    @classmethod
    def write(cls, name, text, executable=False):
        path = os.path.join(cls.tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if executable:
            os.chmod(path, 0o755)

    def run_ci(self, budget_minutes=80):
        """Runs the miniature's scripts/test; returns (status, output, calls)."""
        calls = os.path.join(self.tree, "calls.log")
        if os.path.exists(calls):
            os.remove(calls)
        env = dict(os.environ, TOVRELANDA_CI_BUDGET=str(budget_minutes), TMPDIR=self.tmp, CCACHE_DISABLE="1")
        env.pop("TOVRELANDA_TEST_JOBS", None)
        done = subprocess.run([os.path.join(self.tree, "scripts", "test")], cwd=self.tmp, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        text = self.read("calls.log") if os.path.exists(calls) else ""
        return done.returncode, done.stdout, text

    def summary(self, out):
        self.assertIn("== phases:", out)
        return out[out.rindex("== phases:"):]

    def test_clean_tree_builds_the_program_and_every_benchmark_optimised(self):
        status, out, calls = self.run_ci()
        self.assertEqual(status, 0, out)
        summary = self.summary(out)
        line = RELEASE_LINE.search(summary)
        self.assertIsNotNone(line, summary)
        self.assertEqual(line.group(1), "2", summary)
        self.assertEqual(line.group(2), "", summary)
        release = os.path.join(self.tree, "build", "release")
        for program in ("bench_one", "app/bench_two"):
            self.assertTrue(os.access(os.path.join(release, program), os.X_OK), program)
        shown = subprocess.run([os.path.join(release, "tovrelanda", "tovrelanda")],
                               stdout=subprocess.PIPE, text=True, check=True)
        self.assertEqual(shown.stdout, "optimised\n")
        # After the fuzz phase, before ThreadSanitizer, which still runs.
        order = [summary.index("   fuzz build"), line.start(), summary.index("   tsan build")]
        self.assertEqual(order, sorted(order), summary)
        self.assertIn("tsan --no-build", calls)

    def test_a_fault_only_the_release_build_sees_fails_the_run(self):
        for fault, (name, text) in FAULTS.items():
            with self.subTest(fault):
                kept = self.read(name)
                self.write(name, text)
                try:
                    status, out, calls = self.run_ci()
                finally:
                    self.write(name, kept)
                self.assertNotEqual(status, 0, out)
                summary = self.summary(out)
                line = RELEASE_LINE.search(summary)
                self.assertIsNotNone(line, summary)
                self.assertTrue(line.group(2).startswith(" (failed, status "), summary)
                self.assertNotIn("tsan build", summary)
                self.assertNotIn("tsan", calls.replace("tsan --estimate", ""))
                # The dev build and its tests ran and passed before.
                self.assertRegex(summary, r"   dev tests \d+:\d\d\n")

    def test_a_release_build_without_benchmarks_fails_the_run(self):
        # Benchmarks that stop being built must not pass unnoticed.
        kept = self.read("CMakeLists.txt")
        self.write("CMakeLists.txt", kept.replace("if(TOVRELANDA_BENCH)", "if(FALSE)"))
        try:
            status, out, _ = self.run_ci()
        finally:
            self.write("CMakeLists.txt", kept)
        self.assertNotEqual(status, 0, out)
        self.assertIn("   release build: no benchmark (no bench_* target) in build/release\n", self.summary(out))

    def test_a_budget_without_room_leaves_the_release_build_out(self):
        kept = self.read("bench/one.cpp")
        self.write("bench/one.cpp", FAULTS["benchmark does not compile"][1])
        try:
            status, out, _ = self.run_ci(budget_minutes=0)
        finally:
            self.write("bench/one.cpp", kept)
        # Left out, so the broken benchmark was never compiled.
        self.assertEqual(status, 0, out)
        summary = self.summary(out)
        self.assertRegex(summary, r"   release left out: \d+:\d\d spent, budget 0:00\n")
        self.assertRegex(RELEASE_LINE.search(summary).group(2), r"^ \(left out for time\)$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
