# Thin front end over CMake. `make run` starts the server from build/, so its relative defaults
# (../cubeyard.conf, ../map) land in the repository root.
BUILD ?= build
JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_FLAGS ?=

.PHONY: all build run test bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./cubeyard-server $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@set -e; for b in $(BUILD)/bench/bench_*; do \
		if [ -x "$$b" ]; then echo "== $$b"; "$$b"; fi; \
	done
	@sh bench/bot_load.sh $(BUILD)

clean:
	rm -rf $(BUILD)
