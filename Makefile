# The two commands users need: `make run` and `make test`.
BUILD ?= build
PORT ?= 5912
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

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
