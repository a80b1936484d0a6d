# The two set-up commands of the README: `make run` and `make test`.
# Both install whatever Debian package is missing first: `make run` what
# building and running need, `make test` (and bench, fuzz) what the tests add.

JOBS      ?= $(shell nproc)
DEBUG_DIR ?= build/debug
REL_DIR   ?= build/release
FUZZ_DIR  ?= build/fuzz
CHECK_DIR ?= build/release-check
CHECK_OPTIONS ?=
FUZZ_SECONDS ?= 300

.PHONY: all deps deps-run deps-test build release debug release-check run test bench fuzz package package-test clean

all: release

deps: deps-test

deps-run:
	@bash scripts/install-deps run

deps-test:
	@bash scripts/install-deps test

# The release carries the benchmarks only where libcurl is installed
# (deps-test); `make run` builds without them.
release: deps-run
	cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TESTS=OFF >/dev/null
	cmake --build $(REL_DIR) -j $(JOBS)

# Warnings are errors in the developers' builds; a plain CMake build (a
# user's) only shows them.
debug: deps-test
	cmake -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON -DKESTROVA_WERROR=ON >/dev/null
	cmake --build $(DEBUG_DIR) -j $(JOBS)

# The build type a user picks with plain CMake, warnings as errors: the
# optimiser at -O3 sees other paths (and raises other warnings) than the
# debug build. CI runs it after the tests.
release-check: deps-test
	cmake -S . -B $(CHECK_DIR) -DCMAKE_BUILD_TYPE=Release -DKESTROVA_WERROR=ON $(CHECK_OPTIONS) >/dev/null
	cmake --build $(CHECK_DIR) -j $(JOBS)

build: release

run: release
	@bash scripts/run $(REL_DIR)

test: debug
# A test that fails is run once more before it counts as failed: the desktop
# tests (Xvfb, session buses, tray) share one loaded machine and have failed
# once in a few hundred runs on start-up timing; a real fault fails twice.
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900 --repeat until-pass:2

# The Debian package of the release, ardeqkestrova_<version>_<arch>.deb, put
# beside this Makefile: `sudo apt install ./ardeqkestrova_*.deb` installs it.
package: release
	rm -rf $(REL_DIR)/package
	cd $(REL_DIR) && cpack -G DEB -B package >/dev/null
	rm -f ardeqkestrova_*.deb
	cp $(REL_DIR)/package/ardeqkestrova_*.deb .
	@echo "make package: $$(ls ardeqkestrova_*.deb)"

# The package installed into a fresh Debian tree, started, asked, removed.
package-test: deps-test package
	@bash tests/package/package-test $(REL_DIR) $$(ls ardeqkestrova_*.deb)

bench: deps-test release
	@bash bench/run $(REL_DIR)

fuzz: deps-test
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@bash tests/fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
