# Set-up and test entry points. Each creates the virtual environment, builds the engine once and
# installs the package with that engine file beside its modules.
#
#   make demo    the engine alone, without the optimisation solver (HiGHS is the largest part of the
#                build) and without test programs, the core dependencies, then the demo
#   make install the whole engine and the core dependencies (EXTRAS adds package extras)
#   make test    the whole engine; the C++ unit tests with their AddressSanitizer twins are built and
#                run (CTest) while pip installs the dependencies, then pytest on every core; EXTRAS
#                names the package extras to install (CI adds the graph-learning stack)
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/release
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
EXTENSION := $(CURDIR)/$(BUILD)/extension/vesk/vesk.duckdb_extension
EXTRAS ?= dev
PYTEST_WORKERS ?= $(JOBS)
REQUIREMENTS := $(BUILD)/requirements.txt
SOLVER ?= ON
SITE := $(VENV)/lib/python3.11/site-packages

# Prints how long a phase took: $(call timed,<phase>,<command>).
timed = start=$$(date +%s); $(2); status=$$?; echo "phase $(1): $$(( $$(date +%s) - start )) s"; exit $$status

.PHONY: demo test bench configure engine deps wheel install engine-test test-cache test-wheel pytest run-pytest clean

demo: EXTRAS :=
demo: SOLVER := OFF
demo: install
	$(PY) examples/demo.py

# The test programs are compiled and run while pip works (pip uses one core); the package is installed
# while the tests are collected.
test:
	@$(call timed,build,$(MAKE) --no-print-directory -j3 test-cache test-wheel EXTRAS="$(EXTRAS)" SOLVER=ON)
	@$(MAKE) --no-print-directory run-pytest

test-wheel: engine-test deps
	@$(MAKE) --no-print-directory wheel

bench: install
	$(PY) benchmarks/run_all.py

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_SOLVER=$(SOLVER) \
	  -DPython_EXECUTABLE=$(shell command -v $(PYTHON)) >/dev/null

# Only the extension target: the test programs and their sanitizer twins are built by `engine-test`.
engine: configure
	@$(call timed,engine,cmake --build $(BUILD) -j $(JOBS) --target vesk_extension)

# The package's dependencies and the extras asked for, read from pyproject.toml, plus the wheel's build backend.
deps: $(PY)
	@mkdir -p $(BUILD)
	$(PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  extras = [e for e in sys.argv[1].split(",") if e]; \
	  reqs = p["build-system"]["requires"] + p["project"]["dependencies"]; \
	  reqs += [r for e in extras for r in p["project"]["optional-dependencies"][e]]; \
	  print("\n".join(reqs))' "$(EXTRAS)" > $(REQUIREMENTS)
# pip writes the files only; the modules are byte-compiled afterwards on every core.
	@$(call timed,deps,$(PY) -m pip install -q --no-compile -r $(REQUIREMENTS) && \
	  { $(PY) -m compileall -q -j 0 $(SITE) >/dev/null 2>&1 || true; })

# The package, shipping the engine just built.
wheel:
	@$(PY) -m pip install -q --no-deps --no-build-isolation --force-reinstall \
	  --config-settings=cmake.define.VESK_PREBUILT_EXTENSION=$(EXTENSION) .

# The engine and the virtual environment with the dependencies come side by side.
install:
	@$(call timed,build,$(MAKE) --no-print-directory -j2 engine deps EXTRAS="$(EXTRAS)" SOLVER=$(SOLVER) && \
	  $(MAKE) --no-print-directory wheel)

# Each test directory is collected once, the directories side by side (the one that imports torch
# first), so that the byte code and pytest's rewritten test modules are on disk before the workers
# start; otherwise every worker compiles and rewrites all of them. A failure here only leaves that
# work to the workers: the test run itself reports it.
test-cache: deps
	@$(call timed,test-cache,$(PY) -m compileall -q -j 0 src tests >/dev/null; \
	  { echo tests/predictive/; ls -d tests/*/ | grep -v '^tests/predictive/$$'; } | xargs -P $(JOBS) -I{} env -u PYTHONDONTWRITEBYTECODE \
	    $(PY) -m pytest -q -p no:cacheprovider -o addopts= --collect-only {} >/dev/null 2>&1; true)

# Everything at once, so that the test programs compile beside HiGHS when it is not cached yet.
engine-test: configure
	@$(call timed,engine and ctest,cmake --build $(BUILD) -j $(JOBS) && ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure)

pytest: install
	@$(MAKE) --no-print-directory run-pytest

# The predictive suite runs a second time, beside the first, with torch and its companions blocked: the
# array road must work alone. Its report follows the main one.
BLOCKED_LOG := $(BUILD)/pytest-torch-blocked.log
run-pytest:
	@$(call timed,pytest,{ VESK_BLOCK_TORCH=1 $(PY) -m pytest -n 2 -p no:cacheprovider tests/predictive \
	    > $(BLOCKED_LOG) 2>&1 & blocked=$$!; }; \
	  $(PY) -m pytest -n $(PYTEST_WORKERS); main=$$?; wait $$blocked; other=$$?; \
	  echo "tests/predictive with torch blocked:"; \
	  if [ $$other -eq 0 ]; then tail -n 1 $(BLOCKED_LOG); else cat $(BLOCKED_LOG); fi; \
	  [ $$main -eq 0 ] && [ $$other -eq 0 ])

clean:
	rm -rf build $(VENV)
