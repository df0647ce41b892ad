# Front door. `make run`, `make gateway`, `make run-fleet` and `make test` each do all set-up on a
# fresh Debian 12 machine (as root), installing only what they need (see scripts/install-deps).
BUILD      ?= build
ASAN_BUILD ?= build-asan
PKG_BUILD  ?= build-pkg
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps deps-build deps-fleet build run gateway agent run-fleet test unit-asan bench hostile fuzz \
	soak package clean

all: build

deps:
	@scripts/install-deps all

deps-build:
	@scripts/install-deps build

deps-fleet:
	@scripts/install-deps fleet

$(BUILD)/build.ninja: | deps-build
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_WERROR=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# Only the two programs the demo runs, so a newcomer does not wait for the test programs.
run: deps-build $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-agent sorvane-receiver
	@scripts/run-demo $(BUILD)

# One program each, no test programs: $(BUILD)/sorvane-gateway, $(BUILD)/sorvane-agent.
gateway: deps-build $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-gateway
	@echo "$(BUILD)/sorvane-gateway"

agent: deps-build $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-agent
	@echo "$(BUILD)/sorvane-agent"

# Prometheus, the gateway and an agent on loopback for a few minutes; prints the URLs of a graph
# and of the gateway's status page. Leaves nothing behind in the clone.
run-fleet: deps-fleet $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-agent sorvane-gateway
	@scripts/run-fleet $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory unit-asan

unit-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSORVANE_WERROR=ON \
	  -DSORVANE_SANITIZE=ON -DSORVANE_UNIT_ONLY=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Optimised build of the programs and the measuring programs, then one run of the benchmarks: prints
# the table and writes $(BENCH_BUILD)/bench.json. Installs collectd and node_exporter when missing.
# Everything is built, because the bench packages it to report the package's installed size.
bench: deps
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bench/run-bench $(BENCH_BUILD)

# sorvane-gateway against the attacks its goals name, at full size: prints each goal's figure from
# one run and whether it is met. Not part of `make test`; about two minutes.
hostile: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-gateway sorvane-hostile-report
	@$(BUILD)/sorvane-hostile-report

# libFuzzer programs built by clang with the address and undefined-behaviour sanitizers, each run
# for FUZZ_SECONDS on a copy of its seed corpus; a crash or failed check stops with a failure.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_FUZZ=ON -DSORVANE_UNIT_ONLY=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-programs
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The agent at -d 0 against the receiver: memory and descriptors after 100 cycles and after up to
# 20,000 (at most 10 minutes), then 200 cycles under valgrind memcheck. Not part of `make test`.
soak: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target sorvane-agent sorvane-receiver
	@bench/soak --build $(BUILD)

# The Debian packages install under /usr with their configuration in /etc. A build directory of
# their own without the tests compiles only the programs they ship, and cpack builds nothing more.
PKG_TARGETS := sorvane-agent sorvane-sample sorvane-gateway

$(PKG_BUILD)/build.ninja: | deps-build
	@cmake -S . -B $(PKG_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_WERROR=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_INSTALL_PREFIX=/usr \
	  >/dev/null

package: deps-build $(PKG_BUILD)/build.ninja
	@cmake --build $(PKG_BUILD) -j $(JOBS) --target $(PKG_TARGETS)
	@cd $(PKG_BUILD) && cpack -G DEB >/dev/null
	@ls $(PKG_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PKG_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
