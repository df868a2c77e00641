# Thin wrapper over the CMake presets.
.PHONY: build test bench asan fuzz windows format tidy clean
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
# The Windows x86-64 build (libraries from scripts/windows-deps), tests under Wine.
windows:
	cmake --preset windows >/dev/null && cmake --build --preset windows && WINEDEBUG=-all ctest --preset windows
# Formats every C++ source in place (scripts/test checks it).
format:
	find src tests bench fuzz lazy -name node_modules -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
	  -print | xargs clang-format -i
# clang-tidy with .clang-tidy over the tool's sources; any finding fails.
tidy:
	scripts/tidy
clean:
	rm -rf build build-asan build-tidy build-windows build-windows-release
