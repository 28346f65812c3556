# Entry points: `make demo`, `make test`, `make bench`, `make test-asan`.
# Every target installs what is missing (Debian packages, the .venv) and builds incrementally.
SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build/release
ASAN_BUILD := $(ROOT)/build/asan
JOBS ?= $(shell nproc)
# ccache hashes paths relative to the checkout, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR := $(ROOT)

.PHONY: all deps venv build install test test-cpp test-py demo bench fuzz test-asan clean

all: install

deps:
	@scripts/install-deps.sh

$(VENV)/.stamp: requirements-dev.txt
	@scripts/install-deps.sh
	python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.stamp

build: venv
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PY) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The tests import the module from site-packages, as users do; the pure-Python package
# `taloqen` is made importable by a .pth entry pointing at python/.
install: build
	@cp -f $(BUILD)/_taloqen.abi3.so $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/
	@echo "$(ROOT)/python" > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/taloqen-source.pth
	@if [ -f $(BUILD)/_kvf_testing.abi3.so ]; then cp -f $(BUILD)/_kvf_testing.abi3.so $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/; fi

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-py: install
	cd tests && $(PY) -m pytest -q -p no:cacheprovider .

test: test-cpp test-py

demo: install
	$(PY) examples/demo.py demo-out

bench: install
	$(PY) bench/run.py

# Property-based fuzzing of every registered function; failing calls are logged with their replay.
FUZZ_CALLS ?= 100000
FUZZ_SEED ?= 0
fuzz: install
	cd tests && $(PY) -m fuzz --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED) --log $(ROOT)/fuzz-failures.log

# Instrumented module (ASan + UBSan) under the same pytest suite.
test-asan: venv
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALOQEN_SANITIZE=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure
	cd tests && TALOQEN_MODULE_DIR=$(ASAN_BUILD) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  TALOQEN_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider -x .

clean:
	rm -rf build demo-out
