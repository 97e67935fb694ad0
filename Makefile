# Set-up and test entry points. Each creates the virtual environment, builds the engine once and
# installs the package with that engine file beside its modules.
#
#   make demo    the engine alone, without the optimisation solver (HiGHS is the largest part of the
#                build) and without test programs, the core dependencies, then the demo
#   make install the whole engine and the core dependencies (EXTRAS adds package extras)
#   make test    the whole engine and the dependencies side by side, then ruff and pytest on every core while the
#                C++ unit tests and their AddressSanitizer twins are built and run (CTest) beside it;
#                EXTRAS names the package extras to install (CI adds the graph-learning stack)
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
# What `engine` builds; the tests also need the tool through which the library-function tests render calls.
ENGINE_TARGETS ?= vesk_extension
TEST_ENGINE_TARGETS := vesk_extension vesk_library_call_render

# Python writes the byte code of what it compiles, even where the environment says otherwise: the dependencies are
# installed without it, and the test workers share what the first import compiled.
unexport PYTHONDONTWRITEBYTECODE

# Prints how long a phase took: $(call timed,<phase>,<command>).
timed = start=$$(date +%s); $(2); status=$$?; echo "phase $(1): $$(( $$(date +%s) - start )) s"; exit $$status

.PHONY: demo test bench configure engine deps wheel install engine-test unit-tests engine-then-unit-tests test-cache checks lint pytest run-pytest clean

demo: EXTRAS :=
demo: SOLVER := OFF
demo: install
	$(PY) examples/demo.py

# The engine and the dependencies come side by side, then the package; the tests follow. The C++ unit
# tests start as soon as the engine is built.
test:
	@rm -f $(UNIT_LOG) $(UNIT_STATUS) $(UNIT_PID)
	@$(call timed,build,$(MAKE) --no-print-directory -j2 engine-then-unit-tests test-cache EXTRAS="$(EXTRAS)" \
	  SOLVER=ON ENGINE_TARGETS="$(TEST_ENGINE_TARGETS)" && $(MAKE) --no-print-directory wheel)
	@$(MAKE) --no-print-directory checks

bench: install
	$(PY) benchmarks/run_all.py

# uv installs the dependencies when it is there (see scripts/install_requirements), pip otherwise.
$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q uv || echo "uv is not installed: pip installs the dependencies"

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVESK_SOLVER=$(SOLVER) \
	  -DPython_EXECUTABLE=$(shell command -v $(PYTHON)) >/dev/null

# Only the extension (and what ENGINE_TARGETS adds): the test programs and their sanitizer twins are built
# by `unit-tests`.
engine: configure
	@$(call timed,engine,cmake --build $(BUILD) -j $(JOBS) --target $(ENGINE_TARGETS))

# The package's dependencies and the extras asked for, read from pyproject.toml, plus the wheel's build backend.
deps: $(PY)
	@$(call timed,deps,$(PY) scripts/install_requirements $(REQUIREMENTS) "$(EXTRAS)")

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
	  { echo tests/predictive/; ls -d tests/*/ | grep -v '^tests/predictive/$$'; } | xargs -P $(JOBS) -I{} \
	    $(PY) -m pytest -q -p no:cacheprovider -o addopts= --collect-only {} >/dev/null 2>&1; true)

# The C++ unit tests: the test programs and their sanitizer twins are built, then CTest runs them.
engine-test: configure
	@$(MAKE) --no-print-directory unit-tests

unit-tests:
	@$(call timed,ctest,cmake --build $(BUILD) -j $(JOBS) && ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure)

# After the engine, the test programs and their sanitizer twins are built and run in the background, at a
# lower priority: the package's installation and pytest keep the cores they can use and the compiler
# takes the rest. `checks` waits for their exit status and prints their report after pytest's.
UNIT_LOG := $(BUILD)/unit-tests.log
UNIT_STATUS := $(BUILD)/unit-tests.status
UNIT_PID := $(BUILD)/unit-tests.pid
# (Through a variable of its own: a line naming $(MAKE) would be a sub-make of the build phase, which
# would wait for it.)
BACKGROUND_MAKE = MAKEFLAGS= nice -n 10 $(MAKE) --no-print-directory
engine-then-unit-tests: engine
	@{ $(BACKGROUND_MAKE) unit-tests > $(UNIT_LOG) 2>&1; echo $$? > $(UNIT_STATUS); } < /dev/null > /dev/null 2>&1 & \
	  echo $$! > $(UNIT_PID)

checks:
	@[ -f $(UNIT_LOG) ] || { echo "checks: the C++ unit tests were not started; run make test"; exit 1; }
	@$(call timed,tests,$(MAKE) --no-print-directory lint; lint=$$?; \
	  $(MAKE) --no-print-directory run-pytest; python=$$?; \
	  while [ ! -s $(UNIT_STATUS) ] && kill -0 $$(cat $(UNIT_PID)) 2>/dev/null; do sleep 1; done; \
	  cxx=$$(cat $(UNIT_STATUS) 2>/dev/null || echo "ended without a status"); \
	  echo "C++ unit tests:"; \
	  if [ "$$cxx" = 0 ]; then grep -E "tests passed|^phase" $(UNIT_LOG); else cat $(UNIT_LOG); echo "status: $$cxx"; fi; \
	  [ $$lint -eq 0 ] && [ $$python -eq 0 ] && [ "$$cxx" = 0 ])

# The Python style check (its rules are in pyproject.toml): a finding fails `make test`, whose tests still run.
lint:
	@$(call timed,ruff,$(VENV)/bin/ruff check src tests benchmarks examples)

pytest: install
	@$(MAKE) --no-print-directory run-pytest

# The predictive suite runs a second time, beside the first, with torch and its companions blocked: the
# array road must work alone. Its report follows the main one. Idle workers take queued tests from busy
# ones (worksteal), so a few long tests at the end do not leave the other cores waiting.
BLOCKED_LOG := $(BUILD)/pytest-torch-blocked.log
run-pytest:
	@$(call timed,pytest,{ VESK_BLOCK_TORCH=1 $(PY) -m pytest -n 2 --dist worksteal -p no:cacheprovider \
	    tests/predictive > $(BLOCKED_LOG) 2>&1 & blocked=$$!; }; \
	  $(PY) -m pytest -n $(PYTEST_WORKERS) --dist worksteal; main=$$?; wait $$blocked; other=$$?; \
	  echo "tests/predictive with torch blocked:"; \
	  if [ $$other -eq 0 ]; then tail -n 1 $(BLOCKED_LOG); else cat $(BLOCKED_LOG); fi; \
	  [ $$main -eq 0 ] && [ $$other -eq 0 ])

clean:
	rm -rf build $(VENV)
