# Sonavel: `make run` builds and starts the player, `make test` runs every test.
# Both install the missing Debian packages first: `make run` what building and
# running need, `make test` (and bench, sanitize, fuzz) also the test peers.

JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
ASAN ?= build-asan
TSAN ?= build-tsan
FUZZ ?= build-fuzz
UNREACHED ?= build-unreached
FUZZ_SECONDS ?= 120
CMAKE_GEN = -G Ninja

.PHONY: deps configure build run install test release release-configure bench sanitize tsan fuzz clean format
.PHONY: deps-test unreached check-install

deps:
	@scripts/install-deps

# The peers and tools only tests and benchmarks start.
deps-test:
	@scripts/install-deps --test
test: deps-test
# The test tree is configured and built once the peers are there.
$(BUILD)/build.ninja: | deps-test
bench: deps-test
sanitize: deps-test
tsan: deps-test
fuzz: deps-test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Fails as well when the tests left a process or a temporary folder behind.
test: build
	scripts/run-tests $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The Release tree (-O3, and -Os for the components SONAVEL_SIZE_COMPONENTS in
# cmake/Sonavel.cmake names) serves `make run`, `make bench` and CI's `make release`.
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

# Functions of the product's sources that neither program reaches, against
# the reviewed list tools/unreached/allowed.txt (an -O0 link of its own tree).
unreached: deps-test
	python3 tools/unreached/unreached.py --build $(UNREACHED) --jobs $(JOBS)

# The installed tree checked: entry, metainfo, manual page, a start from it.
check-install: deps-test release-configure
	cmake --build $(RELEASE) -j $(JOBS) --target sonavel sonavel-plugin-host
	tools/install/check_installed.sh $(RELEASE)

bench: release-configure
	@scripts/install-deps-bench
	cmake --build $(RELEASE) -j $(JOBS) --target benchmarks
	@set -e; for b in $$(find $(RELEASE) -type f -perm -u+x -name 'sonavel_*_bench' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2; done

# AddressSanitizer and UBSan over the whole suite, at -O1 (see CMakeLists.txt).
# The programs the tests start (sonavel, the plugin host) are sanitized too;
# leaks of outside libraries' caches are suppressed in
# testing/lsan-suppressions.txt, each with its reason.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/testing/lsan-suppressions.txt:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
sanitize: deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAVEL_SANITIZE=ON \
	  -DSONAVEL_BENCH=OFF $(LAUNCHER)
	cmake --build $(ASAN) -j $(JOBS)
	$(SANITIZE_ENV) scripts/run-tests $(ASAN) -j $(JOBS) --output-on-failure --timeout 900

# ThreadSanitizer over the shell's unit tests and the road tests of the
# start, the quit and the locked library, on a tree of its own (not part of
# `make test`). The programs the tests start are checked too; a report
# fails its test (the process exits 66). Reports of outside libraries the
# checker cannot follow are suppressed in testing/tsan-suppressions.txt,
# each with its reason. Under the checker the programs start their children
# by fork (base/process), hence die_after_fork=0.
TSAN_TARGETS = sonavel sonavel-plugin-host sonavel_shell_test sonavel_startup_crash_road_test \
  sonavel_startup_wire_road_test
TSAN_TESTS = ^shell\.|^startup_crash_road\.(BusyLibraryRoad|QuitRoad|Steps/CrashAtQuitRoad)\.|^startup_wire_road\.WireRoad\.
TSAN_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/testing/tsan-suppressions.txt die_after_fork=0 second_deadlock_stack=1"
tsan: deps
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAVEL_TSAN=ON \
	  -DSONAVEL_BENCH=OFF $(LAUNCHER)
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TARGETS)
	$(TSAN_ENV) scripts/run-tests $(TSAN) -R '$(TSAN_TESTS)' -j $(JOBS) --output-on-failure --timeout 900

fuzz: deps
	@scripts/install-deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSONAVEL_FUZZ=ON -DSONAVEL_BENCH=OFF $(LAUNCHER)
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers $(FUZZ)/fuzzers.list $(FUZZ_SECONDS) $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE) $(ASAN) $(TSAN) $(FUZZ) $(UNREACHED)
