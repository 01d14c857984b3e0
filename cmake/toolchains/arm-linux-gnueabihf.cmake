# Cross build for arm Linux with Debian's arm-linux-gnueabihf toolchain; the tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The target's libpng, libtiff and libjpeg and the libraries they need, static
# libraries only, which .ci/platforms unpacks from Debian's packages into
# build/target-libs: never the host's, and nothing for the loader to find
# under qemu-user. CMakeLists.txt adds what the static libtiff needs.
get_filename_component(boxcarve_target_libs
  "${CMAKE_CURRENT_LIST_DIR}/../../build/target-libs/arm-linux-gnueabihf" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${boxcarve_target_libs} /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# qemu-user finds the target's loader and libraries under -L; CTest,
# gtest_discover_tests and the tests' run_tool all start programs through it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
