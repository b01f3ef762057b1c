# Front door: `make` lists the targets.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
PYTHON     ?= python3
CMAKE_ARGS ?=

.PHONY: help deps configure build all test test-release quick-test test-asan demo bench wheel clean fuzz soak fuzz-command

help:
	@echo "make build        the Python module (build/python), ~1 min"
	@echo "make all          the module and the C++ tests"
	@echo "make demo         the morlu command on the sample picture"
	@echo "make quick-test   release build, C++ and Python tests; no wheel, no sanitizers"
	@echo "make test         everything CI runs: test-release, then test-asan (see README)"
	@echo "make test-release release build, every test, the wheel in a fresh venv"
	@echo "make test-asan    the core and the Python tests under ASan and UBSan"
	@echo "make bench        the benchmarks (bench/RESULTS.md has the figures)"
	@echo "make wheel        the manylinux wheel in dist/"
	@echo "make fuzz [SECS]  the PNG decoder and renderer under libFuzzer (not in test)"
	@echo "make fuzz-command the morlu command on mutated pictures, FUZZ_COMMAND_SECONDS (not in test)"
	@echo "make soak         threads and memory over SOAK_SECONDS (not in test)"
	@echo "make deps         the Debian packages (scripts/install-deps.sh)"
	@echo "make clean        removes the build folders and dist/"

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

# Everyday: the release tests without the wheel's fresh venv.
quick-test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -E wheel_installs_in_fresh_venv

# The core, its C++ tests and the Python tests (one interpreter) under
# AddressSanitizer and UBSan.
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

# PNG decoding and rendering fuzzed by libFuzzer under ASan and UBSan for a
# number of seconds: make fuzz 600 (or SECONDS=600, FUZZ_SECONDS=600; default
# 180). Not part of test.
BUILD_FUZZ   ?= build-fuzz
ifeq (fuzz,$(firstword $(MAKECMDGOALS)))
  FUZZ_ARGUMENT := $(word 2,$(MAKECMDGOALS))
  ifneq ($(FUZZ_ARGUMENT),)
    FUZZ_SECONDS := $(FUZZ_ARGUMENT)
    # The number is an argument, not a target.
    $(eval $(FUZZ_ARGUMENT):;@:)
  endif
endif
FUZZ_SECONDS ?= $(or $(SECONDS),180)

fuzz:
	@bash scripts/install-deps.sh fuzz
	bash fuzz/build.sh $(BUILD_FUZZ) $(JOBS)
	bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The morlu command on mutated GIF, APNG, WebP and JPEG files for
# FUZZ_COMMAND_SECONDS (default 600): fails on any traceback, crash, hang or
# message that is not one line. `make test` runs the same for 60 s. Not part
# of test.
FUZZ_COMMAND_SECONDS ?= 600

fuzz-command: build
	cd tests/term && MORLU_FUZZ_SECONDS=$(FUZZ_COMMAND_SECONDS) \
	  PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/python \
	  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider test_fuzz.py

# Threads rendering, images and renderers made and dropped, interpreter exits
# with daemon threads, RSS over many cycles, for SOAK_SECONDS: make soak
# SOAK_SECONDS=600. Not part of test.
SOAK_SECONDS ?= 180

soak: build
	$(PYTHON) tools/soak.py --module-dir $(BUILD)/python --seconds $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) dist
