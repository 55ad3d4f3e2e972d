# Thin entry points; each runs scripts/bootstrap first so a fresh machine needs nothing else.
VENV := .venv/bin
CMAKE := $(VENV)/cmake
BUILD := build
SAN_BUILD := build-sanitize
TSAN_BUILD := build-tsan
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
JOBS ?= $(shell nproc)
CONFIGURE := $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/ninja)
CONFIGURE_RELEASE := $(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VENV)/python)

.PHONY: bootstrap build build-sanitize build-tsan build-fuzz test test-cpp test-sanitize test-tsan test-python \
        fuzz fuzz-smoke bench demo clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	$(CONFIGURE_RELEASE) -DORVANE_BUILD_BENCH=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)

build-sanitize: bootstrap
	$(CONFIGURE) -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_PYTHON=OFF
	$(CMAKE) --build $(SAN_BUILD) -j $(JOBS) --target orvane_tests

# ThreadSanitizer tree: the C++ tests only (the search module inside stays uninstrumented, since
# redis-server loads it).
build-tsan: bootstrap
	$(CONFIGURE) -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON -DORVANE_BUILD_PYTHON=OFF
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target orvane_tests scheduler_worker

# The fuzzers: clang with libFuzzer, ASan and UBSan; scripts/bootstrap --fuzz installs the compiler.
build-fuzz: bootstrap
	scripts/bootstrap --fuzz
	$(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_PYTHON=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

# The whole suite: C++ tests, the same tests under ASan+UBSan, pytest on the built module, then a
# short run of every fuzzer from its seed corpus.
test: build build-sanitize build-fuzz
	$(VENV)/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(VENV)/ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	scripts/run_pytest
	scripts/run_fuzzers $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

test-cpp: build
	$(VENV)/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1 $(VENV)/ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(VENV)/ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	scripts/run_pytest

fuzz: build-fuzz
	scripts/run_fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: build-fuzz
	scripts/run_fuzzers $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# The benchmark drivers are built only here (in the release tree, beside the module they drive).
bench: bootstrap
	scripts/bootstrap --bench
	$(CONFIGURE_RELEASE) -DORVANE_BUILD_BENCH=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	scripts/run_benchmarks

demo: build
	PYTHONPATH=$(BUILD)/python $(VENV)/python examples/quickstart.py $(ARGS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
