# The two commands of the README: `make run` and `make test`. Both install
# what is missing (scripts/setup) and build what changed.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_RUNS ?= 1000000
# What the fuzz targets link, built with clang and libFuzzer's coverage.
FUZZ_DIRS := internal/base;internal/platform;internal/httpclient;internal/modelcatalog;internal/agentconfig;internal/apiproxy;internal/installedge;internal/installproxy;internal/sessionhost;fuzz
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -O1 -g -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
CMAKE_GEN := -G Ninja

.PHONY: all setup build build-test run test bench fuzz clean

all: build

setup:
	@bash scripts/setup

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON

build: setup $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

build-test: setup $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build
	@bash scripts/run $(REL_DIR)/bin

# Most tests wait rather than compute: four at a time per core (at most 24),
# while those that keep a core busy take one of the "cpu" slots, one a core
# (tavrin_test_load in cmake/tavrin.cmake).
TEST_JOBS ?= $(shell n=$$(( $(JOBS) * 4 )); [ $$n -gt 24 ] && n=24; echo $$n)

test: build-test
	@printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%s}]}]}\n' $(JOBS) > $(TEST_DIR)/cpus.json
	cd $(TEST_DIR) && ASAN_OPTIONS=handle_sigill=1 ctest --output-on-failure -j $(TEST_JOBS) \
	  --resource-spec-file cpus.json --timeout 600

bench: setup
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	@bash scripts/bench $(REL_DIR)

# libFuzzer targets (fuzz/), apart from the gcc build: FUZZ_RUNS cases each.
# clang 16 is the first to build our std::expected code (conditionally
# trivial members), but it still announces an older concepts level, behind
# which libstdc++ hides std::expected; raising the macro is enough.
fuzz: setup
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTAVRIN_TESTS=OFF -DTAVRIN_FUZZ=ON "-DTAVRIN_DIRS=$(FUZZ_DIRS)" \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target tavrin_fuzz
	@bash fuzz/run $(FUZZ_DIR) $(FUZZ_RUNS)

clean:
	rm -rf build
