# Thin wrapper around CMake. `make` builds, `make test` builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench fuzz clean windows test-windows demo install \
	install-config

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

# The whole system on a simulated adapter in a temporary prefix (scripts/demo).
demo: deps build
	@scripts/demo $(BUILD)/bin

# bin/zelserv, bin/zelctl, bin/zelsim, lib/libVRXRP32.so (beside it lib/zelserv, the server it
# starts), include/zel/rp1210a.h and share/zel/VRXRP32.INI under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The shipped VRXRP32.INI into the configuration prefix ($ZEL_PREFIX, else ~/.zel); an
# existing file is kept unless FORCE=1.
install-config:
	@prefix="$${ZEL_PREFIX:-$$HOME/.zel}"; mkdir -p "$$prefix/dosdevices" || exit 1; \
	if [ -e "$$prefix/VRXRP32.INI" ] && [ -z "$(FORCE)" ]; then \
	  echo "$$prefix/VRXRP32.INI exists; kept (make install-config FORCE=1 replaces it)"; \
	else \
	  cp config/VRXRP32.INI "$$prefix/VRXRP32.INI" && echo "installed $$prefix/VRXRP32.INI"; \
	fi

bench:
	@ZEL_DEPS_EXTRA="libbenchmark-dev libboost-dev" scripts/deps
	cmake -S . -B $(BUILD)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=ON $(CMAKE_FLAGS)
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

# Windows: MinGW-w64 cross-builds of VRXRP32.dll, zelserv.exe and the test programs, for
# 32-bit (the deliverable) in $(BUILD)-win32 and 64-bit in $(BUILD)-win64 (tests/wine/windows).
windows:
	@tests/wine/windows deps
	tests/wine/windows build i686 $(BUILD)-win32 $(abspath $(BUILD))/bin
	tests/wine/windows build x86_64 $(BUILD)-win64 $(abspath $(BUILD))/bin

# Every test of the 64-bit build under 64-bit Wine (platform and messaging suites, export table,
# end-to-end against zelsim built natively), then the export and end-to-end tests of the 32-bit
# build where this machine can run 32-bit Windows programs (it says so when it cannot).
WINE_PREFIX ?= $(abspath $(BUILD))-wine
# (What the 32-bit run needs is installed first, so that the prefix is made with it.)
test-windows: windows configure
	@tests/wine/windows deps32
	cmake --build $(BUILD) -j $(JOBS) --target zelsim
	WINEPREFIX=$(WINE_PREFIX) tests/wine/windows test64 $(BUILD)-win64
	WINEPREFIX=$(WINE_PREFIX) tests/wine/windows test32 $(BUILD)-win32

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
