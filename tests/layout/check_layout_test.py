"""The layering check against a small tree of its own: each forbidden edge is reported at its line, and
the allowed ones are not; so is a header of the old convention."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layout.py")

TREE = {
    # Public headers that others may use.
    "runtime/include/runtime/task.hpp": "#pragma once\n",
    "ostrel_core/include/ostrel_core/extension.hpp": "#pragma once\n",
    "ostrel_core/src/sync/oplog.hpp": "#pragma once\n",
    "ostrel/include/ostrel/database.hpp": "#pragma once\n",
    "shell/core/include/shell/plugin.hpp": "#pragma once\n",
    "shell/window/include/shell/builder.hpp": "#pragma once\n#include <gtk/gtk.h>\n",
    "json/tests/support/include/json/testing/records.hpp": "#pragma once\n",
    "json/tests/fixture.hpp": "#pragma once\n",
    "tests/support/include/test_support/backend.hpp": "#pragma once\n",
    "url/include/url/url.hpp": "#pragma once\n",
    "bridge/include/bridge/bridge.hpp": "#pragma once\n",
    # Allowed: a client on the engine's one header and the runtime; a bridge on the client and the
    # portable shell; start-up wiring the window; a test on another module's test support, and on the
    # cross-module tests' support.
    "ostrel/src/database.cpp": '#include "ostrel/database.hpp"\n#include "ostrel_core/extension.hpp"\n'
                               '#include "runtime/task.hpp"\n#include <sqlite3.h>\n',
    "bridge/src/plugin.cpp": '#include "ostrel/database.hpp"\n#include "shell/plugin.hpp"\n',
    "src/startup/src/run.cpp": '#include "shell/builder.hpp"\n',
    # The synchronisation commands on the bridge's lookup and the URL parser, but not on the shell.
    "src/connector/src/sync_commands.cpp": '#include "bridge/bridge.hpp"\n#include "url/url.hpp"\n'
                                           '#include "shell/plugin.hpp"\n',
    "src/lib/tests/a_test.cpp": '#include "json/testing/records.hpp"\n#include "runtime/task.hpp"\n',
    "ostrel/tests/sync_test.cpp": '#include "test_support/backend.hpp"\n',
    # The bridge's tests on the client's private state; its product code may not.
    "ostrel/src/db/state.hpp": "#pragma once\n",
    "bridge/tests/open_test.cpp": '#include "db/state.hpp"\n',
    "bridge/src/open.cpp": '#include "db/state.hpp"\n',
    # A benchmark on the development back end's harness; the start-up floor on WebKitGTK alone.
    "bench/download_bench.cpp": '#include "test_support/backend.hpp"\n',
    "bench/startup_floor.cpp": "#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n",
    # Forbidden, one edge each.
    "json/src/reader.cpp": '#include <vector>\n#include "runtime/task.hpp"\n',
    "shell/core/src/window.cpp": "#include <gtk/gtk.h>\n",
    "bench/gui_bench.cpp": "#include <webkit2/webkit2.h>\n",
    "ostrel/src/storage.cpp": '#include "sync/oplog.hpp"\n',
    "bridge/src/events.cpp": '#include "shell/builder.hpp"\n',
    "src/lib/tests/b_test.cpp": '#include "../../escpos/tests/bytes.hpp"\n',
    "bench/records_bench.cpp": '#include "json/testing/records.hpp"\n#include "fixture.hpp"\n',
    "src/escpos/src/receipt.cpp": '#include <sqlite3.h>\n#include "tools/x.hpp"\n',
    "tools/x.hpp": "#pragma once\n",
    "src/connector/src/client.cpp": '#include "test_support/backend.hpp"\n',
    "base/include/base/old.h": "#pragma once\n",
    "base/include/base/guarded.hpp": "// Guarded the old way.\n#ifndef GUARDED_HPP_\n#define GUARDED_HPP_\n#endif\n",
    "src/lib/CMakeLists.txt": "add_library(till STATIC src/a.cpp\n  ${CMAKE_CURRENT_SOURCE_DIR}/../app/main.cpp)\n"
                              "quorvel_add_test(NAME till_test SOURCES tests/a_test.cpp src/a.cpp LIBS json)\n",
    # Link lines. Allowed: the client on the runtime (which it includes) and SQLite; the bridge's tests on
    # the shell's private headers; a benchmark on the back end's harness.
    "runtime/CMakeLists.txt": "add_library(runtime STATIC src/a.cpp)\n",
    "url/CMakeLists.txt": "add_library(url STATIC src/url.cpp)\n",
    "ostrel_core/CMakeLists.txt": "add_library(ostrel_core STATIC src/a.cpp)\nadd_library(ostrel_core_internals INTERFACE)\n"
                                  "target_include_directories(ostrel_core_internals INTERFACE src)\n",
    "shell/core/CMakeLists.txt": "add_library(shell_core_internals INTERFACE)  # its private headers\n"
                                 "target_include_directories(shell_core_internals INTERFACE src)\n",
    "tests/support/CMakeLists.txt": "add_library(backend_support STATIC src/backend.cpp)\n",
    "bridge/tests/CMakeLists.txt": "quorvel_add_test(NAME open_tests SOURCES open_test.cpp LIBS shell_core_internals)\n",
    "bench/CMakeLists.txt": "add_executable(download_bench download_bench.cpp)\n"
                            "target_link_libraries(download_bench PRIVATE backend_support)\n",
    # Forbidden: a link the module may not include, one it never includes, another module's private
    # headers (in product code and in a test not allowed them), test support in product code, SQLite
    # where it is not used.
    "json/CMakeLists.txt": "add_library(json STATIC src/reader.cpp)\ntarget_link_libraries(json PRIVATE runtime)\n",
    "ostrel/CMakeLists.txt": "add_library(ostrel STATIC src/database.cpp src/storage.cpp)\n"
                             "target_link_libraries(ostrel\n  PUBLIC runtime url\n  PRIVATE sqlite3 ostrel_core_internals)\n",
    "ostrel/tests/CMakeLists.txt": "quorvel_add_test(NAME sync_tests SOURCES sync_test.cpp\n"
                                   "  LIBS ostrel ostrel_core_internals backend_support)\n",
    "src/escpos/CMakeLists.txt": "add_library(escpos STATIC src/receipt.cpp)\n"
                                 "target_link_libraries(escpos PRIVATE backend_support sqlite3)\n",
    # The page: app/ composes features on lib/ and components/; a feature uses its own files.
    "frontend/src/app/TillScreen.tsx": 'import { CartPane } from "../features/cart/CartPane";\nimport { round2 } from "../lib/money";\n',
    "frontend/src/features/cart/CartPane.tsx": 'import { round2 } from "../../lib/money";\nimport "../../components/icons";\n'
                                               'import { addToCart } from "./cartRules";\n',
    # Forbidden: a feature on another, on app/ (a statement over several lines), lib/ on a feature.
    "frontend/src/features/search/SearchPane.tsx": 'import { addToCart } from "../cart/cartRules";\nimport {\n  TillScreen,\n'
                                                   '} from "../../app/TillScreen";\n',
    "frontend/src/lib/money.ts": 'export { addToCart } from "../features/cart";\n',
}

EXPECTED = [
    "base/include/base/old.h:1: headers of this tree are .hpp files",
    "base/include/base/guarded.hpp:1: a header begins with #pragma once (after its comments)",
    "bench/gui_bench.cpp:1: <webkit2/webkit2.h>: GTK, GLib and WebKit belong to shell/window alone",
    'bench/records_bench.cpp:1: "json/testing/records.hpp": product code includes test support '
    "(json/tests/support/include/json/testing/records.hpp)",
    'bench/records_bench.cpp:2: "fixture.hpp": json/tests/fixture.hpp is another module\'s test; share it as '
    "test support",
    'bridge/src/events.cpp:1: "shell/builder.hpp": only start-up wires plugins into the application',
    'bridge/src/open.cpp:1: "db/state.hpp": ostrel/src/db/state.hpp is private to ostrel',
    'json/src/reader.cpp:2: "runtime/task.hpp": json may not include runtime',
    'ostrel/src/storage.cpp:1: "sync/oplog.hpp": ostrel_core/src/sync/oplog.hpp is private to ostrel_core',
    "shell/core/src/window.cpp:1: <gtk/gtk.h>: GTK, GLib and WebKit belong to shell/window alone",
    "src/escpos/src/receipt.cpp:1: <sqlite3.h>: escpos does not use SQLite",
    'src/escpos/src/receipt.cpp:2: "tools/x.hpp": nothing includes the developer tools',
    'src/connector/src/client.cpp:1: "test_support/backend.hpp": product code includes test support '
    "(tests/support/include/test_support/backend.hpp)",
    'src/connector/src/sync_commands.cpp:3: "shell/plugin.hpp": connector may not include shell_core',
    'src/lib/tests/b_test.cpp:1: "../../escpos/tests/bytes.hpp": no include climbs out of its folder; include '
    "by the header's name",
    "src/lib/CMakeLists.txt:1: ${CMAKE_CURRENT_SOURCE_DIR}/../app/main.cpp: a target compiles only its own "
    "folder's sources",
    "src/lib/CMakeLists.txt:3: src/a.cpp: compiled by another target too (src/lib/CMakeLists.txt:1); link that "
    "target's library instead",
    "json/CMakeLists.txt:2: json links runtime: json may not include runtime",
    "ostrel/CMakeLists.txt:2: ostrel links url: nothing of ostrel includes url",
    "ostrel/CMakeLists.txt:2: ostrel links ostrel_core_internals: the private headers of ostrel_core",
    "ostrel/tests/CMakeLists.txt:1: sync_tests links ostrel_core_internals: the private headers of ostrel_core",
    "src/escpos/CMakeLists.txt:2: escpos links backend_support: product code links test support",
    "src/escpos/CMakeLists.txt:2: escpos links sqlite3: escpos does not use SQLite",
    "frontend/src/features/search/SearchPane.tsx:1: ../cart/cartRules: a feature imports no other feature nor app/",
    "frontend/src/features/search/SearchPane.tsx:4: ../../app/TillScreen: a feature imports no other feature nor app/",
    "frontend/src/lib/money.ts:1: ../features/cart: lib/ imports no feature nor app/",
]


class CheckLayoutTest(unittest.TestCase):
    def test_reports_each_forbidden_edge_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in TREE.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            subprocess.run(["git", "init", "-q", root], check=True)
            run = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
            lines = [line for line in run.stdout.splitlines() if not line.startswith("check-layout:")]
            self.assertEqual(sorted(lines), sorted(EXPECTED), run.stdout + run.stderr)
            self.assertEqual(run.returncode, 1)


if __name__ == "__main__":
    unittest.main()
