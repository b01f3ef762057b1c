# Front door: make demo | make test | make build | make bench | make wheel
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
PYTHON     ?= python3
CMAKE_ARGS ?=

.PHONY: deps configure build all test test-release test-asan demo bench wheel clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@mkdir -p $(BUILD) && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) > $(BUILD)/configure.log || { cat $(BUILD)/configure.log; exit 1; }

# The Python module alone: all that the demo and the examples need.
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target morlu_python

# Everything: module, C++ tests (benchmarks are built by `make bench`).
all: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-release test-asan

test-release: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The core and its C++ tests under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DMORLU_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

# The morlu command on the embedded sample, fitted to the terminal.
demo: build
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) -m morlu_term examples/kodim23-small.png

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target morlu_bench
	@echo "benchmarks built: $(BUILD)/bench/bench_cpu, bench_sampling, bench_ansi; bench/job.py for the whole job"

# The manylinux wheel in dist/ (see scripts/wheel.sh).
wheel: deps
	bash scripts/wheel.sh dist

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) dist
