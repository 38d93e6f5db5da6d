# The two commands a newcomer needs: `make run` and `make test`.
PYTHON ?= python3
PIP := $(PYTHON) -m pip
APT_PACKAGES := g++ make ccache nlohmann-json3-dev libeigen3-dev
PY_BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake
PY_DEPS := numpy pytest
PY_PEERS := scikit-learn scipy xgboost

.PHONY: run test test-asan deps build bench clean

run: build
	$(PYTHON) examples/quickstart.py

test: build
	$(PYTHON) -m pytest -q tests

deps:
	@if command -v apt-get >/dev/null 2>&1; then \
	  missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	  if [ -n "$$missing" ]; then \
	    SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	    $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	  fi; \
	fi
	$(PIP) install -q --disable-pip-version-check $(PY_BUILD_DEPS) $(PY_DEPS) $(PY_PEERS)

build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(PIP) install -q --disable-pip-version-check --no-build-isolation .

# The suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
test-asan: deps
	ORVEX_SANITIZE=ON $(PIP) install -q --disable-pip-version-check --no-build-isolation \
	  --config-settings=build-dir=build/asan .
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(PYTHON) -m pytest -q -x tests
	$(PIP) install -q --disable-pip-version-check --no-build-isolation .

bench: build
	for f in benchmarks/bench_*.py; do $(PYTHON) $$f || exit 1; done

clean:
	rm -rf build
