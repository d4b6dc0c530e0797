# SPDX-License-Identifier: MIT
# Sourced by the set-up scripts: installs the Debian packages the build and
# the tests need when some are missing (as root), or says which. With
# "tour", only what the release preset needs to configure and build velkcan
# (the library, the simulator and the tool): the configure step leaves out
# the tests, the benchmarks and velkgate where their packages are missing.
# With "windows", also the cross compilers and Wine for 64- and 32-bit
# programs.

# What the tests, the benchmarks, velkgate, the dashboard and the release
# artefacts need besides; adds to the caller's `missing`.
velk_missing_for_tests() {
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  command -v ip >/dev/null || missing+=(iproute2)  # discovery tests run in network namespaces
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  [ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)  # the HTTP tests' client
  [ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)  # velkgate's HTTPS
  command -v openssl >/dev/null || missing+=(openssl)  # the HTTPS test's certificate
  command -v clang++ >/dev/null || missing+=(clang)
  command -v clang-format >/dev/null || missing+=(clang-format)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
  # The Python package's tests: Debian's Python with pytest, and what an
  # offline pip install builds with.
  /usr/bin/python3 -c 'import pytest' 2>/dev/null || missing+=(python3-pytest)
  /usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
  /usr/bin/python3 -c 'import setuptools, wheel' 2>/dev/null || missing+=(python3-setuptools python3-wheel)
  /usr/bin/python3 -c 'import mypy' 2>/dev/null || missing+=(python3-mypy)
  # Readers of the recordings velkcan writes, which the trace tests run.
  /usr/bin/python3 -c 'import can' 2>/dev/null || missing+=(python3-can)
  command -v log2asc >/dev/null || missing+=(can-utils)
  command -v tshark >/dev/null || missing+=(tshark)
  # velkgate and its tests: the MQTT client library, the broker and its
  # clients, and openssl for the TLS case's certificates.
  [ -f /usr/include/mosquitto.h ] || missing+=(libmosquitto-dev)
  [ -f /usr/include/systemd/sd-daemon.h ] || missing+=(libsystemd-dev)  # its unit's readiness and watchdog
  [ -x /usr/sbin/mosquitto ] || missing+=(mosquitto)
  command -v mosquitto_sub >/dev/null || missing+=(mosquitto-clients)
  command -v openssl >/dev/null || missing+=(openssl)
  # The dashboard: npm brings its chart library and playwright-core, which
  # drives Debian's Chromium in the browser tests (fonts for its text).
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v chromium >/dev/null || missing+=(chromium)
  [ -d /usr/share/fonts/truetype/dejavu ] || missing+=(fonts-dejavu-core)
  # The release artefacts: cpack's Debian packages find their dependencies
  # with dpkg-shlibdeps and carry manual pages; the Windows one is a zip.
  command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
  command -v zip >/dev/null || missing+=(zip)
  command -v help2man >/dev/null || missing+=(help2man)  # the programs' manual pages, from their --help
  /usr/bin/python3 -m pip --version >/dev/null 2>&1 || missing+=(python3-pip)  # builds the wheel
  command -v unzip >/dev/null || missing+=(unzip)
}

velk_install_missing() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  command -v objcopy >/dev/null || missing+=(binutils)  # objcopy strips the optimised library, nm checks it
  [ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  [ -f /usr/include/yaml-cpp/yaml.h ] || missing+=(libyaml-cpp-dev)  # network descriptions in YAML
  if [ "${1:-}" != tour ]; then
    velk_missing_for_tests
  fi
  if [ "${1:-}" = windows ]; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
    command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
    command -v wine >/dev/null || missing+=(wine wine64)
    # 32-bit programs need Wine's 32-bit loader, from the i386 architecture.
    dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed' || missing+=(wine32:i386)
    [ -d /usr/src/googletest/googletest ] || missing+=(googletest)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    return 1
  fi
}
