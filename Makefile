# Entry points. `make test` and `make demo` work on a fresh machine: both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# ccache when present. Paths are taken relative to the checkout and the build folder is not hashed,
# so a second worktree, or a fresh clone in another folder, reuses what one already compiled.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The precompiled headers go through ccache too.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build debug release asan tsan test check demo bench bench-window fuzz soak install deb clean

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

# The editor's view of the debug tree (clangd and friends look for it at the root).
compile_commands.json: build/debug/build.ninja
	@ln -sf build/debug/compile_commands.json $@
debug: compile_commands.json

# The inner loop: an incremental debug build, then every test that needs no sanitizer, browser,
# display or keyring, and the page's Vitest suite; a test that passed is re-run only when something
# it depends on changed. CHECK_ARGS go to ctest (-R name, -V) and run plain; --all re-runs all.
check: deps debug
	@node scripts/check.mjs $(CHECK_ARGS)

# Concurrency tests under ThreadSanitizer, then everything under ASan + UBSan; the last line adds up both.
test: deps
	@bash scripts/test.sh

demo: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin veldrin-headless veldrin-devstack
	@bash scripts/demo.sh

# Release build of both programs into PREFIX (default /usr/local), with the desktop entry, icon,
# AppStream metainfo and the systemd user unit; DESTDIR stages it for packaging.
PREFIX ?= /usr/local
install: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin veldrin-headless
	@cmake --install build/release --prefix $(PREFIX)

bench: deps release
	@bash scripts/bench.sh

# The real window on its own Xvfb, three times: median time to the first page frame and the PSS of
# veldrin with its WebKit processes, at the sign-in screen and after sign-in with 20 models.
bench-window: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin veldrin-devstack window_probe
	@sh tests/keychain/run-with-keyring.sh node bench/window/run.mjs build/release

# veldrin_<version>_<arch>.deb in build/release from the release build (cpack, DEB generator), checked
# with lintian: any error fails the target.
deb: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin veldrin-headless
	@cd build/release && cpack -G DEB >/dev/null
	@deb=$$(ls -t build/release/veldrin_*.deb | head -1); lintian --fail-on error "$$deb" && echo "$$deb"

# Fuzz targets (clang 14 libFuzzer, ASan + UBSan) in build/fuzz, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 300
fuzz: deps
	@bash fuzz/run.sh fuzz $(FUZZ_SECONDS)

# Not in CI: SOAK_STREAMS streams at once for SOAK_MINUTES through the dev stack, with failures.
SOAK_STREAMS ?= 256
SOAK_MINUTES ?= 10
soak: deps build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target veldrin-headless veldrin-devstack
	@sh tests/keychain/run-with-keyring.sh node tools/devstack/soak.mjs build/release $(SOAK_STREAMS) $(SOAK_MINUTES)

clean:
	rm -rf build
