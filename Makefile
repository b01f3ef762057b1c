# Front door: make build | make test | make demo
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
PYTHON     ?= python3

.PHONY: deps build test test-release test-asan demo bench clean fuzz soak

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: test-release test-asan

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The core, its C++ tests and the Python tests (one interpreter) under
# AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DMORLU_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

# PNG decoding and rendering fuzzed by libFuzzer under ASan and UBSan for
# FUZZ_SECONDS (or SECONDS) seconds: make fuzz SECONDS=600. Not part of test.
BUILD_FUZZ   ?= build-fuzz
FUZZ_SECONDS ?= $(or $(SECONDS),180)

fuzz:
	@bash scripts/install-deps.sh fuzz
	bash fuzz/build.sh $(BUILD_FUZZ) $(JOBS)
	bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Threads rendering, images and renderers made and dropped, interpreter exits
# with daemon threads, RSS over many cycles, for SOAK_SECONDS: make soak
# SOAK_SECONDS=600. Not part of test.
SOAK_SECONDS ?= 180

soak: build
	$(PYTHON) tools/soak.py --module-dir $(BUILD)/python --seconds $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
