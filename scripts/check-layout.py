#!/usr/bin/env python3
"""Checks that the code keeps to the layering its folders show.

Every C++ file belongs to one module, found from its path. A file may include its own module's
headers, the public headers (`<module>/include/...`) of the modules below it, and nothing else of
ours; tests and test support may include more (see MAY_INCLUDE and check_include below). It also
checks what the build lists: no target compiles a source from outside its own folder, nor one that
another target compiles; a target links only what its module may include, and nothing its module
never includes. And the one header convention (`.hpp`, guarded by `#pragma once`). In the page (`frontend/src/`), `app/` composes the
features; a feature imports no other feature, nor `app/`; `lib/` and `components/` import neither.

    python3 scripts/check-layout.py              # the checkout this script is in; exit 1 on a violation
    python3 scripts/check-layout.py --root DIR   # another tree (a git checkout)

Every violation is printed as `path:line: message`.
"""

import os
import re
import subprocess
import sys

ROOT = None  # the checkout's top folder, set by main()

# Module folders, longest prefix first when matched. A module's tests live in `<folder>/tests/`; test
# support that other modules' tests use lives in `<folder>/tests/support/`, and for the cross-module
# tests of `tests/` in `tests/support/`.
MODULES = {
    "base": "base",
    "sqlite_codes": "sqlite_codes",
    "json": "json",
    "runtime": "runtime",
    "url": "url",
    "http": "http",
    "ostrel_core": "ostrel_core",
    "ostrel": "ostrel",
    "bridge": "bridge",
    "shell/core": "shell_core",
    "shell/window": "shell_window",
    "app-context": "app_context",
    "src/escpos": "escpos",
    "src/lib": "till_commands",
    "src/connector": "connector",
    "src/startup": "startup",
    "src/app": "app",
    "tools": "tools",
    "tests": "integration_tests",
    "bench": "bench",
}

PRODUCT = {"base", "sqlite_codes", "json", "runtime", "url", "http", "ostrel_core", "ostrel", "bridge", "shell_core",
           "shell_window", "app_context", "escpos", "till_commands", "connector", "startup", "app"}

# What each module's own code may include of other modules (their public headers only).
MAY_INCLUDE = {
    "base": set(),
    "sqlite_codes": set(),
    "json": {"base"},
    "runtime": {"base"},
    "url": {"base", "json"},
    "http": {"base", "runtime"},
    "ostrel_core": {"base", "json", "sqlite_codes"},
    # The sync client reaches the engine only through SQL and the engine's one public header.
    "ostrel": {"base", "json", "runtime", "url", "http", "ostrel_core", "sqlite_codes"},
    "bridge": {"base", "json", "runtime", "http", "ostrel", "shell_core"},
    "shell_core": {"base", "json", "runtime", "url", "http"},
    "shell_window": {"base", "json", "runtime", "url", "http", "shell_core"},
    "app_context": {"base", "json", "url", "shell_core"},
    "escpos": {"base"},
    "till_commands": {"base", "json", "runtime", "escpos", "shell_core"},
    "connector": {"base", "json", "runtime", "url", "http", "ostrel", "bridge", "till_commands"},
    "startup": PRODUCT - {"startup", "app"},
    "app": {"startup"},
    "tools": PRODUCT - {"startup", "app"},
    "integration_tests": PRODUCT,
    "bench": PRODUCT - {"startup", "app"},
}

# Modules whose private headers another module may include: the window is the other half of the shell,
# and the benchmarks measure the engine and the bridge from inside.
PRIVATE_FRIENDS = {("shell_window", "shell_core"), ("bench", "ostrel_core"), ("bench", "bridge")}

# Private headers that a module's tests (never its product code) may include: the bridge's tests stand
# the sync client and the shell's core up around the plugin and look at the pools, the table watchers
# and the main-thread queue between them. The tests' shared support holds main-thread queues of its
# own (test_support/held_queue.hpp), so it implements the shell core's private queue interface.
TEST_PRIVATE_FRIENDS = {("bridge", "ostrel"), ("bridge", "shell_core"), ("integration_tests", "shell_core")}

# Benchmarks that run the sync client against the development back end use the support that the
# tests of that run share: the back end's harness and the client's connector to it.
BENCH_SUPPORT = {"ostrel", "integration_tests"}

# Modules that may use SQLite's own API.
SQLITE_USERS = {"sqlite_codes", "ostrel_core", "ostrel", "bridge", "tools", "integration_tests", "bench"}

# GTK, GLib and WebKit belong to the window alone.
GUI_HEADER = re.compile(r"^(gtk|gdk|glib|gio|gobject|webkit2|jsc|libsoup)[/.-]")
GUI_MODULES = {"shell_window"}
# The platform's floors of the start-up benchmark and of long work: WebKitGTK programs of their own
# beside the till, on nothing of ours.
GUI_FILES = {"bench/startup_floor.cpp", "bench/input_floor.cpp"}

# Headers that assemble the application out of plugins: only start-up does that (and the modules that
# define them, in their own tests).
SHELL = {"shell_core", "shell_window"}
WIRING_HEADERS = {
    "shell/builder.hpp": SHELL,
    "shell/shell.hpp": SHELL,
    "shell/opener_plugin.hpp": SHELL,
    "shell/http_plugin.hpp": SHELL,
    "bridge/plugin.hpp": {"bridge"},
}
WIRING_MODULES = {"startup"}

# Links that no include goes with: start-up's steps name the page's bytes (embedded_assets()), and the
# program links them, so that a test of start-up that loads no page builds none.
LINK_ONLY = {("quorvel-till", "embedded_assets")}

# Headers the build writes: include name -> the module whose public header it is.
GENERATED = {"app_context/endpoints.hpp": "app_context"}

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".cpp.in", ".hpp.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def tracked_files():
    out = subprocess.check_output(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=ROOT, text=True)
    return [p for p in out.splitlines() if os.path.exists(os.path.join(ROOT, p))]


def module_of(path):
    best = None
    for folder, name in MODULES.items():
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, name)
    return best


def role_of(path, folder):
    """'product', 'test' or 'support' for a file under the module folder `folder`."""
    rest = path[len(folder) + 1:]
    if folder == "tests":
        # The cross-module tests' own support (tests/support/) serves every module's tests.
        return "support" if rest.startswith("support/") and not rest.startswith("support/tests/") else "test"
    if rest.startswith(("tests/support/", "test_support/")):
        return "support"
    if rest.startswith("tests/") or "/tests/" in rest:
        return "test"
    return "product"


def visibility_of(path, folder):
    """'public' for headers under an include/ folder, else 'private'."""
    rest = path[len(folder) + 1:]
    return "public" if rest.startswith("include/") or "/include/" in rest else "private"


class Index:
    """Every header of the tree under each name it can be included by."""

    def __init__(self, files):
        self.by_name = {}
        self.tool_names = {}
        for path in files:
            if not path.endswith((".hpp", ".h", ".hpp.in")):
                continue
            name_path = path[:-3] if path.endswith(".in") else path
            parts = name_path.split("/")
            self.by_name.setdefault(name_path, []).append(path)  # by its path from the top
            for i, part in enumerate(parts[:-1]):
                if part in ("include", "src", "tests"):
                    self.by_name.setdefault("/".join(parts[i + 1:]), []).append(path)
            # A developer tool keeps its headers at the top of its own folder, for its own files.
            if len(parts) > 2 and parts[0] == "tools":
                self.tool_names.setdefault((parts[1], "/".join(parts[2:])), path)
        # The first folders of include names, to tell one of ours in <...> from a system header.
        self.roots = {name.split("/")[0] for name in self.by_name if "/" in name}

    def resolve(self, including, name):
        local = os.path.normpath(os.path.join(os.path.dirname(including), name))
        if os.path.exists(os.path.join(ROOT, local)):
            return local
        parts = including.split("/")
        if parts[0] == "tools" and (parts[1], name) in self.tool_names:
            return self.tool_names[(parts[1], name)]
        candidates = self.by_name.get(name, [])
        if len(candidates) == 1:
            return candidates[0]
        own = module_of(including)
        mine = [c for c in candidates if own and module_of(c) == own]
        if len(mine) == 1:
            return mine[0]
        return None


def check_include(path, lineno, bracket, name, index, problems, uses):
    here = module_of(path)
    if here is None:
        return
    folder, module = here
    role = role_of(path, folder)
    # What the module's own product code includes of the others, for the check of its link lines.
    used = uses.setdefault(module, set()) if role == "product" else set()

    def fail(message):
        problems.append(f"{path}:{lineno}: {message}")

    if ".." in name.split("/"):
        fail(f'"{name}": no include climbs out of its folder; include by the header\'s name')
        return
    if GUI_HEADER.match(name) and module not in GUI_MODULES and path not in GUI_FILES:
        fail(f"<{name}>: GTK, GLib and WebKit belong to shell/window alone")
        return
    if name in ("sqlite3.h", "sqlite3ext.h"):
        used.add("sqlite")
        if module not in SQLITE_USERS:
            fail(f"<{name}>: {module} does not use SQLite")
        return
    if bracket == "<":
        # A system header, unless it names one of ours.
        target = index.resolve(path, name) if name.split("/")[0] in index.roots else None
        if target is None:
            return
    else:
        target = index.resolve(path, name)
    generated = GENERATED.get(name)
    if target is None and generated is None:
        fail(f'"{name}": not a header of this tree (nor one the build writes)')
        return
    if target is not None and target.startswith("tools/") and module != "tools":
        fail(f'"{name}": nothing includes the developer tools')
        return
    if target is not None:
        there_folder, there = module_of(target) or (None, None)
        if there is None:
            fail(f'"{name}": {target} belongs to no module')
            return
        there_role = role_of(target, there_folder)
        there_visibility = visibility_of(target, there_folder)
    else:
        there, there_role, there_visibility = generated, "product", "public"
    used.add(there)

    if name in WIRING_HEADERS and module not in WIRING_MODULES and module not in WIRING_HEADERS[name]:
        fail(f'"{name}": only start-up wires plugins into the application')
        return

    if there == module:
        if there_role in ("test", "support") and role == "product":
            fail(f'"{name}": product code includes test code ({target})')
        return

    # Another module's header.
    if there_role == "test":
        fail(f'"{name}": {target} is another module\'s test; share it as test support')
        return
    if there_role == "support":
        # Developer tools are made for the tests; they may share the tests' support.
        if role == "product" and module != "tools" and not (module == "bench" and there in BENCH_SUPPORT):
            fail(f'"{name}": product code includes test support ({target})')
        return
    if (there_visibility == "private" and (module, there) not in PRIVATE_FRIENDS
            and not (role != "product" and (module, there) in TEST_PRIVATE_FRIENDS)):
        fail(f'"{name}": {target} is private to {there}')
        return
    allowed = set(MAY_INCLUDE.get(module, set()))
    if role != "product":
        # Tests may use the public headers of every module their own module stands on, and of the
        # ones that stand on nothing of theirs; the product's layering is what they check.
        allowed |= PRODUCT
    if there not in allowed:
        fail(f'"{name}": {module} may not include {there}')


CMAKE_COMMAND = re.compile(
    r"\b(add_library|add_executable|target_sources|target_link_libraries|target_include_directories|"
    r"quorvel_add_test|quorvel_add_fuzzer)\s*\(", re.I)
# Keywords of the commands above that end a list of sources or libraries.
CMAKE_KEYWORDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE", "PUBLIC", "PRIVATE", "IMPORTED", "ALIAS",
                  "EXCLUDE_FROM_ALL", "SYSTEM", "BEFORE", "AFTER", "NAME", "SOURCES", "LIBS", "INCLUDES",
                  "DEFINITIONS", "DEPENDS", "TIMEOUT", "LABELS", "CORPUS", "FULL_RUN"}
SOURCE_FILE = re.compile(r"\.(c|cc|cpp|hpp|h)$")


class CMakeCommand:
    def __init__(self, path, lineno, name, tokens):
        self.path, self.lineno, self.name, self.tokens = path, lineno, name.lower(), tokens

    def keyword_list(self, keyword):
        """The tokens after `keyword` up to the next keyword."""
        if keyword not in self.tokens:
            return []
        out = []
        for token in self.tokens[self.tokens.index(keyword) + 1:]:
            if token in CMAKE_KEYWORDS:
                break
            out.append(token)
        return out


def cmake_commands(files):
    """The target commands of every CMake file of the tree, comments left out."""
    commands = []
    for path in files:
        if os.path.basename(path) != "CMakeLists.txt" and not path.endswith(".cmake"):
            continue
        text = open(os.path.join(ROOT, path), encoding="utf-8").read()
        text = re.sub(r"#[^\n]*", lambda m: " " * len(m.group(0)), text)
        for match in CMAKE_COMMAND.finditer(text):
            depth, i = 1, match.end()
            while i < len(text) and depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            tokens = re.findall(r"[^\s()]+", text[match.end():i - 1])
            lineno = text.count("\n", 0, match.start()) + 1
            commands.append(CMakeCommand(path, lineno, match.group(1), tokens))
    return commands


def check_sources(commands, problems):
    """No target compiles a source from outside its own folder, nor one another target compiles."""
    compiled_by = {}
    for c in commands:
        if c.name not in ("add_library", "add_executable", "target_sources", "quorvel_add_test", "quorvel_add_fuzzer"):
            continue
        where = f"{c.path}:{c.lineno}"
        for token in c.tokens:
            if not SOURCE_FILE.search(token):
                continue
            if ".." in token.split("/"):
                problems.append(f"{where}: {token}: a target compiles only its own folder's sources")
                continue
            if "$" in token:
                continue
            source = os.path.normpath(os.path.join(os.path.dirname(c.path), token))
            if source in compiled_by and compiled_by[source] != where:
                problems.append(f"{where}: {token}: compiled by another target too ({compiled_by[source]}); "
                                "link that target's library instead")
            compiled_by.setdefault(source, where)


class Target:
    def __init__(self, name, path, lineno, role, private_face):
        self.name, self.path, self.lineno = name, path, lineno
        here = module_of(path)
        self.folder, self.module = here if here else (None, None)
        self.role = role  # "product", "test" or "support"
        self.private_face = private_face  # an interface target that hands out a module's private headers


def build_targets(commands):
    """Every target of ours by name, with its module, its role and whether it is a private face."""
    places = {}
    for c in commands:
        if c.name in ("target_include_directories", "target_sources", "add_library", "add_executable") and c.tokens:
            paths = [t for t in c.tokens[1:] if t not in CMAKE_KEYWORDS and "$" not in t]
            places.setdefault(c.tokens[0], []).extend(
                (os.path.normpath(os.path.join(os.path.dirname(c.path), p)), c.name) for p in paths)
    targets = {}
    for c in commands:
        if c.name in ("quorvel_add_test", "quorvel_add_fuzzer"):
            names = c.keyword_list("NAME")
            if names and "$" not in names[0]:
                targets[names[0]] = Target(names[0], c.path, c.lineno, "test", False)
        elif c.name in ("add_library", "add_executable") and c.tokens and "$" not in c.tokens[0]:
            if "IMPORTED" in c.tokens or "ALIAS" in c.tokens:
                continue
            name = c.tokens[0]
            here = module_of(c.path)
            if here is None:
                continue
            folder = here[0]
            found = places.get(name, []) or [(os.path.dirname(c.path) + "/x", c.name)]
            role = role_of(found[0][0], folder)
            interface = "INTERFACE" in c.tokens[1:2]
            private_face = interface and any(
                kind == "target_include_directories" and visibility_of(p + "/x", folder) == "private"
                and role_of(p + "/x", folder) == "product" for p, kind in found)
            targets[name] = Target(name, c.path, c.lineno, role, private_face)
    return targets


def check_links(commands, uses, problems):
    """A target links what its module may include, and nothing its module never includes."""
    targets = build_targets(commands)
    for c in commands:
        if c.name == "target_link_libraries" and c.tokens:
            owner, linked = targets.get(c.tokens[0]), c.tokens[1:]
        elif c.name in ("quorvel_add_test", "quorvel_add_fuzzer"):
            names = c.keyword_list("NAME")
            owner, linked = (targets.get(names[0]) if names else None), c.keyword_list("LIBS")
        else:
            continue
        if owner is None or owner.module is None:
            continue
        for item in linked:
            if item in CMAKE_KEYWORDS or "$" in item or "::" in item:
                continue
            where = f"{c.path}:{c.lineno}: {owner.name} links {item}"
            if item == "sqlite3":
                if owner.role == "product" and owner.module not in SQLITE_USERS:
                    problems.append(f"{where}: {owner.module} does not use SQLite")
                elif owner.role == "product" and "sqlite" not in uses.get(owner.module, set()):
                    problems.append(f"{where}: nothing of {owner.module} includes SQLite")
                continue
            target = targets.get(item)
            if target is None or target.module is None:
                continue
            mine, theirs = owner.module, target.module
            if target.role in ("test", "support"):
                if owner.role == "product" and mine != "tools" and not (mine == "bench" and theirs in BENCH_SUPPORT):
                    problems.append(f"{where}: product code links test support")
                continue
            if theirs == mine:
                continue
            if target.private_face and (mine, theirs) not in PRIVATE_FRIENDS and not (
                    owner.role != "product" and (mine, theirs) in TEST_PRIVATE_FRIENDS):
                problems.append(f"{where}: the private headers of {theirs}")
                continue
            if owner.role != "product" or (owner.name, item) in LINK_ONLY:
                continue
            if theirs not in MAY_INCLUDE.get(mine, set()):
                problems.append(f"{where}: {mine} may not include {theirs}")
            elif theirs not in uses.get(mine, set()):
                problems.append(f"{where}: nothing of {mine} includes {theirs}")


def check_headers(files, problems):
    """Headers are .hpp files guarded by #pragma once."""
    for path in files:
        if module_of(path) is None or path.startswith("frontend/"):
            continue
        if path.endswith(".h"):
            problems.append(f"{path}:1: headers of this tree are .hpp files")
        elif path.endswith((".hpp", ".hpp.in")):
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                code = [line.strip() for line in f if line.strip() and not line.strip().startswith("//")]
            if not code or code[0] != "#pragma once":
                problems.append(f"{path}:1: a header begins with #pragma once (after its comments)")


# A relative module name after `from`, or of a bare `import "..."`, wherever the statement breaks its lines.
PAGE_IMPORT = re.compile(r"""(?:\bfrom|^\s*import)\s*['"](\.[^'"]+)['"]""", re.M)


def page_area(relpath):
    """The part of the page a path under frontend/src/ lies in: ("features", name), ("lib",), ..."""
    parts = relpath.split("/")
    if parts[0] == "features" and len(parts) > 2:
        return ("features", parts[1])
    return (parts[0],) if len(parts) > 1 else ("root",)


def check_page(files, problems):
    """Features stay apart: only app/ (and the page's entry) brings them together."""
    base = "frontend/src/"
    for path in files:
        if not path.startswith(base) or not path.endswith((".ts", ".tsx")):
            continue
        here = page_area(path[len(base):])
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for m in PAGE_IMPORT.finditer(text):
            lineno = text.count("\n", 0, m.start()) + 1
            target = os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))
            if not target.startswith(base):
                continue
            there = page_area(target[len(base):] + ("" if os.path.splitext(target)[1] else ".ts"))
            if here == there:
                continue
            if here[0] == "features" and there[0] in ("features", "app"):
                problems.append(f"{path}:{lineno}: {m.group(1)}: a feature imports no other feature nor app/")
            elif here[0] in ("lib", "components") and there[0] in ("features", "app"):
                problems.append(f"{path}:{lineno}: {m.group(1)}: {here[0]}/ imports no feature nor app/")


def main(argv):
    global ROOT
    if len(argv) == 3 and argv[1] == "--root":
        start = argv[2]
    elif len(argv) == 1:
        start = os.path.dirname(os.path.abspath(__file__))
    else:
        print("usage: check-layout.py [--root DIR]", file=sys.stderr)
        return 2
    ROOT = subprocess.check_output(["git", "rev-parse", "--show-toplevel"], cwd=start, text=True).strip()
    files = tracked_files()
    index = Index(files)
    problems = []
    uses = {}
    for path in files:
        if not path.endswith(SOURCE_SUFFIXES) or path.startswith(("frontend/", "build")):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    check_include(path, lineno, m.group(1), m.group(2), index, problems, uses)
    commands = cmake_commands(files)
    check_sources(commands, problems)
    check_links(commands, uses, problems)
    check_headers(files, problems)
    check_page(files, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"check-layout: {len(problems)} violation(s)")
        return 1
    print(f"check-layout: {len(files)} files, layering kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
