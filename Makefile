# The two commands of the README: `make run` and `make test`.
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on other processes: twice as many as processors keep them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# clang 19: g++ 12 and clang 16 miscompile coroutines (see DESIGN.md).
COMPILERS := -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
RELEASE_DIR := build/release
DEBUG_DIR := build/debug
TSAN_DIR := build/tsan

.PHONY: all deps build build-debug build-tsan run test test-asan test-tsan test-release check-macos bench clean

all: build

deps:
	@./scripts/install-deps

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Release -DZN_TESTS=OFF

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZN_SANITIZE=ON -DZN_BENCH=OFF

# ThreadSanitizer: only the tests of the multi-threaded code and what they need (see CMakeLists.txt).
$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZN_SANITIZE=thread -DZN_BENCH=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-debug: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build
	./$(RELEASE_DIR)/src/zephanor-network $(ARGS)

build-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)

# Every test under AddressSanitizer and UBSan, then the tests of the multi-threaded code under
# ThreadSanitizer, then the Release tree.
test: test-asan test-tsan test-release

# A test that fails counts as failed: tests wait for events, not for time, and pass on a starved machine
# (`scripts/starved-test` runs them so).
test-asan: build-debug
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

test-tsan: build-tsan
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The Release program as shipped (its static link, the checks of its link and its start order file), and
# one run of the start benchmark as a smoke check: it must run to the end; its times are not judged.
# Only these two targets: the other benchmarks would add a third to CI's time (`make bench` builds them).
test-release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zephanor-network bench_start
	./$(RELEASE_DIR)/bench/hook/bench_start 20

# Every source of src/, lib/ and tools/ compiled for macOS (aarch64) with Zig's clang, which the target
# installs from npm into build/zig: nothing is linked or run (see scripts/check-macos).
check-macos: deps
	JOBS=$(JOBS) ./scripts/check-macos

bench: build
	@for b in $$(find $(RELEASE_DIR)/bench -type f -name 'bench_*' -perm -u+x | sort); do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
