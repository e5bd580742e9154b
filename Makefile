# The two commands users need: `make run` and `make test`.
BUILD ?= build
PORT ?= 5912
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean bench

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local $(BUILD) $(PORT)

test: build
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
	  gnuplot -e "datafile='$(BENCH_OUT)/rtt.dat'; outfile='$(BENCH_OUT)/rtt.png'" bench/rtt.gp && \
	  echo "bench: $(BENCH_OUT)/results.md and $(BENCH_OUT)/rtt.png"; \
	  exit $$status
