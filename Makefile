# make build: the programs in build/ (Quillmere.exe, QuillmereUpdater.exe)
# make test:  everything set up, built and tested under Wine
# make run:   the program started under Wine (arguments through ARGS=)
# make bench: the downloader against aria2c and curl on loopback mirrors (manual, not in CI)
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps build test run bench clean

all: build

deps:
	@bash scripts/deps.sh > $(BUILD).deps-prefix.tmp && mkdir -p $(BUILD) && mv $(BUILD).deps-prefix.tmp $(BUILD)/deps-prefix

build: deps
	@prefix=$$(tail -n 1 $(BUILD)/deps-prefix); \
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUILLMERE_DEPS="$$prefix" > $(BUILD)/configure.log || { cat $(BUILD)/configure.log; exit 1; }; \
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/test.sh $(BUILD)

run: build
	@bash scripts/run.sh $(BUILD) $(ARGS)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
