# Shortcuts for the scripts; the scripts are the reference.
.PHONY: all demo test bench fuzz clean install package
all:
	cmake -S . -B build -G Ninja && cmake --build build
demo:
	./scripts/demo.sh
test:
	./scripts/test.sh
bench:
	./scripts/bench.sh
fuzz:
	./scripts/fuzz.sh
# The installed base folder: /opt/sentaur, or PREFIX=<folder>; DESTDIR works too.
install:
	cmake -S . -B build -G Ninja
	cmake --build build --target package_contents
	cmake --install build --strip $(if $(PREFIX),--prefix $(PREFIX))
# The Debian package build/sentaur_<version>_amd64.deb.
package:
	./scripts/install-deps
	cmake -S . -B build -G Ninja
	cmake --build build --target package_contents
	cd build && cpack -G DEB
clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
