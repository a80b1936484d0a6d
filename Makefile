# The two set-up commands of the README: `make run` and `make test`.
# Both install whatever Debian package is missing first: `make run` what
# building and running need, `make test` (and bench, fuzz) what the tests add.

JOBS      ?= $(shell nproc)
DEBUG_DIR ?= build/debug
REL_DIR   ?= build/release
FUZZ_DIR  ?= build/fuzz
FUZZ_SECONDS ?= 300

.PHONY: all deps deps-run deps-test build release debug run test bench fuzz package package-test clean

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

debug: deps-test
	cmake -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON >/dev/null
	cmake --build $(DEBUG_DIR) -j $(JOBS)

build: release

run: release
	@bash scripts/run $(REL_DIR)

test: debug
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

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
