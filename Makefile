# Sonavel: `make run` builds and starts the player, `make test` runs every test.
# Both install the missing Debian packages first.

JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
ASAN ?= build-asan
FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_GEN = -G Ninja

.PHONY: deps configure build run install test release release-configure bench sanitize fuzz clean format

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Fails as well when the tests left a process or a temporary folder behind.
test: build
	scripts/run-tests $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The Release tree (-O3) serves `make run`, `make bench` and CI's `make release`.
release-configure: deps
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSONAVEL_BENCH=ON

# Everything `make run` and `make bench` build, without running anything.
release: release-configure
	cmake --build $(RELEASE) -j $(JOBS) --target sonavel sonavel-plugin-host benchmarks

run: release-configure
	cmake --build $(RELEASE) -j $(JOBS) --target sonavel sonavel-plugin-host
	$(RELEASE)/desktop/cmd/sonavel/sonavel

# `make install PREFIX=/usr/local` (DESTDIR is honoured as usual).
PREFIX ?= /usr/local
install: release-configure
	cmake --build $(RELEASE) -j $(JOBS) --target sonavel sonavel-plugin-host
	cmake --install $(RELEASE) --prefix $(PREFIX)

bench: release-configure
	@scripts/install-deps-bench
	cmake --build $(RELEASE) -j $(JOBS) --target benchmarks
	@set -e; for b in $$(find $(RELEASE) -type f -perm -u+x -name 'sonavel_*_bench' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2; done

sanitize: deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAVEL_SANITIZE=ON -DSONAVEL_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 900

fuzz: deps
	@scripts/install-deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSONAVEL_FUZZ=ON -DSONAVEL_BENCH=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers $(FUZZ)/fuzzers.list $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE) $(ASAN) $(FUZZ)
