# make run   : install what is missing, build optimised, lay out the AppDir (only when
#              something in it changed), run the main job from it
# make test  : install, build with ASan+UBSan (clang), run every test and the short fuzz runs
#              while the package is built and smoke-run beside them; ends with
#              the time and CPU-seconds of each phase (scripts/make-test.sh)
# make bench : install, build optimised, print the benchmark figures, then package and
#              print the AppImage's start to the first glove frame against the AppDir's
# make package : the AppImage of new_zelora, its AppDir with its libraries and a tarball
# make smoke : the package (AppDir, tarball, AppImage mounted and extracted) started on
#              two simulated gloves under a virtual display, checked
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# Tests in parallel: two per processor. A test keeps less than half a
# processor busy on the average (it waits for its simulated peers and for
# the time-outs it checks), so one per processor left the processors idle
# for most of the run; two keep them about as busy as they can be without
# loading the machine past what the tests' time-outs are made for.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

# Let ccache share results between clones of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers: without these ccache compiles every source that uses
# one instead of looking it up.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: deps run test bench package smoke configure-release build-release build-package configure-test build-test clean

# What the package and its smoke run need of an optimised build.
PACKAGE_TARGETS := new_zelora armfuse zelora_iconmaker zelora_glovesim zelora_screengrab zelora_updatesim \
                   hand_body_models sensor_models appimage_runtime

deps:
	bash scripts/install-deps.sh

# Configured once: after that the build itself re-runs CMake whenever a
# CMakeLists.txt changes, so a second `make run` costs only Ninja's no-op.
configure-release: deps
	test -f $(RELEASE_DIR)/build.ninja || cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build-release: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-package: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(PACKAGE_TARGETS)

configure-test: deps
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O2" -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O2" \
	  -DZELORA_SANITIZE=ON -DZELORA_FUZZ=ON -DZELORA_FUZZ_SECONDS=$(FUZZ_SECONDS) -DZELORA_BENCHMARKS=OFF \
	  -DZELORA_HAND_TOOLS=OFF

build-test: configure-test
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-package
	bash scripts/package.sh --appdir $(RELEASE_DIR)
	bash scripts/run-main.sh $(RELEASE_DIR)

# exec: make passes a TERM on to the process it started, and a shell in
# between would not pass it on to the script.
test:
	exec env JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/make-test.sh

package: build-package
	bash scripts/package.sh $(RELEASE_DIR)

smoke: package
	bash scripts/smoke-package.sh $(RELEASE_DIR)

bench: build-release
	cmake --build $(RELEASE_DIR) --target run_benchmarks
	bash scripts/package.sh $(RELEASE_DIR)
	python3 scripts/bench_startup.py $(RELEASE_DIR)

clean:
	rm -rf build
