# make demo: build, start the test monitor, load the library and show its release log.
# make test: build and run every test under Wine.
# make bench: build, run every benchmark and print one table of their rows.
# make fuzz: a long seeded storm against every device; FUZZ_ARGS adds to its command line
# (--device NAME, --seed S to replay, --runs R, --cpus C, --no-host, --trace, --minimize,
# --only i,j,k, --teardown quiet|busy|unload).
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Each build directory has a Wine prefix of its own.
export WINEPREFIX := $(abspath $(BUILD))/wineprefix

.PHONY: all deps build demo test bench fuzz format clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine monitor_demo.exe Android_1'

test: build
	scripts/with-wine.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# make bench: run every benchmark once and print one table of library against baseline.
bench: build
	scripts/with-wine.sh scripts/bench-table.sh $(BUILD)

FUZZ_ACTIONS ?= 1000000
FUZZ_JOBS ?= 3
FUZZ_ARGS ?=
fuzz: build
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine fuzz_runner.exe Android_Fuzz --actions $(FUZZ_ACTIONS) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)'

format:
	@command -v clang-format >/dev/null || { echo "clang-format is missing; install it with: sudo scripts/install-deps.sh" >&2; exit 1; }
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
