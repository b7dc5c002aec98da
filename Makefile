# Everything runs in the project's virtual environment VENV, created from
# PYTHON when missing: pip never installs into PYTHON itself (Debian's is
# externally managed). Run scripts afterwards with .venv/bin/python, or
# `source .venv/bin/activate` first.
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build/main
ASAN_DIR ?= build/asan
JOBS ?= $(shell nproc)
# A compile under the sanitizers (debug info, instrumented Eigen code) takes up
# to about 4 GiB: at most as many at once as the available memory holds.
ASAN_JOBS ?= $(shell awk -v j=$(JOBS) '/MemAvailable/ { n = int($$2 / 4194304); \
	print (n < 1 ? 1 : (n < j ? n : j)) }' /proc/meminfo)

VPY = $(abspath $(VENV))/bin/python
# Tools pip put into the venv (cmake, ninja on machines without them) come first.
VENV_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"

# A venv over a pip-managed interpreter (pyenv, CI images) sees its packages,
# so nothing is downloaded again; one over an externally managed interpreter
# stays apart from the distribution's packages, which are older and must not
# be mixed with pip's.
VENV_FLAGS ?= $(shell $(PYTHON) -c 'import os, sysconfig; \
	print("" if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) \
	else "--system-site-packages")' 2>/dev/null)

# Requirements as pyproject.toml lists them: `$(REQS) build`, or the runtime
# dependencies plus an extra, e.g. `$(REQS) test` (`$(REQS) runtime`: none).
REQS = $(VPY) -c 'import sys, tomllib; t = tomllib.load(open("pyproject.toml", "rb")); p = t["project"]; \
	print(" ".join(t["build-system"]["requires"] if sys.argv[1] == "build" \
	else p["dependencies"] + p["optional-dependencies"].get(sys.argv[1], [])))'

# Installs the package into the venv: the runtime dependencies and those of
# the extra $(1) quietly, then the build with CMake's and ninja's progress
# lines (pip -v). One build directory serves pip, ctest and pytest; it is
# always configured with the tests and benchmarks, and $(2) may narrow what is
# built (`make demo` builds only the module).
define pip_install
	@$(VPY) -m pip install -q $$($(REQS) $(1))
	$(VENV_PATH) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VPY) -m pip install -v --no-deps --no-build-isolation \
		--config-settings=build-dir=$(BUILD_DIR) \
		--config-settings=cmake.define.QUORIL_BUILD_TESTS=ON \
		--config-settings=cmake.define.QUORIL_BUILD_BENCH=ON $(2) .
endef

# `make` with no target, or with only variables (`make JOBS=2`), runs the demo:
# what a first command on a fresh checkout is for.
.DEFAULT_GOAL := demo

.PHONY: deps venv build demo test bench test-sanitize clean cases cases-check

deps:
	@PYTHON=$(PYTHON) scripts/install_deps.sh

$(VENV)/bin/python: | deps
	@echo "creating the virtual environment $(VENV) $(VENV_FLAGS)"
	$(PYTHON) -m venv $(VENV_FLAGS) $(VENV)

$(VENV)/.build-requirements: pyproject.toml | $(VENV)/bin/python
	@tools=""; command -v cmake >/dev/null 2>&1 || tools="$$tools cmake"; \
	command -v ninja >/dev/null 2>&1 || tools="$$tools ninja"; \
	reqs="$$($(REQS) build)$$tools"; echo "installing into $(VENV): $$reqs"; \
	$(VPY) -m pip install -q $$reqs
	@touch $@

venv: deps $(VENV)/.build-requirements

# The module and what the examples need.
build: venv
	$(call pip_install,examples,--config-settings=build.targets=_quoril)

demo: build
	$(VPY) examples/demo.py

test: venv
	$(call pip_install,test)
	$(VENV_PATH) ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --no-tests=error
	cd tests/python && QUORIL_BENCH_DIR=$(abspath $(BUILD_DIR)) $(VPY) -m pytest -q -p no:cacheprovider .

bench: venv
	$(call pip_install,runtime)
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done

test-sanitize: venv
	$(VPY) -m pip install -q $$($(REQS) test)
	$(VENV_PATH) cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIL_SANITIZE=ON \
		-DQUORIL_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(VPY)
	$(VENV_PATH) cmake --build $(ASAN_DIR) -j $(ASAN_JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		$(VENV_PATH) ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure --no-tests=error
	cd tests/python && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
		PYTHONPATH=$(CURDIR)/$(ASAN_DIR):$(CURDIR)/python $(VPY) -m pytest -q -p no:cacheprovider .

# The case tables of tests/cases (tests/cases/README.md): `make cases` builds the module and runs every table,
# writing its baseline tests/cases/baselines/TABLE.csv (the header names the commit, the build and the threads);
# `make cases-check` runs them again into CASES_OUT and fails on a row that got worse than its baseline.
# CASES picks tables, CASES_FLAGS adds options (e.g. --quick: a subset of the rows, checked against the full
# baselines' same rows), CASES_THREADS the worker threads (the baselines are written with 2).
CASES ?= landings slides energy bounces hinged_sheets hinged_rods rod_turns static_buckling riders cap cost lag_passes newton_model flutter_swing refusal_edges strong_muscles weak_pin_map
CASES_THREADS ?= 2
CASES_FLAGS ?=
CASES_OUT ?= $(BUILD_DIR)/cases
CASES_RUN = PYTHONPATH="$(abspath $(BUILD_DIR)):$(CURDIR)/python" $(VPY)

cases: build
	@for t in $(CASES); do echo "== $$t"; \
		$(CASES_RUN) tests/cases/$$t.py --threads $(CASES_THREADS) $(CASES_FLAGS) \
			--csv tests/cases/baselines/$$t.csv || exit 1; done

cases-check: build
	@mkdir -p $(CASES_OUT); rm -f $(CASES_OUT)/*.csv
	@for t in $(CASES); do echo "== $$t"; \
		$(CASES_RUN) tests/cases/$$t.py --threads $(CASES_THREADS) $(CASES_FLAGS) \
			--csv $(CASES_OUT)/$$t.csv > $(CASES_OUT)/$$t.txt || exit 1; done
	$(CASES_RUN) tests/cases/compare.py tests/cases/baselines $(CASES_OUT)

clean:
	rm -rf build
