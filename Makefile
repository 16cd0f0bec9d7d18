# Front door: `make run` builds and starts the panel, `make test` builds and
# runs every test. Both install missing Debian packages first.
BUILD ?= build
BUILD_SAN ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize bench clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYMESH_WERROR=ON >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS)

run: configure
	@ninja -C $(BUILD) -j $(JOBS) ferrymesh-panel
	./$(BUILD)/ferrymesh-panel -web web

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit-test programs under AddressSanitizer and UndefinedBehaviorSanitizer.
SAN_TESTS = common_tests panel_tests agent_tests
test-sanitize: deps
	@cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERRYMESH_SANITIZE=ON -DFERRYMESH_BENCH=OFF -DFERRYMESH_WERROR=ON >/dev/null
	@ninja -C $(BUILD_SAN) -j $(JOBS) $(SAN_TESTS)
	@set -e; for t in $(SAN_TESTS); do echo "== $$t (asan+ubsan)"; ./$(BUILD_SAN)/$$t --gtest_brief=1; done

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
