# Front door: `make run` builds and starts the panel, `make test` builds and
# runs every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize test-tsan fuzz-configure fuzz-build fuzz soak bench clean web screenshots package demo demo-stop

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYMESH_WERROR=ON -DFERRYMESH_UNITY=ON >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS)

run: configure
	@ninja -C $(BUILD) -j $(JOBS) ferrymesh-panel
	./$(BUILD)/ferrymesh-panel -web web

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit-test programs under AddressSanitizer and UndefinedBehaviorSanitizer.
# They are built in the clang build the fuzz targets use (below): its
# libraries already carry both sanitizers, so one instrumented build serves
# the tests, the fuzzers and the lock analysis.
SAN_TESTS = common_tests panel_tests agent_tests
test-sanitize: fuzz-configure
	@ninja -C $(BUILD_FUZZ) -j $(JOBS) $(SAN_TESTS)
	@set -e; for t in $(SAN_TESTS); do echo "== $$t (asan+ubsan)"; ./$(BUILD_FUZZ)/$$t --gtest_brief=1; done

# ThreadSanitizer: the unit and integration tests (and the programs the
# integration tests start) built with -fsanitize=thread; a report from any of
# those processes fails the run (scripts/run-tsan.sh). The crash trials are
# left to `make test`: a process killed with SIGKILL writes no report, and
# under TSan's slowdown the trials acknowledge too few changes to check much.
# Warnings stay warnings here: GCC warns (-Wtsan) that TSan cannot model the
# fences in Boost.Asio's headers; the other builds keep -Werror.
BUILD_TSAN ?= build-tsan
TSAN_TESTS = common_tests panel_tests agent_tests integration_tests:-CrashTest.*
test-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYMESH_TSAN=ON -DFERRYMESH_PCH=ON -DFERRYMESH_UNITY=ON -DFERRYMESH_BENCH=OFF -DFERRYMESH_WERROR=OFF >/dev/null
	@ninja -C $(BUILD_TSAN) -j $(JOBS) $(foreach t,$(TSAN_TESTS),$(firstword $(subst :, ,$(t)))) ferrymesh-panel ferrymesh-agent
	@scripts/run-tsan.sh $(BUILD_TSAN) $(TSAN_TESTS)

# clang-19 build of every library with ASan+UBSan and libFuzzer coverage, and
# the fuzz targets under fuzz/. The same build checks the lock annotations
# (-Wthread-safety is an error with clang).
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz-configure: deps
	@scripts/install-deps.sh --clang
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DFERRYMESH_FUZZ=ON -DFERRYMESH_PCH=ON -DFERRYMESH_UNITY=ON -DFERRYMESH_BENCH=OFF >/dev/null

fuzz-build: fuzz-configure
	@ninja -C $(BUILD_FUZZ) -j $(JOBS) $$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')

# Runs each target for FUZZ_SECONDS on a copy of its seed corpus (new inputs
# stay in the build directory; crashes are kept there as artifacts and fail
# the run).
fuzz: fuzz-build
	@scripts/run-fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The crash trials with 100 kills instead of the test command's 10.
soak: build
	FM_CRASH_TRIALS=100 ./$(BUILD)/integration_tests --gtest_filter='CrashTest.*'

# The browser client: install the pinned tools and rebuild web/ (commit it).
web:
	cd ui && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.ferrymesh-lock && npm run build

# Retakes docs/screenshots/ from a seeded panel.
screenshots: build
	cd ui && FM_SCREENSHOTS=1 FERRYMESH_PANEL=../$(BUILD)/ferrymesh-panel npx playwright test screenshots

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

# Debian packages of panel and agent from a Release build, into dist/. They
# carry the committed web/, so no npm step (and no registry) is involved.
BUILD_PKG ?= build-release
package:
	@scripts/install-deps.sh --no-ui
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
	rm -rf $(BUILD) $(BUILD_PKG) $(BUILD_TSAN) $(BUILD_FUZZ) dist
