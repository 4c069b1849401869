# Shortcuts for the scripts; the scripts are the reference.
.PHONY: all demo test bench fuzz clean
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
clean:
	rm -rf build build-asan build-fuzz build-bench
