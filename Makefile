# The two commands users need: `make run` and `make test`.
BUILD ?= build
PORT ?= 5912
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean bench bench-cluster fuzz soak test-sanitize format deb cluster

setup:
	@scripts/setup

# SANITIZED=OFF leaves out the clang build with the sanitizers, the tests
# run against its server and the short fuzz runs.
SANITIZED ?= ON

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDIR_TEST_SANITIZED=$(SANITIZED) >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local $(BUILD) $(PORT)

# Three nodes sharing a Redis behind HAProxy, on loopback, in the foreground.
cluster: build
	@scripts/cluster $(BUILD) $(PORT)

# The sanitized build comes before the tests, not among them: compiling
# beside the tests that keep time would starve them.
test: build
	@[ "$(SANITIZED)" != ON ] || JOBS=$(JOBS) fuzz/build $(BUILD)/sanitized
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)

# Benchmarks: a release build of its own, every scenario, one table.
BENCH_BUILD ?= build-release
BENCH_OUT ?= $(BENCH_BUILD)/bench-results
BENCH_ARGS ?=
bench:
	@scripts/setup bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@ninja -C $(BENCH_BUILD) -j $(JOBS) didir relaybench
	@$(BENCH_BUILD)/bench/relaybench run --didir $(BENCH_BUILD)/src/didir --out $(BENCH_OUT) $(BENCH_ARGS); \
	  status=$$?; \
	  $(BENCH_BUILD)/bench/relaybench run --tls --scenarios rtt,flood,slowflood,upload --didir $(BENCH_BUILD)/src/didir \
	    --out $(BENCH_OUT)/tls $(BENCH_ARGS) || status=1; \
	  gnuplot -e "datafile='$(BENCH_OUT)/rtt.dat'; outfile='$(BENCH_OUT)/rtt.png'" bench/rtt.gp && \
	  echo "bench: $(BENCH_OUT)/results.md, $(BENCH_OUT)/tls/results.md and $(BENCH_OUT)/rtt.png"; \
	  exit $$status

# Only the two-node rounds: a forwarded terminal against a local one, and
# the Redis commands per device.
bench-cluster:
	@$(MAKE) --no-print-directory bench BENCH_ARGS="--scenarios cluster $(BENCH_ARGS)"

# Debian packages of the server and the agent: release programs built with
# Debian's hardening flags, packed by scripts/deb into DEB_OUT.
DEB_BUILD ?= build-deb
DEB_OUT ?= $(DEB_BUILD)
deb: setup
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDIDIR_BENCH=OFF \
	    -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" >/dev/null
	@ninja -C $(DEB_BUILD) -j $(JOBS) didir didir-agent
	@scripts/deb --didir $(DEB_BUILD)/src/didir --agent $(DEB_BUILD)/agent/didir-agent --out $(DEB_OUT)

# Fuzzing: each target for FUZZ_SECONDS, JOBS at a time, in the clang build
# with the sanitizers. New inputs and crashes stay in $(BUILD)/sanitized/fuzz.
FUZZ_SECONDS ?= 600
fuzz: setup
	@JOBS=$(JOBS) fuzz/run --build $(BUILD)/sanitized --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# The server built with the sanitizers under the tests that drive it most.
test-sanitize: build
	@cmake -S . -B $(BUILD) -DDIDIR_TEST_SANITIZED=ON >/dev/null
	@JOBS=$(JOBS) fuzz/build $(BUILD)/sanitized
	@cd $(BUILD) && ctest --output-on-failure -R '^sanitized_' --timeout 1800

# The soak: a thousand devices and their sessions with churn for
# SOAK_SECONDS (`make test` runs 30 s of it); samples, summary and plot in
# $(BUILD)/soak.
SOAK_SECONDS ?= 600
soak: build
	@scripts/setup soak
	@$(BUILD)/tests/soak/soak --seconds $(SOAK_SECONDS) --out $(BUILD)/soak; status=$$?; \
	  gnuplot -e "datafile='$(BUILD)/soak/soak.dat'; outfile='$(BUILD)/soak/soak.png'" tests/soak/soak.gp && \
	  echo "soak: $(BUILD)/soak/summary.txt and $(BUILD)/soak/soak.png"; \
	  exit $$status

# Formats the C++ sources with .clang-format.
format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
