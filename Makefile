# The two entry points: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo format clean

all: build

deps:
	@scripts/setup-deps

# The test build: everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors. Octave-hosted tests preload the sanitizer runtime (see build/octave-run).
test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# The demo uses whatever build/ holds (configured plain when it is new).
build: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	$(BUILD)/octave-run examples/quarlo_demo.m

format:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
