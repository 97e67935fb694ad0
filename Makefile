# Set-up and test entry points. `make demo` and `make test` each create the virtual environment,
# build the engine once and install the package with that engine file beside its modules.
#
#   make demo    the engine alone (no test programs), the core dependencies, then the demo
#   make test    also the C++ unit tests with their AddressSanitizer twins (CTest), then pytest on
#                every core; EXTRAS names the package extras to install (CI adds the graph-learning stack)
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/release
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
EXTENSION := $(CURDIR)/$(BUILD)/extension/vesk/vesk.duckdb_extension
EXTRAS ?= dev
PYTEST_WORKERS ?= $(JOBS)
REQUIREMENTS := $(BUILD)/requirements.txt

# Prints how long a phase took: $(call timed,<phase>,<command>).
timed = start=$$(date +%s); $(2); status=$$?; echo "phase $(1): $$(( $$(date +%s) - start )) s"; exit $$status

.PHONY: demo test bench engine deps install engine-test pytest clean

demo: EXTRAS :=
demo: install
	$(PY) examples/demo.py

test: install engine-test pytest

bench: install
	$(PY) benchmarks/run_all.py

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# Only the extension target: the test programs and their sanitizer twins are built by `engine-test`.
engine:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target vesk_extension

# The package's dependencies and the extras asked for, read from pyproject.toml, plus the wheel's build backend.
deps: $(PY)
	@mkdir -p $(BUILD)
	$(PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  extras = [e for e in sys.argv[1].split(",") if e]; \
	  reqs = p["build-system"]["requires"] + p["project"]["dependencies"]; \
	  reqs += [r for e in extras for r in p["project"]["optional-dependencies"][e]]; \
	  print("\n".join(reqs))' "$(EXTRAS)" > $(REQUIREMENTS)
	$(PY) -m pip install -q -r $(REQUIREMENTS)

# The engine and the virtual environment with the dependencies come side by side; the wheel then
# ships the engine just built.
install:
	@$(call timed,build,$(MAKE) --no-print-directory -j2 engine deps EXTRAS="$(EXTRAS)" && \
	  $(PY) -m pip install -q --no-deps --no-build-isolation --force-reinstall \
	    --config-settings=cmake.define.VESK_PREBUILT_EXTENSION=$(EXTENSION) .)

engine-test: engine
	@$(call timed,ctest,cmake --build $(BUILD) -j $(JOBS) && ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure)

# The predictive suite runs a second time with torch and its companions blocked: the array road must work alone.
pytest: install
	@$(call timed,pytest,$(PY) -m pytest -n $(PYTEST_WORKERS) && \
	  VESK_BLOCK_TORCH=1 $(PY) -m pytest -n $(PYTEST_WORKERS) tests/predictive)

clean:
	rm -rf build $(VENV)
