# The commands of the README: `make install`, `make run` and `make test`.
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on other processes: twice as many as processors keep them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Where `make install` puts the two programs: $(PREFIX)/bin.
PREFIX ?= $(HOME)/.local
# clang 19: g++ 12 and clang 16 miscompile coroutines (see DESIGN.md).
COMPILERS := -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
RELEASE_DIR := build/release
DEBUG_DIR := build/debug
TSAN_DIR := build/tsan
# The Release tree builds the benchmarks only for `make bench` and `make test-release`: the program and
# the relay alone need neither their packages nor their build time.
RELEASE_CONFIG := cmake -S . -B $(RELEASE_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Release -DZN_TESTS=OFF

.PHONY: all deps deps-test deps-bench build build-debug build-tsan run install test test-asan test-tsan \
        test-release check-macos check-hosts bench clean

all: build

# What the program and the relay need; the tests' and the benchmarks' packages come with their targets.
deps:
	@./scripts/install-deps

deps-test:
	@./scripts/install-deps test

deps-bench:
	@./scripts/install-deps bench

$(DEBUG_DIR)/build.ninja: | deps-test
	cmake -S . -B $(DEBUG_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZN_SANITIZE=ON -DZN_BENCH=OFF

# ThreadSanitizer: only the tests of the multi-threaded code and what they need (see CMakeLists.txt).
$(TSAN_DIR)/build.ninja: | deps-test
	cmake -S . -B $(TSAN_DIR) -G Ninja $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZN_SANITIZE=thread -DZN_BENCH=OFF

# The program and the relay.
build: deps
	$(RELEASE_CONFIG) -DZN_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-debug: deps-test $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build
	./$(RELEASE_DIR)/src/zephanor-network $(ARGS)

# Puts zephanor-network and zephanor-relay in $(PREFIX)/bin (~/.local/bin unless PREFIX says otherwise):
# `setup` then wires the agent hosts to that copy, which a cleaned build folder does not take away.
install: build
	install -d "$(DESTDIR)$(PREFIX)/bin"
	install -m 0755 $(RELEASE_DIR)/src/zephanor-network $(RELEASE_DIR)/tools/relay/zephanor-relay "$(DESTDIR)$(PREFIX)/bin/"
	@case ":$$PATH:" in *":$(PREFIX)/bin:"*) ;; *) ./scripts/path-hint "$(PREFIX)/bin";; esac

build-tsan: deps-test $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)

# Every test under AddressSanitizer and UBSan, then the tests of the multi-threaded code under
# ThreadSanitizer, then the Release tree.
test: test-asan test-tsan test-release

# Tests wait for events, not for time (`scripts/starved-test` runs them starved): a test that fails once
# has failed.
test-asan: build-debug
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

test-tsan: build-tsan
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The Release program as shipped (its static link, the checks of its link and its start order file), and
# one run of the start benchmark as a smoke check: it must run to the end; its times are not judged.
# Only these two targets: the other benchmarks would add a third to CI's time (`make bench` builds them).
test-release: deps-test
	$(RELEASE_CONFIG) -DZN_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zephanor-network bench_start
	./$(RELEASE_DIR)/bench/hook/bench_start 20

# Every source of src/, lib/ and tools/ compiled for macOS (aarch64) with Zig's clang, which the target
# installs from npm into build/zig: nothing is linked or run (see scripts/check-macos).
check-macos:
	@./scripts/install-deps macos
	JOBS=$(JOBS) ./scripts/check-macos

# The wiring with the real agent hosts, not part of `make test`: Claude Code, Codex and Gemini CLI from npm
# (into build/hosts), `setup` in a throw-away home, and each host's own MCP view showing our tools. It
# passes over, saying so, when npm cannot be reached. HOSTS_PROGRAM picks another build of the program.
HOSTS_PROGRAM ?= $(RELEASE_DIR)/src/zephanor-network
check-hosts: $(if $(filter $(RELEASE_DIR)/%,$(HOSTS_PROGRAM)),build)
	./scripts/check-hosts $(HOSTS_PROGRAM) build/hosts

bench: deps-bench
	$(RELEASE_CONFIG) -DZN_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@for b in $$(find $(RELEASE_DIR)/bench -type f -name 'bench_*' -perm -u+x | sort); do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
