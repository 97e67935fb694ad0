# Set-up and test entry points. `make demo` and `make test` each create the
# virtual environment, build the engine and install the package first.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/release
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test bench engine install engine-test pytest clean

demo: install
	$(PY) examples/demo.py

test: install engine-test pytest

bench: install
	$(PY) benchmarks/run_all.py

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --upgrade pip >/dev/null

engine:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON))
	cmake --build $(BUILD) -j $(JOBS)

install: $(PY) engine
	$(PY) -m pip install '.[dev]'

engine-test: engine
	ctest --test-dir $(BUILD) --output-on-failure

pytest: install
	$(PY) -m pytest

clean:
	rm -rf build $(VENV)
