PYTHON ?= python3
BUILD_DIR ?= build/main
ASAN_DIR ?= build/asan
JOBS ?= $(shell nproc)

# The installed module is built in BUILD_DIR with the C++ tests and benchmarks
# beside it, so one compile serves pip, ctest and pytest.
PIP_INSTALL = $(PYTHON) -m pip install -q --no-build-isolation --no-deps --root-user-action=ignore \
	-C build-dir=$(BUILD_DIR) \
	-C cmake.define.QUORIL_BUILD_TESTS=ON \
	-C cmake.define.QUORIL_BUILD_BENCH=ON .

.PHONY: deps build test demo bench test-sanitize clean

deps:
	@PYTHON=$(PYTHON) scripts/install_deps.sh

build: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --no-tests=error
	cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider .

demo: build
	$(PYTHON) examples/demo.py

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done

test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIL_SANITIZE=ON \
		-DQUORIL_BUILD_BENCH=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure --no-tests=error
	cd tests/python && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
		PYTHONPATH=$(CURDIR)/$(ASAN_DIR):$(CURDIR)/python $(PYTHON) -m pytest -q -p no:cacheprovider .

clean:
	rm -rf build
