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

# The host Lanthor runs on: a simulated host of every device family by default (scripts/simrun);
# HOST= runs it against the machine's own drivers, HOST=<file> on another description.
HOST ?= examples/hosts/every_family.host
run: build
	set -f; if [ -n "$(HOST)" ]; then ./scripts/simrun "$(HOST)" ./build/tool/Lanthor $(ARGS); \
	else ./build/tool/Lanthor $(ARGS); fi

test: deps
	./scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-m32
