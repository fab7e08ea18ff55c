# Thin wrappers over the CMake presets. `make run` and `make test` work on a fresh Debian 12 machine.
SHELL := /bin/bash
ARGS ?=

.PHONY: all bootstrap build run test test-dev test-tsan target bench fuzz format clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: build
	@scripts/run $(ARGS)

test: bootstrap test-dev test-tsan target

test-dev:
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev
	@ctest --preset dev

# The threaded core again under ThreadSanitizer: unit tests only.
test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan -L unit

# The firmware and the Matter stack for the chip (arm-none-eabi, static libraries) and their
# size report, build/target/size.json.
target: bootstrap
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm

bench: bootstrap target
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@/usr/bin/python3 bench/run build/release build/bench/results.json \
		--target-size build/target/size.json

fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target pelorix_fuzz
	@/usr/bin/python3 fuzz/run build/fuzz

format:
	@git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	@rm -rf build
