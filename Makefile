# Set-up, build, tests and benchmarks. Every target first installs what is missing.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Where `make install` puts the programs; DESTDIR (empty) stages the tree elsewhere.
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test test-main test-asan test-tsan bench fuzz install uninstall deb clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/velmora ]; then $(BUILD)/velmora; \
	else echo "The window program is not built yet. Use the command line:"; $(BUILD)/velmora-trim --help; fi

test: test-main test-asan test-tsan

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The engine tests again under AddressSanitizer + UBSan, then under ThreadSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address -DVELMORA_BUILD_UI=OFF
	cmake --build $(BUILD)-asan -j $(JOBS) --target engine_tests velmora-trim place_jpegtran
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread -DVELMORA_BUILD_UI=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS) --target engine_tests velmora-trim place_jpegtran
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS)
	# The crop view's threads (decoding, measuring) in the window, Qt's own frames left out.
	cmake -S . -B $(BUILD)-tsan-ui -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread -DVELMORA_BUILD_BENCH=OFF
	cmake --build $(BUILD)-tsan-ui -j $(JOBS) --target ui_test_crop_view
	QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/qt-tsan.supp" \
	  $(BUILD)-tsan-ui/ui_test_crop_view

bench: build
	bash bench/run.sh $(BUILD)

# libFuzzer with AddressSanitizer + UBSan; FUZZ_SECONDS per target. New corpus entries stay in
# $(BUILD)-fuzz/corpus; crashes land in $(BUILD)-fuzz/artifacts.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= decode pipeline jpeg_headers settings png_writer
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_BUILD_UI=OFF -DVELMORA_BUILD_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The programs in $(PREFIX)/lib/velmora with links in $(PREFIX)/bin, the desktop entry, the
# icons and the manual page; uninstall removes what the program folder's list names.
install: build
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)'

uninstall:
	DESTDIR='$(DESTDIR)' cmake -DPREFIX='$(PREFIX)' -P cmake/uninstall.cmake

# dist/velmora_<version>_amd64.deb, built in $(BUILD)-deb with Debian's own compiler flags.
deb: deps
	JOBS=$(JOBS) bash scripts/make-deb.sh $(BUILD)-deb dist

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-tsan-ui $(BUILD)-fuzz $(BUILD)-deb

# Windows, cross-built with MinGW and run under Wine: the libraries from Debian's sources (built
# once into a cache outside the checkout, scripts/windows-deps.sh), the programs, the packages
# in dist/ and their tests.
WINDOWS_BUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=ON
VERSION := $(shell grep -oP '^project\W+velmora VERSION \K[0-9.]+' CMakeLists.txt)
.PHONY: windows-deps windows test-windows-ui test-windows-installer

windows-deps: deps
	@bash scripts/windows-deps.sh

windows: windows-deps
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake $(WINDOWS_CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows_packages

test-windows-installer: windows
	bash scripts/windows/test-installer.sh dist/Velmora-$(VERSION)-setup.exe \
	  dist/Velmora-$(VERSION)-win64.zip $(WINDOWS_BUILD)/installer-test

# The engine and command-line tests of the Windows build, run under Wine (tests/windows) after
# the Linux passes. A build folder of their own, without the window, so they need only the
# libraries' base stage, not Qt.
WINDOWS_ENGINE_BUILD ?= $(WINDOWS_BUILD)-engine
.PHONY: test-windows
test: test-windows
test-windows: deps
	@bash scripts/windows-deps.sh base
	cmake -S . -B $(WINDOWS_ENGINE_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=OFF -DVELMORA_BUILD_BENCH=OFF
	cmake --build $(WINDOWS_ENGINE_BUILD) -j $(JOBS) --target engine_tests
	ctest --test-dir $(WINDOWS_ENGINE_BUILD) --output-on-failure

# The window tests of the Windows build under Wine (Qt's offscreen platform, against the
# cross-built Qt), and the packages in a fresh Wine prefix (test-windows-installer, above).
# Every window suite by default; WINDOWS_UI_TESTS="ui_test_x ..." runs a few.
WINDOWS_UI_TESTS ?= $(basename $(notdir $(wildcard tests/ui_test_*.cpp)))
.PHONY: test-windows-ui
test: test-windows-installer test-windows-ui
test-windows-ui: windows
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) $(addprefix --target ,$(WINDOWS_UI_TESTS))
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -R '^($(subst $(eval) ,|,$(WINDOWS_UI_TESTS)))_wine$$'
