# Thin front end over CMake. `make run` starts the server from build/, so its relative defaults
# (../cubeyard.conf, ../map) land in the repository root.
#
# Each target first checks the Debian packages it needs (tools/prerequisites.sh) and installs the missing
# ones. The build directory is configured again whenever its configuration is incomplete (a configure that
# failed leaves a cache behind without the build files).
BUILD ?= build
JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
PREREQUISITES = sh tools/prerequisites.sh

.PHONY: all configure build server run test bench install clean

all: build

# Configures $(BUILD) unless it holds a complete configuration. Optional parts are on when their packages are
# installed; $(1) adds the options a target needs.
define configure
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || { [ ! -f $(BUILD)/Makefile ] && [ ! -f $(BUILD)/build.ninja ]; } || [ -n "$(strip $(1))" ]; then \
		echo cmake -S . -B $(BUILD) $$($(PREREQUISITES) cmake-flags) $(1) $(CMAKE_FLAGS); \
		cmake -S . -B $(BUILD) $$($(PREREQUISITES) cmake-flags) $(1) $(CMAKE_FLAGS) || \
			{ rm -f $(BUILD)/Makefile $(BUILD)/build.ninja; exit 1; }; \
	fi
endef

configure:
	@$(PREREQUISITES) install server
	$(call configure,)

build:
	@$(PREREQUISITES) install server
	$(call configure,)
	cmake --build $(BUILD) -j $(JOBS)

# The server alone: the compiler, CMake, make and zlib are all it needs.
server:
	@$(PREREQUISITES) install server
	$(call configure,)
	cmake --build $(BUILD) -j $(JOBS) --target cubeyard-server

run: server
	cd $(BUILD) && ./cubeyard-server $(ARGS)

test:
	@$(PREREQUISITES) install server speed metrics tools tests metricstests webmap webmaptests
	$(call configure,-DCUBEYARD_TOOLS=ON -DCUBEYARD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@$(PREREQUISITES) install server speed tools bench
	$(call configure,-DCUBEYARD_TOOLS=ON -DCUBEYARD_BENCH=ON)
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench/bench_*; do \
		if [ -x "$$b" ]; then echo "== $$b"; "$$b"; fi; \
	done
	@sh bench/bot_load.sh $(BUILD)

# Installs the server, the tools (when libpng is there), the configuration and the systemd unit under
# $(DESTDIR)$(PREFIX); needs no test or benchmark package.
install:
	@$(PREREQUISITES) install server
	$(call configure,-DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build $(BUILD) -j $(JOBS) --target cubeyard-server $$(grep -q '^CUBEYARD_TOOLS:BOOL=ON' $(BUILD)/CMakeCache.txt && echo cubeyard-bot cubeyard-mapper)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
