# The two entry points: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo fuzz soak bench package format clean

all: build

deps:
	@scripts/setup-deps

# Components whose threads also run under ThreadSanitizer, in a second tree (build/tsan): the
# programs to build, then the tests to run (by label, and the driver's two-thread, transport,
# bring-up, live status and link tests by name, over both backends; busprobe's tests; the serial
# port's reader threads and paced writes).
TSAN_TARGETS = boxsim_test wnaspi32_test wnaspi32_sg_test wnaspi32_walk_ids driver_threads_test \
  transport_tests bringup_tests busprobe_tests service_tests serialmex_test
TSAN_LABELS = boxsim|wnaspi32
TSAN_TESTS = ^(TwoClientThreads|Transport|SendIt_|Discovery|Bringup|StatusOverTheBus|Probe|LiveStatus|LinkTests|PortNames|PortTest|ControlStrings|Fields|NotifyTest|NotifyMany|PacedTest)\.

# The fuzz tree (build/fuzz): clang, every library under test instrumented for libFuzzer, each
# fuzz target a ctest test (label fuzz) that runs it for the given seconds.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 15
define run_fuzzers
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=Debug -DQUARLO_FUZZ=ON \
	  -DQUARLO_FUZZ_SECONDS=$(1)
	cmake --build $(BUILD)/fuzz -j$(JOBS) --target fuzzers
	cd $(BUILD)/fuzz && ctest --output-on-failure -j$(JOBS) -L fuzz
endef

# The test build: everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors (Octave-hosted tests preload the sanitizer runtime, see build/octave-run), the prefix
# /usr so that its package (tests/install) has Debian's layout (nothing installs it); then the
# threaded components again under ThreadSanitizer; then each fuzz target for FUZZ_TEST_SECONDS.
test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_WERROR=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DQUARLO_TSAN=ON -DQUARLO_WERROR=ON
	cmake --build $(BUILD)/tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd $(BUILD)/tsan && ctest --output-on-failure -j$(JOBS) --timeout 300 -L '$(TSAN_LABELS)'
	cd $(BUILD)/tsan && ctest --output-on-failure -j$(JOBS) --timeout 300 -R '$(TSAN_TESTS)'
	$(call run_fuzzers,$(FUZZ_TEST_SECONDS))

# The demo uses whatever build/ holds (configured plain when it is new).
build: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

# The quickstart measurement in Octave, headless: its plot goes to $(BUILD)/quickstart.png.
demo: build
	QUARLO_DEMO_FIRMWARE=$(abspath $(BUILD))/firmware/quarlo.out \
	  QUARLO_DEMO_PNG=$(abspath $(BUILD))/quickstart.png QUARLO_OCTAVE_GRAPHICS=1 \
	  xvfb-run -a -s "-screen 0 1280x1024x24" $(BUILD)/octave-run examples/octave/quickstart.m

# Each libFuzzer target for FUZZ_SECONDS, in the fuzz tree (build/fuzz).
fuzz: deps
	$(call run_fuzzers,$(FUZZ_SECONDS))

# The fault soak of the data requests for SOAK_SECONDS from seed SOAK_SEED, in the test build.
SOAK_SECONDS ?= 600
SOAK_SEED ?= 1
soak: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS) --target soak_tests wnaspi32
	QUARLO_SOAK_SEED=$(SOAK_SEED) QUARLO_SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/soak_tests

# Every benchmark program, optimised, in a tree of its own (build/bench); each figure is printed
# beside the baseline of its family from the same run.
bench: deps
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DQUARLO_BENCH=ON
	cmake --build $(BUILD)/bench -j$(JOBS) --target benchmarks
	set -e; for b in $(BUILD)/bench/bench/bench_*; do case $$b in *.json) continue;; esac; \
	  $$b --benchmark_out=$$b.json --benchmark_out_format=json >/dev/null; done
	bench/ratios.py $(BUILD)/bench/bench/bench_*.json

# The Debian package quarlo_<version>_<arch>.deb of a Release tree without tests (build/pkg).
package: deps
	cmake -S . -B $(BUILD)/pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DQUARLO_TESTS=OFF
	cmake --build $(BUILD)/pkg -j$(JOBS)
	cd $(BUILD)/pkg && cpack -G DEB
	@ls $(BUILD)/pkg/quarlo_*.deb

format:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
