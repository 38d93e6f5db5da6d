# The two commands a newcomer needs: `make run` and `make test`.
#
# The first run installs the system packages, makes the project environment
# .venv from PYTHON (seeing that interpreter's own packages, so a preinstalled
# NumPy or scikit-learn is reused), installs the Python packages into it and
# builds the module. Later runs redo only what changed: the setup when this
# Makefile or pyproject.toml changes, the module build when a source does.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check
# cmake and ninja come from the environment.
WITH_VENV := PATH="$(CURDIR)/$(VENV)/bin:$$PATH"
APT_PACKAGES := g++ make ccache nlohmann-json3-dev
PY_BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" ninja "cmake>=3.21"
PY_DEPS := "numpy>=1.23" pytest
PY_PEERS := scikit-learn xgboost lightgbm pykrige
# Peers that only the benchmarks run against.
BENCH_PEERS := river imbalanced-learn catboost econml optuna

# Which interpreter PYTHON is: its real path and version, its major.minor, and
# whether it is the distribution's own (which then needs Debian's venv and
# header packages).
PY_INFO := $(shell $(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version.split()[0], \
  "%d.%d" % sys.version_info[:2], int(sys.base_prefix == "/usr"))' 2>/dev/null)
PY_ID := $(wordlist 1,2,$(PY_INFO))
PY_MINOR := $(word 3,$(PY_INFO))
ifeq ($(word 4,$(PY_INFO)),1)
APT_PACKAGES += python$(PY_MINOR)-venv python$(PY_MINOR)-dev
endif

INTERPRETER := $(VENV)/.orvex-interpreter
SETUP := $(VENV)/.orvex-setup
BUILT := $(VENV)/.orvex-built
MODULE_SOURCES := $(shell find src orvex-py) CMakeLists.txt pyproject.toml
# One CMake tree holds the core library, the module and the C++ test drivers,
# so the core compiles once for both: build/module, and build/asan for the
# sanitizer build. $(call install_module,TREE) builds the module in TREE and
# installs it into the environment; $(call run_drivers,TREE[,ENV]) builds the
# drivers there (the core is already built) and runs them under ctest, with
# the variables ENV set.
install_module = CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(PIP) install -q --no-build-isolation \
  --config-settings=build-dir=$(1) --config-settings=cmake.define.ORVEX_BUILD_TESTS=ON \
  --config-settings=build.targets=_orvex .
run_drivers = CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(WITH_VENV) cmake --build $(1) && \
  $(2) $(WITH_VENV) ctest --test-dir $(1) --output-on-failure
ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)"
# The drivers link the sanitizers themselves; leaks count there.
DRIVER_ASAN_ENV := ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: run test test-asan setup build drivers bench clean FORCE

run: build
	$(VPY) examples/quickstart.py

test: build drivers
	$(WITH_VENV) $(VPY) -m pytest -q tests

setup: $(SETUP)

build: $(BUILT)

# The C++ test drivers, built beside the module with the same compiler and
# flags and run once each by ctest; pytest then checks what they print.
drivers: build
	@$(call run_drivers,build/module)

# The environment remembers the interpreter it was made from. When PYTHON names
# another one, the environment and the module builds made with the old one go,
# so nothing built for one Python is ever loaded into another.
$(INTERPRETER): FORCE
	@test -n "$(PY_ID)" || { echo "error: '$(PYTHON)' does not run; set PYTHON to a Python 3.11 or newer" >&2; exit 1; }
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || \
	  { echo "error: orvex needs Python 3.11 or newer; $(PYTHON) is $(PY_MINOR)" >&2; exit 1; }
	@if [ "$$(cat $@ 2>/dev/null)" != "$(PY_ID)" ]; then \
	  rm -rf $(VENV) build/module build/asan && mkdir -p $(VENV) && echo "$(PY_ID)" > $@; \
	fi

$(SETUP): Makefile pyproject.toml $(INTERPRETER)
	@if command -v dpkg-query >/dev/null 2>&1; then \
	  missing=""; \
	  for p in $(APT_PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	  done; \
	  if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then SUDO=""; \
	    elif command -v sudo >/dev/null 2>&1; then SUDO=sudo; \
	    else echo "error: installing$$missing needs root or sudo" >&2; exit 1; fi; \
	    echo "installing system packages:$$missing"; \
	    $$SUDO apt-get update -qq && \
	    $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  fi; \
	fi
	@$(VPY) -m pip --version >/dev/null 2>&1 || { \
	  echo "making $(VENV) from $(PY_ID)"; \
	  $(PYTHON) -m venv --clear --system-site-packages $(VENV) && echo "$(PY_ID)" > $(INTERPRETER); }
	$(PIP) install -q $(PY_BUILD_DEPS) $(PY_DEPS) $(PY_PEERS)
	@touch $@

$(BUILT): $(SETUP) $(MODULE_SOURCES)
	$(call install_module,build/module)
	@touch $@

# The suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of
# the module, and the C++ drivers built with both sanitizers under ctest. The
# normal build is installed again afterwards, whether or not anything failed.
test-asan: $(SETUP)
	@rm -f $(BUILT)
	@status=0; \
	if ORVEX_SANITIZE=ON $(call install_module,build/asan); then \
	  { $(call run_drivers,build/asan,$(DRIVER_ASAN_ENV)); } || status=1; \
	  $(ASAN_ENV) $(WITH_VENV) $(VPY) -m pytest -q -x tests || status=1; \
	else status=1; fi; \
	echo "installing the normal build again"; \
	$(MAKE) --no-print-directory build || status=1; \
	exit $$status

bench: build
	$(PIP) install -q $(BENCH_PEERS)
	for f in benchmarks/bench_*.py; do $(VPY) $$f || exit 1; done

clean:
	rm -rf build $(BUILT)
