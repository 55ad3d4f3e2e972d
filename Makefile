# Thin entry points; each runs scripts/bootstrap first so a fresh machine needs nothing else.
VENV := .venv/bin
CMAKE := $(VENV)/cmake
BUILD := build
SAN_BUILD := build-sanitize
JOBS ?= $(shell nproc)
CONFIGURE := $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/ninja)
CONFIGURE_RELEASE := $(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VENV)/python)

.PHONY: bootstrap build build-sanitize test test-cpp test-sanitize test-python bench demo clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	$(CONFIGURE_RELEASE) -DORVANE_BUILD_BENCH=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)

build-sanitize: bootstrap
	$(CONFIGURE) -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_PYTHON=OFF
	$(CMAKE) --build $(SAN_BUILD) -j $(JOBS) --target orvane_tests

# The whole suite: C++ tests, the same tests under ASan+UBSan, then pytest on the built module.
test: build build-sanitize
	$(VENV)/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(VENV)/ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	scripts/run_pytest

test-cpp: build
	$(VENV)/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1 $(VENV)/ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	scripts/run_pytest

# The benchmark drivers are built only here (in the release tree, beside the module they drive).
bench: bootstrap
	scripts/bootstrap --bench
	$(CONFIGURE_RELEASE) -DORVANE_BUILD_BENCH=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	scripts/run_benchmarks

demo: build
	PYTHONPATH=$(BUILD)/python $(VENV)/python examples/quickstart.py $(ARGS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
