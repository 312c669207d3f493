# The two commands of the README: `make run` and `make test`. Both install
# what is missing (scripts/setup) and build what changed.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
CMAKE_GEN := -G Ninja

.PHONY: all setup build build-test run test bench clean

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

test: build-test
	cd $(TEST_DIR) && ASAN_OPTIONS=handle_sigill=1 ctest --output-on-failure -j $(JOBS) --timeout 600

bench: setup
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	@bash scripts/bench $(REL_DIR)

clean:
	rm -rf build
