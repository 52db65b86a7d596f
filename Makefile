# The two entry points. ARGS are passed to Lanthor by "make run", split into words but
# without file-name expansion.
.PHONY: run test deps build clean

CCACHE_DIR ?= /var/cache/kvapi-ccache
export CCACHE_DIR

deps:
	./scripts/install-deps.sh

# Lanthor, and the simulated-host library that the README's next command preloads.
build: deps
	./scripts/configure.sh
	cmake --build build --target Lanthor kvsim_preload

run: build
	set -f; ./build/tool/Lanthor $(ARGS)

test: deps
	./scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-m32
