# Thin wrapper over CMake. Installs the Debian packages it needs when they are missing.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

DEBIAN_PACKAGES := cmake make g++ pkg-config git libsqlite3-dev nlohmann-json3-dev \
                   libgtest-dev libcli11-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test bench sanitize clean windows test-windows

all: build

# Debian packages of the Windows cross build: the mingw-w64 compiler, Wine to run the tests, and
# what cmake/windows-deps.sh needs to build SQLite from its Debian source (apt-get source needs
# dpkg-dev; generating SQLite's amalgamation needs tclsh).
WINDOWS_PACKAGES := cmake make g++ g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl \
                    googletest nlohmann-json3-dev libcli11-dev
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_DEPS_DIR ?= .cache/windows-deps
WINDOWS_TOOLCHAIN := cmake/toolchain-mingw64.cmake
# Wine's state for the tests lives with the build, apart from the user's own ~/.wine.
WINEPREFIX_DIR = $(abspath $(WINDOWS_BUILD_DIR))/wineprefix
# Debian keeps the 64-bit loader and server outside PATH; `wine`/`wineserver` are the fallbacks.
WINE64 = $(firstword $(wildcard /usr/lib/wine/wine64) $(shell command -v wine64) wine)
WINESERVER = $(firstword $(wildcard /usr/lib/wine/wineserver64) $(shell command -v wineserver) wineserver)

# Installs whichever of the packages in $(1) are missing (apt needs its lists first on a fresh
# machine).
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi
endef

deps:
	$(call install_missing,$(DEBIAN_PACKAGES))

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/mid_iteration_alarm

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Timing figures: loopback message latency, spool speed, alarm lateness.
bench: build
	$(BUILD_DIR)/bin/wisp_bench

# ASan + UBSan over every test.
sanitize:
	$(MAKE) test BUILD_DIR=build-sanitize BUILD_TYPE=Debug CMAKE_EXTRA=-DTARN_SANITIZE=ON

# Cross build for 64-bit Windows into $(WINDOWS_BUILD_DIR)/bin. SQLite and GoogleTest are built
# once into $(WINDOWS_DEPS_DIR) and reused.
windows:
	$(call install_missing,$(WINDOWS_PACKAGES))
	bash cmake/windows-deps.sh $(WINDOWS_DEPS_DIR) $(WINDOWS_TOOLCHAIN)
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=$(WINDOWS_TOOLCHAIN) \
	  -DTARN_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS_DIR))/prefix -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# Every test of the Windows build, under Wine (ctest runs each executable through it). A new
# prefix is made without the .NET and HTML engines, which the tests do not use and whose
# installers would otherwise be offered. The Wine server started for the private prefix is
# stopped afterwards, whatever the outcome.
test-windows: windows
	@export WINEPREFIX="$(WINEPREFIX_DIR)" WINEDEBUG=-all; \
	if [ ! -f "$$WINEPREFIX/system.reg" ]; then \
	  echo "Creating the Wine prefix $$WINEPREFIX"; \
	  WINEDLLOVERRIDES="mscoree,mshtml=" "$(WINE64)" wineboot --init >/dev/null 2>&1; \
	  "$(WINESERVER)" -w; \
	fi; \
	status=0; \
	(cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	"$(WINESERVER)" -k 2>/dev/null || true; \
	exit $$status

clean:
	rm -rf build build-sanitize $(WINDOWS_BUILD_DIR)
