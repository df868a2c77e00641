# Thin wrapper over the CMake presets.
.PHONY: build test bench asan fuzz clean
build:
	cmake --preset dev >/dev/null && cmake --build --preset dev
test:
	scripts/test
bench: build
	scripts/bench
asan:
	cmake --preset asan >/dev/null && cmake --build --preset asan && ctest --preset asan
fuzz:
	scripts/fuzz 60
clean:
	rm -rf build build-asan
