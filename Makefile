# Entry points. `make test` and `make demo` work on a fresh machine: both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps build debug release asan tsan test test-asan test-tsan demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build/%/build.ninja: | deps
	@cmake -S . -B build/$* $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE_$*) >/dev/null

BUILD_TYPE_debug := Debug
BUILD_TYPE_release := Release
BUILD_TYPE_asan := Asan
BUILD_TYPE_tsan := Tsan

debug release asan tsan: %: deps build/%/build.ninja
	@cmake --build build/$* -j $(JOBS)

build: debug

# Concurrency tests under ThreadSanitizer first, then everything under ASan + UBSan, so the
# last line printed is ctest's summary of the full run.
test: deps
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-asan

test-tsan: tsan
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) -L concurrency

test-asan: asan
	@cd build/asan && ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
		LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" \
		ctest --output-on-failure -j $(JOBS)

demo: deps release
	@bash scripts/demo.sh

bench: deps release
	@bash scripts/bench.sh

clean:
	rm -rf build
