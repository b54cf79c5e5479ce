# Entry points. `make test` and `make demo` work on a fresh machine: both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# ccache when present: worktrees and sanitizer trees share compiled objects.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: all deps build debug release asan tsan test demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build/%/build.ninja: | deps
	@cmake -S . -B build/$* $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE_$*) $(CMAKE_LAUNCHER) >/dev/null

BUILD_TYPE_debug := Debug
BUILD_TYPE_release := Release
BUILD_TYPE_asan := Asan
BUILD_TYPE_tsan := Tsan

debug release asan tsan: %: deps build/%/build.ninja
	@cmake --build build/$* -j $(JOBS)

build: debug

# Concurrency tests under ThreadSanitizer, then everything under ASan + UBSan; the last line adds up both.
test: deps
	@bash scripts/test.sh

demo: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin-headless veldrin-devstack
	@bash scripts/demo.sh

bench: deps release
	@bash scripts/bench.sh

clean:
	rm -rf build
