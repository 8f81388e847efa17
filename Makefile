# make build: the programs in build/ (Quillmere.exe, QuillmereUpdater.exe)
# make test:  everything set up, built and tested under Wine
# make run:   the program started under Wine (arguments through ARGS=)
# make bench: the downloader against aria2c and curl on loopback mirrors, then the page's calls
#             while local programs load the window's server (manual, not in CI)
# make bench-window: the second alone
# make fuzz:  every fuzz target (native, libFuzzer with sanitizers) for FUZZ_SECONDS seconds each,
#             FUZZ_JOBS at a time; FUZZ_TARGETS names some of them (default: all)
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=

.PHONY: all deps build fuzz-build test run bench bench-window fuzz clean

all: build

deps:
	@bash scripts/deps.sh > $(BUILD).deps-prefix.tmp && mkdir -p $(BUILD) && mv $(BUILD).deps-prefix.tmp $(BUILD)/deps-prefix

build: deps
	@prefix=$$(tail -n 1 $(BUILD)/deps-prefix); \
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUILLMERE_DEPS="$$prefix" > $(BUILD)/configure.log || { cat $(BUILD)/configure.log; exit 1; }; \
	cmake --build $(BUILD) -j $(JOBS)

# The fuzz targets are native programs, built with clang beside the Windows build.
fuzz-build: deps
	@prefix=$$(bash scripts/fuzz-deps.sh | tail -n 1) && \
	cmake -S tests/fuzz -B $(BUILD)/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUILLMERE_FUZZ_DEPS="$$prefix" > $(BUILD)/fuzz-configure.log || { cat $(BUILD)/fuzz-configure.log; exit 1; }; \
	cmake --build $(BUILD)/fuzz -j $(JOBS)

test: build
	@bash scripts/test.sh $(BUILD)

run: build
	@bash scripts/run.sh $(BUILD) $(ARGS)

bench: build
	@bash bench/run.sh $(BUILD)
	@$(MAKE) --no-print-directory bench-window BUILD=$(BUILD)

bench-window: build
	@if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then npm ci --no-audit --no-fund >&2 && touch node_modules; fi; \
	source scripts/wine-env.sh && trap wine_cleanup EXIT && node bench/window_load.mjs $(BUILD)

fuzz: fuzz-build
	@FUZZ_JOBS=$(FUZZ_JOBS) bash tests/fuzz/run.sh $(BUILD)/fuzz --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)
