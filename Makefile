# make help lists the goals and the variables a user may set; the comments below say the rest.
# make demo: build, start the test monitor, load the library and show its release log.
# make test: build and run every test under Wine.
# make bench: build, run every benchmark and print one table of their rows (BENCH_TIME_LIMIT
# seconds per program).
# make fuzz: a long seeded storm against every device; FUZZ_ARGS adds to its command line
# (--device NAME, --seed S to replay, --runs R, --cpus C, --no-host, --trace, --minimize,
# --only i,j,k, --teardown quiet|busy|unload).
# Two makes may run at once in one build directory: scripts/build.sh lets one build at a time,
# and every run uses a VM name and scratch files of its own.
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Each build directory has a Wine prefix of its own.
export WINEPREFIX := $(abspath $(BUILD))/wineprefix

goals := all deps build demo test bench fuzz format clean help
.PHONY: $(goals)

# A goal that is not one of these (make tests, say, for the folder) would otherwise "succeed"
# with nothing to be done, or run whatever a file of that name matches.
unknown := $(filter-out $(goals),$(MAKECMDGOALS))
ifneq ($(unknown),)
$(error unknown goal '$(firstword $(unknown))': make help lists the goals and the variables)
endif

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
ifneq ($(filter-out deps format help,$(or $(MAKECMDGOALS),all)),)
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
	@scripts/build.sh $(BUILD) $(JOBS)

demo: build
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine monitor_demo.exe Android_$$$$'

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
	scripts/with-wine.sh sh -c 'cd $(BUILD) && wine fuzz_runner.exe Android_Fuzz$$$$ --actions $(FUZZ_ACTIONS) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)'

# The VM names above carry the shell's process id, so that two runs at once never share the
# VM's registry keys (each run writes them at its start and deletes them at its end).

format:
	@command -v clang-format >/dev/null || { echo "clang-format is missing; install it as root with: sudo scripts/install-deps.sh, or su -c 'scripts/install-deps.sh'" >&2; exit 1; }
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)

define help_text
Goals (make GOAL [VARIABLE=value ...]; make alone builds):
  make demo    build, start the test monitor, load the library, drive its seven devices and show
               the release log, with what each line means
  make test    build and run every test under Wine
  make bench   build and run the benchmarks, then print one table of them; their own output goes
               to a log file in the build directory
  make fuzz    a seeded storm of hostile actions against every device
  make build   configure and build only
  make deps    say which packages the build lacks, if any
  make format  clang-format every source file
  make clean   remove the build directory, its Wine prefix and the demo's pictures
  make help    this list
Variables:
  BUILD=dir              the build directory (default build), with a Wine prefix of its own
  JOBS=n                 compile jobs and test programs at once (default: every processor, here
                         $(JOBS)); on a machine shared with other work, JOBS=4 or fewer
  BENCH_TIME_LIMIT=s     seconds each benchmark program may take (default 180)
  FUZZ_ACTIONS=n         guest actions in each storm (default 1000000)
  FUZZ_JOBS=n            storms run at once (default 3)
  FUZZ_ARGS="..."        more of the fuzzer's command line: --device NAME, --seed S, --runs R,
                         --cpus C, --no-host, --trace, --minimize, --only i,j,k,
                         --teardown quiet|busy|unload
Two makes may run at once in one build directory (make test in two shells, make demo beside it):
one builds while the other waits, then both run.
endef

help:
	$(info $(help_text))
	@:
