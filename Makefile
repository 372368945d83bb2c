# Everyday commands. `make` builds the tool (Release) in build/.
BUILD ?= build
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors in CI.
WERROR ?= $(if $(CI),ON,OFF)

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DBUMPNORM_WERROR=$(WERROR)

.PHONY: all build test demo clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/make_heightmap $(BUILD)/demo-heightmap.bmp
	$(BUILD)/bumpnorm $(BUILD)/demo-heightmap.bmp 2 $(BUILD)/demo-normalmap.bmp
	@echo "bumpnorm: wrote the normal map of $(BUILD)/demo-heightmap.bmp to $(BUILD)/demo-normalmap.bmp"

clean:
	rm -rf $(BUILD) build-*

.PHONY: bench
# Whole runs against the copy floor, then generateNormalMap alone.
bench:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUMPNORM_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bench/run_bench.sh $(BUILD)
	$(BUILD)/bench/generator_bench
