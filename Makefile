# make run   : install what is missing, build optimised, run the main job
# make test  : install, build with ASan+UBSan (clang), run every test and the short fuzz runs
# make bench : install, build optimised, print the benchmark figures
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

# Let ccache share results between clones of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: deps run test bench build-release build-test clean

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
	  -DZELORA_SANITIZE=ON -DZELORA_FUZZ=ON -DZELORA_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-release
	bash scripts/run-main.sh $(RELEASE_DIR)

test: build-test
	bash scripts/run-tests.sh $(TEST_DIR) $(JOBS)

bench: build-release
	cmake --build $(RELEASE_DIR) --target run_benchmarks

clean:
	rm -rf build
