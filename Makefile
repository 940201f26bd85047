# kest: the two commands that matter are `make demo` and `make test`.
PYTHON ?= python3
JOBS ?= $(shell nproc)

# Everything Python (pip, the build, the demo, the tests, the benchmarks'
# own scripts) runs in a virtual environment: Debian's own python3 refuses
# pip installs. When PYTHON is a virtual environment's interpreter, that
# environment; otherwise .venv in the checkout, which `make deps` makes from
# PYTHON. Its bin/ comes first on PATH, for the cmake pip may put there.
PYTHON_ENV := $(shell $(PYTHON) -c \
  'import sys; print(sys.prefix if sys.prefix != sys.base_prefix else "")' 2>/dev/null)
ENV_DIR := $(if $(PYTHON_ENV),$(PYTHON_ENV),$(CURDIR)/.venv)
PY := $(ENV_DIR)/bin/python
export PATH := $(ENV_DIR)/bin:$(PATH)
CMAKE_GEN := -G Ninja
# ccache keys on paths relative to the checkout, so a fresh clone in another
# folder still hits the cache of earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

TEST_DIR := build/test
ASAN_DIR := build/asan
REL_DIR := build/release
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz

.PHONY: deps test check-layers test-engine test-asan test-python test-tsan test-tsan-python fuzz demo
.PHONY: bench clean
.PHONY: test-asan-tagged test-python-tagged test-handles-long test-pruning-long

deps:
	@PYTHON=$(PYTHON) KEST_ENV=$(ENV_DIR) bash .ci/install-deps.sh

# The targets that run Python without `make deps` first make the environment
# when it is missing (an order-only prerequisite: a newer interpreter file
# rebuilds nothing).
ENV_MADE := $(if $(PYTHON_ENV),,$(PY))
$(CURDIR)/.venv/bin/python:
	@PYTHON=$(PYTHON) KEST_ENV=$(CURDIR)/.venv bash .ci/install-deps.sh

# The Python tests run on a plain build of the engine (what users get); the
# engine's own tests run once, under the sanitizers, so the engine is compiled
# twice but its test suites only once. The plain build also compiles the
# engine micro-benchmarks, so that a change cannot break them unseen; neither
# build links the programs the tests do not run (KEST_LINK_PROGRAMS: a
# benchmark builds by name, `cmake --build build/test --target open_bench`).
$(TEST_DIR)/build.ninja: | $(ENV_MADE)
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKEST_WERROR=ON \
	  -DKEST_BUILD_TESTS=OFF -DKEST_PYTHON_TEST_HOOKS=ON -DKEST_BUILD_BENCH=ON \
	  -DKEST_LINK_PROGRAMS=OFF -DKEST_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(PY)

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON \
	  -DKEST_WERROR=ON -DCMAKE_CXX_FLAGS=-O1 -DKEST_BUILD_PYTHON=OFF -DKEST_LINK_PROGRAMS=OFF

$(REL_DIR)/build.ninja: | $(ENV_MADE)
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKEST_BUILD_PYTHON=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=ON -DPython_EXECUTABLE=$(PY)

# Builds and runs every test: the layer check first (it takes a second and
# needs no build), then the engine's GoogleTest suites under
# AddressSanitizer/UBSan and the Python API tests, the two side by side: each
# has a serial tail (the last links, the longest test, the slowest test file)
# that the other's work fills. Their lines come tagged [asan] and [python];
# each one's whole output is kept in build/test-asan.log and
# build/test-python.log, and either failing fails `make test`.
#
# The two builds share JOBS: a ninja of 1.13 or later takes its job slots
# from make's jobserver; an older one gets a fixed part of them.
NINJA_JOBSERVER := $(shell ninja --version 2>/dev/null | \
  awk -F. '{ if ($$1 > 1 || ($$1 == 1 && $$2 >= 13)) print "yes" }')
ifeq ($(NINJA_JOBSERVER),yes)
SHARED_ASAN_BUILD_JOBS :=
SHARED_PYTHON_BUILD_JOBS :=
else
SHARED_ASAN_BUILD_JOBS := $(JOBS)
SHARED_PYTHON_BUILD_JOBS := $(shell echo $$(( ($(JOBS) + 1) / 2 )))
endif
test: deps
	$(MAKE) check-layers
	+$(MAKE) -j $(JOBS) --no-print-directory test-asan-tagged test-python-tagged

test-asan-tagged:
	+@bash .ci/tagged.sh asan build/test-asan.log \
	  $(MAKE) --no-print-directory test-asan ASAN_BUILD_JOBS=$(SHARED_ASAN_BUILD_JOBS)
test-python-tagged:
	+@bash .ci/tagged.sh python build/test-python.log \
	  $(MAKE) --no-print-directory test-python PYTHON_BUILD_JOBS=$(SHARED_PYTHON_BUILD_JOBS)

# Each engine module includes only modules listed before it in
# KEST_MODULE_ORDER (engine/CMakeLists.txt), and its DEPS say the same.
check-layers: | $(ENV_MADE)
	$(PY) .ci/check_layers.py

# The engine's suites without sanitizers, for quick local runs.
test-engine:
	cmake -S . -B build/dev $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKEST_WERROR=ON
	cmake --build build/dev -j $(JOBS)
	cd build/dev && ctest --output-on-failure -j $(JOBS) --timeout 600

# Empty: the build's job slots come from the make that runs it.
ASAN_BUILD_JOBS ?= $(JOBS)
test-asan: $(ASAN_DIR)/build.ninja
	+cmake --build $(ASAN_DIR) $(if $(ASAN_BUILD_JOBS),-j $(ASAN_BUILD_JOBS))
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# The engine's suites under ThreadSanitizer, on the worker pool that ships
# (there is no other), then test-tsan-python. Too slow for `make test`.
# halt_on_error=0 lets a test go on after a report, which still fails it
# (the sanitizer's exit code). die_after_fork=0 lets a child forked from
# several threads start threads of its own, as the tests of fork do: the
# sanitizer stops checking in such a child, and the tests still check that
# it neither hangs nor answers wrongly.
TSAN_RUN_OPTIONS := halt_on_error=0:second_deadlock_stack=1:die_after_fork=0
$(TSAN_DIR)/build.ninja: | $(ENV_MADE)
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKEST_TSAN=ON \
	  -DCMAKE_CXX_FLAGS=-O1 -DKEST_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(PY)

test-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=$(TSAN_RUN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800
	$(MAKE) --no-print-directory test-tsan-python

# Parallel searches from Python threads at each pool size from 1 to 16, a
# writer beside them and a fork after them (python/tests/pool_threads_run.py),
# on the ThreadSanitizer build of the module. The interpreter is not
# instrumented, and the sanitizer's runtime must be the first library a
# process loads: it is preloaded, the compiler's own (the one the module was
# linked against). The module's C++ allocations go to malloc there, which the
# sanitizer follows, rather than to mimalloc. A build folder made before the
# module was part of this build is given it (cmake keeps the other settings).
TSAN_RUNTIME = $(shell $(CXX) -print-file-name=libtsan.so)
test-tsan-python: $(TSAN_DIR)/build.ninja | $(ENV_MADE)
	cmake -S . -B $(TSAN_DIR) -DKEST_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(PY) > /dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS) --target _kest
	TSAN_OPTIONS=$(TSAN_RUN_OPTIONS) LD_PRELOAD=$(TSAN_RUNTIME) PYTHONPATH=$(TSAN_DIR)/python \
	  $(PY) python/tests/pool_threads_run.py --jobs $(JOBS)

# Runs every libFuzzer target (engine/fuzz) for FUZZ_SECONDS each, starting
# from its seed corpus; what it learns stays in build/fuzz/corpus, crashes are
# saved under engine/fuzz/crashes/ (not committed: turn each into a seed and a
# fix). One target: make fuzz FUZZ_TARGETS=segment. The seed corpora also run
# without libFuzzer, as tests of the ASan build.
FUZZ_SECONDS ?= 60
# Not here: search, as clang 14 does not compile the whole engine yet
# (aggregation types that hold lists of themselves, lambdas that capture
# structured bindings); its seeds run with the ASan suites.
FUZZ_TARGETS ?= segment postings phrase dictionary columns doc_store metadata query script mapping \
  analysis_settings vector_index vector_chain
fuzz:
	@bash .ci/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS=-O1 -DKEST_FUZZ=ON -DKEST_PCH=OFF -DKEST_BUILD_TESTS=OFF \
	  -DKEST_BUILD_PYTHON=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)
	mkdir -p engine/fuzz/crashes
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t && \
	  $(FUZZ_DIR)/engine/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -artifact_prefix=engine/fuzz/crashes/$$t- \
	    $(FUZZ_DIR)/corpus/$$t engine/fuzz/corpus/$$t || exit 1; \
	done

# The Python tests run in JOBS processes (pytest-xdist, which `make deps`
# installs), a test file per process at a time, so that the fixtures a file
# builds once for all its tests (several take a minute) are not built again in
# each process; the cases of the few long tests marked `spread`
# (python/tests/conftest.py) go to any process.
PYTEST_PARALLEL = $(shell $(PY) -c "import xdist" 2>/dev/null && \
  echo "-n $(JOBS) --dist loadgroup")
PYTHON_BUILD_JOBS ?= $(JOBS)
test-python: $(TEST_DIR)/build.ninja | $(ENV_MADE)
	+cmake --build $(TEST_DIR) $(if $(PYTHON_BUILD_JOBS),-j $(PYTHON_BUILD_JOBS))
	PYTHONPATH=$(TEST_DIR)/python $(PY) -m pytest -q $(PYTEST_PARALLEL) python/tests

# The random sequences of writes through several handles of one file (and
# another process's turns), run much longer than in test-python: 300
# sequences of up to 50 steps, with fresh random choices each run.
test-handles-long: $(TEST_DIR)/build.ninja | $(ENV_MADE)
	+cmake --build $(TEST_DIR) $(if $(PYTHON_BUILD_JOBS),-j $(PYTHON_BUILD_JOBS))
	KEST_LONG_HANDLE_RUN=1 PYTHONPATH=$(TEST_DIR)/python $(PY) -m pytest -q \
	  python/tests/test_handles.py -k TestHandles

# The pruned top-k searches against the exhaustive ones, as the Python suite
# runs them (python/tests/test_top_k_pruning.py) but over PRUNING_TREES random
# query trees from the seed PRUNING_SEED on, which the ordinary run never
# builds: about a minute per thousand trees and process.
PRUNING_TREES ?= 4000
PRUNING_SEED ?= 1000
PRUNING_PARALLEL = $(shell $(PY) -c "import xdist" 2>/dev/null && echo "-n $(JOBS)")
test-pruning-long: $(TEST_DIR)/build.ninja | $(ENV_MADE)
	+cmake --build $(TEST_DIR) $(if $(PYTHON_BUILD_JOBS),-j $(PYTHON_BUILD_JOBS)) --target _kest
	KEST_PRUNING_TREES=$(PRUNING_TREES) KEST_PRUNING_SEED=$(PRUNING_SEED) \
	  PYTHONPATH=$(TEST_DIR)/python $(PY) -m pytest -q $(PRUNING_PARALLEL) \
	  python/tests/test_top_k_pruning.py

# Installs the package with pip and runs the example end to end. The
# compiler's progress ([n/N] per file) is shown, since the first build takes
# minutes, and so is the first line of each compiler warning (the optimised
# link's own among them), which no other build sees; pip's whole output is
# added to build/pip-install.log after a line that dates it, so that the
# first build's compiler warnings stay there when later runs (which compile
# little or nothing) add theirs. The build runs in
# this environment (`make deps` installs scikit-build-core and CMake), not in
# one pip makes anew each time: the commands of build/wheel then name the same
# cmake on every run, so that a second install re-links nothing (a link-time
# optimised link of the module takes minutes) and reuses the compiled files.
# It compiles JOBS files at a time, as the other builds do.
demo: deps
	@echo "building and installing kest with pip (the first build compiles the engine)"
	@mkdir -p build
	@echo "==== make demo: pip install, $$(date -u '+%Y-%m-%d %H:%M:%S UTC')" >> build/pip-install.log
	@bash -o pipefail -c 'CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  $(PY) -m pip install --no-build-isolation -v . 2>&1 | \
	  tee -a build/pip-install.log | \
	  { grep --line-buffered -E "^ *\[[0-9]+/[0-9]+\]| warning: "; true; }' || \
	  { tail -n 40 build/pip-install.log; echo "pip install failed: build/pip-install.log"; exit 1; }
	$(MAKE) -C examples demo PYTHON=$(PY)

# Release build of kest beside the peer libraries, in a virtual environment of
# its own so that the peers never become dependencies of kest. The default
# corpus is >= 1M documents of text installed on this machine (built once
# into build/bench-corpus/, a few minutes); the whole run takes 20 to 40
# minutes. `make bench CORPUS=wordnet` is the quick one, BENCH_DOCS=100000 a
# scaled-down run, BENCH_ARGS passes more options to bench/run.py.
BENCH_VENV := build/bench-venv
CORPUS ?= real
BENCH_DOCS ?=
BENCH_ARGS ?=
# The run needs the module and vector_bench (suite_vector.py times the graph
# without Python with it); the other engine benchmarks are built by hand
# (`cmake --build build/release --target open_bench`), each a link-time
# optimised link of the engine that takes minutes.
BENCH_TARGETS := _kest vector_bench
bench: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target $(BENCH_TARGETS)
	@bash bench/install-peers.sh $(PY) $(BENCH_VENV)
	PYTHONPATH=$(REL_DIR)/python $(BENCH_VENV)/bin/python bench/run.py --corpus $(CORPUS) \
	  $(if $(BENCH_DOCS),--docs $(BENCH_DOCS)) --json bench/results/$(CORPUS)$(if $(BENCH_DOCS),-$(BENCH_DOCS)).json $(BENCH_ARGS)
	for s in bench/suite_*.py; do [ -e "$$s" ] || continue; \
	  PYTHONPATH=$(REL_DIR)/python $(BENCH_VENV)/bin/python "$$s" \
	    $(if $(filter wordnet,$(CORPUS)),--smoke,$(if $(BENCH_DOCS),--docs $(BENCH_DOCS))) || exit 1; done
	PYTHONPATH=$(REL_DIR)/python $(PY) bench/doc_memory.py --mb 10
	PYTHONPATH=$(REL_DIR)/python $(PY) bench/doc_memory.py --mb 63

clean:
	rm -rf build
