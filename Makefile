# The two entry points: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo fuzz bench format clean

all: build

deps:
	@scripts/setup-deps

# Components whose threads also run under ThreadSanitizer, in a second tree (build/tsan).
TSAN_TARGETS = boxsim_test wnaspi32_test wnaspi32_walk_ids
TSAN_LABELS = boxsim|wnaspi32

# The test build: everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors (Octave-hosted tests preload the sanitizer runtime, see build/octave-run); then the
# threaded components again under ThreadSanitizer.
test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DQUARLO_TSAN=ON -DQUARLO_WERROR=ON
	cmake --build $(BUILD)/tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd $(BUILD)/tsan && ctest --output-on-failure -j$(JOBS) --timeout 300 -L '$(TSAN_LABELS)'

# The demo uses whatever build/ holds (configured plain when it is new).
build: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	$(BUILD)/octave-run examples/quarlo_demo.m

# Each libFuzzer target for FUZZ_SECONDS, in a clang tree of its own (build/fuzz).
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=Debug -DQUARLO_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j$(JOBS) --target fuzz_bus_description fuzz_dispatch
	for f in fuzz_bus_description fuzz_dispatch; do \
	  $(BUILD)/fuzz/fuzz/$$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

# Every benchmark program, optimised, in a tree of its own (build/bench); each figure is printed
# beside the baseline of its family from the same run.
bench: deps
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DQUARLO_BENCH=ON
	cmake --build $(BUILD)/bench -j$(JOBS) --target benchmarks
	set -e; for b in $(BUILD)/bench/bench/bench_*; do \
	  $$b --benchmark_out=$$b.json --benchmark_out_format=json >/dev/null; done
	bench/ratios.py $(BUILD)/bench/bench/bench_*.json

format:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
