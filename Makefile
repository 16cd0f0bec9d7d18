# Front door: `make run` builds and starts the panel, `make test` builds and
# runs every test. Both install missing Debian packages first.
BUILD ?= build
BUILD_SAN ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize bench clean web screenshots package demo demo-stop

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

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
	@cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERRYMESH_SANITIZE=ON -DFERRYMESH_BENCH=OFF >/dev/null
	@ninja -C $(BUILD_SAN) -j $(JOBS) $(SAN_TESTS)
	@set -e; for t in $(SAN_TESTS); do echo "== $$t (asan+ubsan)"; ./$(BUILD_SAN)/$$t --gtest_brief=1; done

# The browser client: install the pinned tools and rebuild web/ (commit it).
web:
	cd ui && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.ferrymesh-lock && npm run build

# Retakes docs/screenshots/ from a seeded panel.
screenshots: build
	cd ui && FM_SCREENSHOTS=1 FERRYMESH_PANEL=../$(BUILD)/ferrymesh-panel npx playwright test screenshots

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

# Debian packages of panel and agent from a Release build, into dist/.
BUILD_PKG ?= build-release
package: deps
	@cmake -S . -B $(BUILD_PKG) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYMESH_BENCH=OFF -DFERRYMESH_WERROR=OFF >/dev/null
	@ninja -C $(BUILD_PKG) -j $(JOBS) ferrymesh-panel ferrymesh-agent
	@cd $(BUILD_PKG) && cpack -B $(CURDIR)/$(BUILD_PKG)/packages >/dev/null
	@mkdir -p dist && cp $(BUILD_PKG)/packages/*.deb dist/
	@ls -l dist/*.deb

# The whole system on one machine (root): panel, two nodes with agents, a
# client and a target in network namespaces. Ctrl-C or `make demo-stop` ends it.
demo: configure
	@ninja -C $(BUILD) -j $(JOBS) ferrymesh-panel ferrymesh-agent
	@scripts/demo.sh start $(BUILD)

demo-stop:
	@scripts/demo.sh stop

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_PKG) dist
