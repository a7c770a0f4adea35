# make demo: build, start the test monitor, load the library and show its release log.
# make test: build and run every test under Wine.
# make bench: build, run every benchmark and print one table of their rows (BENCH_TIME_LIMIT
# seconds per program).
# make fuzz: a long seeded storm against every device; FUZZ_ARGS adds to its command line
# (--device NAME, --seed S to replay, --runs R, --cpus C, --no-host, --trace, --minimize,
# --only i,j,k).
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Each build directory has a Wine prefix of its own.
export WINEPREFIX := $(abspath $(BUILD))/wineprefix

.PHONY: all deps build demo test bench fuzz format clean

# Run as root outside CI, everything made here belongs to root, and the user who runs make next
# cannot use it.
ifeq ($(shell id -u),0)
ifneq ($(CI),true)
$(info make: warning: running as root: $(BUILD)/ and its Wine prefix will belong to root; run make as your own user)
endif
endif

# A build directory that belongs to someone else (made by an earlier make as root, say) can be
# neither written nor removed, and Wine refuses its prefix: say so in one line before CMake fails
# inside it or rm fails on every file. Only for the goals that build or remove it.
ifneq ($(filter-out deps format,$(or $(MAKECMDGOALS),all)),)
foreign := $(shell find $(BUILD) ! -user $$(id -u) -print -quit 2>/dev/null)
ifneq ($(foreign),)
owner := $(shell stat -c %U $(foreign))
comma := ,
remove := $(if $(filter root,$(owner)),sudo rm -rf $(abspath $(BUILD))$(comma) or su -c 'rm -rf $(abspath $(BUILD))',rm -rf $(abspath $(BUILD)) as $(owner))
$(error $(foreign) belongs to $(owner), not to $(shell id -un): remove $(BUILD)/ as $(owner) ($(remove)), or build in another directory with BUILD=dir)
endif
endif

all: build

deps:
	@scripts/install-deps.sh --check

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine monitor_demo.exe Android_1'

test: build
	scripts/with-wine.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# make bench: run every benchmark once and print one table of library against baseline.
# Each benchmark program has this many seconds; one that passes it is stopped and reported.
BENCH_TIME_LIMIT ?= 180
bench: build
	BENCH_TIME_LIMIT=$(BENCH_TIME_LIMIT) scripts/with-wine.sh scripts/bench-table.sh $(BUILD)

FUZZ_ACTIONS ?= 1000000
FUZZ_JOBS ?= 3
FUZZ_ARGS ?=
fuzz: build
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine fuzz_runner.exe Android_Fuzz --actions $(FUZZ_ACTIONS) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)'

format:
	@command -v clang-format >/dev/null || { echo "clang-format is missing; install it as root with: sudo scripts/install-deps.sh, or su -c 'scripts/install-deps.sh'" >&2; exit 1; }
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
