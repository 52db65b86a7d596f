# The two entry points. ARGS are passed to Lanthor by "make run", split into words but
# without file-name expansion.
.PHONY: run test deps build clean

CCACHE_DIR ?= /var/cache/kvapi-ccache
export CCACHE_DIR

deps:
	./scripts/install-deps.sh

# Lanthor, the simulator (scripts/simrun runs a program against a simulated host) and the
# stand-in service and network-device programs.
build: deps
	./scripts/configure.sh
	cmake --build build --target Lanthor kvsim_preload kvsimrun kvdemodsvc kvparsvc kvnetdevsvc kvnetdev_program

run: build
	set -f; ./build/tool/Lanthor $(ARGS)

test: deps
	./scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-m32
