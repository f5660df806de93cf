# Thin wrapper around CMake. `make` builds, `make test` builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench fuzz clean windows test-windows demo install \
	install-config package windows-installer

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

# The Debian package of this build in $(BUILD)/package (scripts/package-deb), checked by lintian:
# any error fails, warnings are shown.
package: build
	@ZEL_DEPS_EXTRA="lintian" scripts/deps
	@deb=$$(scripts/package-deb $(BUILD) $(BUILD)/package) && \
	  echo "package: $$deb ($$(stat -c %s "$$deb") bytes)" && \
	  lintian --fail-on error --display-info "$$deb"

# The shipped VRXRP32.INI into the configuration prefix ($ZEL_PREFIX, else ~/.zel); an
# existing file is kept unless FORCE=1. VRXRP32 is added to the vendor list RP121032.INI of the
# prefix (zelctl driver-list: every other vendor's entry and line is kept); a list already
# there under another case of its name is the one edited.
install-config: configure
	@cmake --build $(BUILD) --target zelctl > /dev/null || exit 1; \
	prefix="$${ZEL_PREFIX:-$$HOME/.zel}"; mkdir -p "$$prefix/dosdevices" || exit 1; \
	if [ -e "$$prefix/VRXRP32.INI" ] && [ -z "$(FORCE)" ]; then \
	  echo "$$prefix/VRXRP32.INI exists; kept (make install-config FORCE=1 replaces it)"; \
	else \
	  cp config/VRXRP32.INI "$$prefix/VRXRP32.INI" && echo "installed $$prefix/VRXRP32.INI"; \
	fi; \
	list=$$(find "$$prefix" -maxdepth 1 -iname RP121032.INI | sort | head -n 1); \
	$(BUILD)/bin/zelctl driver-list add "$${list:-$$prefix/RP121032.INI}" VRXRP32

bench:
	@ZEL_DEPS_EXTRA="libbenchmark-dev libboost-dev" scripts/deps
	cmake -S . -B $(BUILD)-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/run-bench $(BUILD)-bench/bin

# Fuzzes every parser of outside input for FUZZ_TIME seconds each (clang, libFuzzer, ASan,
# UBSan): the adapter link's receive path, the INI reader, the firmware file checker, zelsim's
# candump reader and device codec, the shared queues, the server's request records and the
# message-window queue. FUZZERS=name... runs some of them. New inputs go to
# $(BUILD)-fuzz/corpus/<target>; the seeds are in tests/fuzz/corpus (frames) and
# tests/fuzz/seeds/<name>.
FUZZ_TIME ?= 60
FUZZERS ?= frame_fuzz ini_fuzz hex_fuzz candump_fuzz device_codec_fuzz queue_fuzz request_fuzz \
	window_fuzz
fuzz:
	@ZEL_DEPS_EXTRA="clang libclang-rt-14-dev" scripts/deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G $(GENERATOR) -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target $(FUZZERS)
	@for f in $(FUZZERS); do \
	  seeds=tests/fuzz/seeds/$${f%_fuzz}; [ $$f = frame_fuzz ] && seeds=tests/fuzz/corpus; \
	  mkdir -p $(BUILD)-fuzz/corpus/$$f; echo "== $$f"; \
	  $(BUILD)-fuzz/bin/$$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	    $(BUILD)-fuzz/corpus/$$f $$seeds || exit 1; \
	done

# Windows: MinGW-w64 cross-builds of VRXRP32.dll, zelserv.exe, zelctl.exe and the test
# programs, for 32-bit in $(BUILD)-win32 and 64-bit in $(BUILD)-win64 (tests/wine/windows).
windows:
	@tests/wine/windows deps
	tests/wine/windows build i686 $(BUILD)-win32 $(abspath $(BUILD))/bin
	tests/wine/windows build x86_64 $(BUILD)-win64 $(abspath $(BUILD))/bin

# The Windows installer of both builds (packaging/windows/vrxrp32.nsi, Debian's nsis): the
# 32-bit driver everywhere, the 64-bit one beside it on 64-bit Windows:
# $(BUILD)-win32/VRXRP32-setup.exe. The same sources give the same bytes.
WINDOWS_INSTALLER ?= $(BUILD)-win32/VRXRP32-setup.exe
windows-installer: windows
	tests/wine/windows installer $(BUILD)-win32 $(BUILD)-win64 $(WINDOWS_INSTALLER)

# Every test of the 64-bit build under 64-bit Wine (platform and messaging suites, export table,
# end-to-end against zelsim built natively), then every test of the 32-bit build and the
# installer's test (silent install of both drivers into a fresh prefix; a 32-bit and a 64-bit
# client against zelsim, alone and both at once; upgrade and uninstall while the driver is in
# use; uninstall) under 32-bit Wine; and two builds of the installer compared byte for byte.
# A machine that cannot run 32-bit Windows programs skips the 32-bit part with a note, and
# fails under CI=true.
WINE_PREFIX ?= $(abspath $(BUILD))-wine
# (What the 32-bit run needs is installed first, so that the prefix is made with it.)
test-windows: windows-installer configure
	@tests/wine/windows deps32
	cmake --build $(BUILD) -j $(JOBS) --target zelsim
	WINEPREFIX=$(WINE_PREFIX) tests/wine/windows test64 $(BUILD)-win64
	WINEPREFIX=$(WINE_PREFIX) tests/wine/windows test32 $(BUILD)-win32 $(abspath $(BUILD))/bin \
	  $(abspath $(WINDOWS_INSTALLER)) $(BUILD)-win64
	tests/wine/check-reproducible-installer $(BUILD)-win32 $(BUILD)-win64 $(BUILD)-win32/reproducible

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
