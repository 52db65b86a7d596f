# The two entry points. ARGS are passed to Lanthor by "make run".
.PHONY: run test deps build clean

CCACHE_DIR ?= /var/cache/kvapi-ccache
export CCACHE_DIR

deps:
	./scripts/install-deps.sh

build: deps
	mkdir -p $(CCACHE_DIR)
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build --target Lanthor

run: build
	./build/tool/Lanthor $(ARGS)

test: deps
	./scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-m32
