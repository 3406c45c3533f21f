# Entry points; the work is done by the scripts in scripts/.
MAKEFLAGS += --no-print-directory
.PHONY: run test setup deb fuzz bench

# Build zarvel and run a loopback test (one-shot server + 3-second client);
# installs only cmake, g++ and make when they are missing.
run:
	scripts/run.sh

# Build and run the test suite on a plain and on a sanitizer build.
test:
	scripts/test.sh

# Install the missing Debian packages of the test suite (as root) or print
# the command; scripts/setup.sh --dry-run [run|deb|test] lists them.
setup:
	scripts/setup.sh test

# Build the Debian package (zarvel and zarvel-dbgsym) into build-deb/ and
# run lintian on it.
deb:
	scripts/deb.sh

# Build the libFuzzer targets with clang and run each for FUZZ_SECONDS (60).
fuzz:
	scripts/fuzz.sh

# Loopback benchmark against a raw system-call loop (and iperf3/iperf when
# installed); figures go to bench/results/. BENCH_ARGS="--runs 3 --seconds 2".
bench:
	bench/run.sh $(BENCH_ARGS)
