# Thin wrapper around CMake. `make` builds, `make test` builds and runs every test.
BUILD ?= build
GENERATOR ?= Ninja
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench fuzz clean windows test-windows demo install \
	install-config package windows-installer soak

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

# Long runs of the fault suite that `make test` leaves out (its tests named DISABLED_Soak...):
# sixteen processes started together ten times beside two busy loops, and a hundred server
# hand-overs. SOAK_FILTER narrows them down (a gtest filter).
SOAK_FILTER ?= *DISABLED_Soak*
soak: build
	$(BUILD)/bin/fault_test --gtest_also_run_disabled_tests --gtest_filter='$(SOAK_FILTER)'

# The whole system on a simulated adapter in a temporary prefix (scripts/demo). Builds only
# the four programs it runs, not the tests.
DEMO_TARGETS = VRXRP32 zelserv zelsim zelctl
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo $(BUILD)/bin

# bin/zelserv, bin/zelctl, bin/zelsim, lib/libVRXRP32.so (beside it lib/zelserv, the server it
# starts), include/zel/rp1210a.h and share/zel/VRXRP32.INI under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package in $(BUILD)/package (scripts/package-deb), built in $(BUILD)-deb with the
# flags Debian's dpkg-buildflags gives (all hardening features: fortified functions, stack
# protector, RELRO and BIND_NOW) and without the tests, then checked by lintian: any error
# fails, warnings are shown.
DEB_HARDENING = DEB_BUILD_MAINT_OPTIONS=hardening=+all
package: deps
	@ZEL_DEPS_EXTRA="lintian" scripts/deps
	cmake -S . -B $(BUILD)-deb -G $(GENERATOR) -DCMAKE_BUILD_TYPE=None -DZEL_BUILD_TESTS=OFF \
	  -DCMAKE_C_FLAGS="$$($(DEB_HARDENING) dpkg-buildflags --get CPPFLAGS) $$($(DEB_HARDENING) dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_HARDENING) dpkg-buildflags --get CPPFLAGS) $$($(DEB_HARDENING) dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_HARDENING) dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_HARDENING) dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD)-deb -j $(JOBS)
	@deb=$$(scripts/package-deb $(BUILD)-deb $(BUILD)/package) && \
	  echo "package: $$deb ($$(stat -c %s "$$deb") bytes)" && \
	  lintian --fail-on error --display-info "$$deb"

# zelctl setup for this build: the prefix ($ZEL_PREFIX, else ~/.zel) with dosdevices/, the
# shipped VRXRP32.INI (an existing file is kept unless FORCE=1), VRXRP32 in the vendor list
# RP121032.INI (every other vendor's entry and line kept; a list under another case of its name
# is the one edited) and the lower-case names Linux RP1210 clients open. PORT=/dev/ttyUSB0
# links it as COM1.
install-config: configure
	@cmake --build $(BUILD) --target zelctl VRXRP32 > /dev/null || exit 1; \
	$(BUILD)/bin/zelctl setup --ini config/VRXRP32.INI $(if $(FORCE),--replace-ini) \
	  $(if $(PORT),--port $(PORT))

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
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-deb
