# Thin wrapper around CMake. `make` builds, `make test` builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench fuzz clean

all: build

deps:
	@scripts/deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench:
	@ZEL_DEPS_EXTRA="libbenchmark-dev libboost-dev" scripts/deps
	cmake -S . -B $(BUILD)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/run-bench $(BUILD)-bench/bin

# Fuzzes the adapter link's receive path for FUZZ_TIME seconds (clang, libFuzzer, ASan, UBSan).
# New inputs go to $(BUILD)-fuzz/corpus; tests/fuzz/corpus holds the seeds.
FUZZ_TIME ?= 60
fuzz:
	@ZEL_DEPS_EXTRA="clang libclang-rt-14-dev" scripts/deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G $(GENERATOR) -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target frame_fuzz
	mkdir -p $(BUILD)-fuzz/corpus
	$(BUILD)-fuzz/bin/frame_fuzz -max_total_time=$(FUZZ_TIME) -print_final_stats=1 $(BUILD)-fuzz/corpus tests/fuzz/corpus

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
